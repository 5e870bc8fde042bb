#pragma once

// The pinhole cameras of a keyframe for the optimised-pose colouring, in its working convention
// (x right, y down, z forward; pixel (i, j) has its centre at (i + 0.5, j + 0.5)), with their
// OpenGL matrices; and the report of a pending OpenGL error.

#include <ntk/camera/rgbd_image_info.h>

#include <opencv2/core/types.hpp>

#include <string>

namespace marv {

struct CameraIntrinsics
{
    float fx = 0, fy = 0, cx = 0, cy = 0;
    float distortion[5] = {0, 0, 0, 0, 0}; // k1, k2, p1, p2, k3; always 0 here
    int width = 0, height = 0;
};

struct GlCameraMatrices
{
    static constexpr float kNear = 0.05f; // metres
    static constexpr float kFar = 20.f;

    float K3[9];         // row-major [fx 0 cx; 0 fy cy; 0 0 1]
    float K4[16];        // row-major [fx 0 cx 0; 0 fy cy 0; 0 0 1 0; 0 0 0 1]
    float projection[16]; // row-major Ortho * Persp * diag(1, -1, -1, 1)
    float distortion[5];
    int width = 0, height = 0;

    // A working-frame camera point in front of the camera lands, after `projection` and the
    // viewport of width x height, on its pinhole pixel with row 0 at the top.
    static GlCameraMatrices fromIntrinsics(const CameraIntrinsics& intrinsics, float nearPlane = kNear,
                                           float farPlane = kFar);
};

struct FrameCameras
{
    CameraIntrinsics depth;
    CameraIntrinsics color;
    int depthWidth = 0, depthHeight = 0, colorWidth = 0, colorHeight = 0;
    GlCameraMatrices depthMatrices;
    GlCameraMatrices colorMatrices;

    // The cameras of a frame: depth from the calibration's depth intrinsics and size, colour from
    // the frame's own colour intrinsics (when set) or the calibration's, each with cx and cy moved
    // by +0.5 to the pixel-centre convention. `colorImageSize` stands in for the calibration's
    // colour size when the frame has no calibration. False (and `out` unchanged) when the frame
    // has neither its own colour intrinsics nor a calibration.
    static bool fromFrameInfo(const ntk::RGBDImageInfo& info, const cv::Size& colorImageSize, FrameCameras& out);
};

// The line reported for OpenGL error `code`: "[ERROR] glError <code> => <name>" with the names
// INVALID_VALUE (1281), INVALID_OPERATION (1282), else "unknown".
std::string glErrorReport(unsigned code);
// Reads the pending OpenGL error of the current context; when there is one, writes its report
// and a newline to standard error, then throws std::runtime_error when `throwIfError`.
void checkGlError(bool throwIfError);

} // namespace marv
