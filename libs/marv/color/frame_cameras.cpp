/*
 * Derives a frame's colour and depth camera parameters, with the matrices for an OpenGL
 * projection, and reports OpenGL errors. Intrinsics are read first and image sizes added next; the
 * matrices come last because the projection depends on both.
 */
#include "frame_cameras.h"

#include <GL/gl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace marv {

namespace {

// 4x4 row-major product.
void multiply(const float* a, const float* b, float* out)
{
    // The output must not overlap either input, as it is written while they are still being read.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[r * 4 + k] * b[k * 4 + c];
            out[r * 4 + c] = sum;
        }
}

bool intrinsicsFrom(const cv::Mat& m, CameraIntrinsics& out)
{
    if (m.rows != 3 || m.cols != 3)
        return false;
    cv::Mat1d d;
    m.convertTo(d, CV_64F);
    // A NaN focal length counts as no intrinsics. Both refusals come before out is touched, which
    // lets the caller try another matrix.
    if (std::isnan(float(d(0, 0))))
        return false;
    out.fx = float(d(0, 0));
    out.fy = float(d(1, 1));
    // Moves the principal point by half a pixel, so 319.5 becomes 320.
    out.cx = float(d(0, 2) + 0.5);
    out.cy = float(d(1, 2) + 0.5);
    return true;
}

} // namespace

GlCameraMatrices GlCameraMatrices::fromIntrinsics(const CameraIntrinsics& k, float n, float f)
{
    GlCameraMatrices m;
    const float k3[9] = {k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1};
    std::memcpy(m.K3, k3, sizeof k3);
    const float k4[16] = {k.fx, 0, k.cx, 0, 0, k.fy, k.cy, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(m.K4, k4, sizeof k4);
    const float h = float(k.height);
    // Combined with the two matrices below, this maps a point at pixel (u, v) to x = 2u / width -
    // 1 and y = 1 - 2v / height after division by w; depths n and f land on -1 and 1. With width
    // 640, u = 320 gives 0. The flip turns y down and z forward into OpenGL's y up and -z forward.
    // Needs n != f and non-zero sizes.
    const float ortho[16] = {float(2.0 / k.width), 0, 0, -1, 0, float(2.0 / k.height), 0, -1,
                             0, 0, -2 / (f - n), -(f + n) / (f - n), 0, 0, 0, 1};
    const float persp[16] = {k.fx, 0, -k.cx, 0, 0, k.fy, k.cy - h, 0, 0, 0, n + f, n * f, 0, 0, -1, 0};
    const float flip[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    float orthoPersp[16];
    multiply(ortho, persp, orthoPersp);
    multiply(orthoPersp, flip, m.projection);
    std::memcpy(m.distortion, k.distortion, sizeof m.distortion);
    m.width = k.width;
    m.height = k.height;
    return m;
}

bool FrameCameras::fromFrameInfo(const ntk::RGBDImageInfo& info, const cv::Size& colorImageSize, FrameCameras& out)
{
    // Filled locally so that out changes only on success.
    FrameCameras cameras;
    const ntk::RGBDCalibration* calibration = info.calibration.get();
    if (!intrinsicsFrom(info.frameSpecificUndistortedRgbIntrinsics, cameras.color)
        && !(calibration && intrinsicsFrom(calibration->rgb_intrinsics, cameras.color)))
        return false;
    cameras.color.width = calibration && calibration->rgb_size.width > 0 ? calibration->rgb_size.width : colorImageSize.width;
    cameras.color.height = calibration && calibration->rgb_size.height > 0 ? calibration->rgb_size.height : colorImageSize.height;
    if (calibration && intrinsicsFrom(calibration->depth_intrinsics, cameras.depth)) {
        cameras.depth.width = calibration->depth_size.width;
        cameras.depth.height = calibration->depth_size.height;
    } else {
        // Without depth intrinsics the depth camera equals the colour camera, size included.
        cameras.depth = cameras.color;
    }
    cameras.depthWidth = cameras.depth.width;
    cameras.depthHeight = cameras.depth.height;
    cameras.colorWidth = cameras.color.width;
    cameras.colorHeight = cameras.color.height;
    cameras.depthMatrices = GlCameraMatrices::fromIntrinsics(cameras.depth);
    cameras.colorMatrices = GlCameraMatrices::fromIntrinsics(cameras.color);
    out = cameras;
    return true;
}

std::string glErrorReport(unsigned code)
{
    const char* name = code == 1281 ? "INVALID_VALUE" : code == 1282 ? "INVALID_OPERATION" : "unknown";
    return "[ERROR] glError " + std::to_string(code) + " => " + name;
}

void checkGlError(bool throwIfError)
{
    // glGetError returns one flag and clears it, so each call here reports at most one error.
    const GLenum code = glGetError();
    if (code == GL_NO_ERROR)
        return;
    const std::string report = glErrorReport(code);
    std::fprintf(stderr, "%s\n", report.c_str());
    if (throwIfError)
        throw std::runtime_error(report);
}

} // namespace marv
