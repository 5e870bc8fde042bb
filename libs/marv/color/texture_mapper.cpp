/*
 * Prepares keyframes for the colouring algorithms: it fetches a keyframe's colour image, derives
 * its colour camera and keeps the keyframes that have both and agree in image size. Two further
 * helpers give a camera's viewing direction and mask the pixels where a rendered mesh is visible.
 */
#include "texture_mapper.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/utils/debug.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace marv {

TextureMapper::TextureMapper() = default;

TextureMapper::~TextureMapper() = default;

cv::Mat3b keyframeColorImage(const FrameWithPose& keyframe)
{
    if (!keyframe.frame)
        return cv::Mat3b();
    const cv::Mat& processed = keyframe.frame->rgb();
    const cv::Mat& image = processed.empty() ? keyframe.frame->rawRgb() : processed;
    // A processed plane of another type gives an empty result too, without falling back to the raw
    // one.
    if (image.empty() || image.type() != CV_8UC3)
        return cv::Mat3b();
    // Shares its pixels with the frame, so writing to the result changes the keyframe.
    return cv::Mat3b(image);
}

bool keyframeColorPose(const FrameWithPose& keyframe, ntk::Pose3D& pose)
{
    if (!keyframe.frame)
        return false;
    const ntk::RGBDImageInfo& info = keyframe.frame->info();
    const ntk::Ptr<ntk::RGBDCalibration> calibration = keyframe.frame->calibration();
    cv::Mat intrinsics;
    if (info.hasFrameSpecificRgbIntrinsics())
        intrinsics = info.frameSpecificUndistortedRgbIntrinsics;
    else if (calibration && !calibration->rgb_intrinsics.empty())
        intrinsics = calibration->rgb_intrinsics;
    // `pose` is untouched on failure. Frame-specific intrinsics that fail this test are not
    // replaced by the calibration's.
    if (intrinsics.rows != 3 || intrinsics.cols != 3 || !std::isfinite(intrinsics.at<double>(0, 0)))
        return false;
    // Without a calibration the colour camera is taken to sit at the depth camera.
    cv::Mat rotation = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat translation = cv::Mat::zeros(3, 1, CV_64F);
    if (calibration && calibration->R.rows == 3 && calibration->R.cols == 3 && calibration->T.total() == 3) {
        rotation = calibration->R;
        translation = calibration->T;
    }
    pose = keyframe.pose;
    pose.setFromOpencvCamera(intrinsics, rotation, translation);
    return true;
}

// Results are indexed by keyframe number, so labels remain valid when views are left out. Check
// `usable[i]` before reading `poses[i]`, since a view rejected for its size has its pose filled in
// already.
UsableKeyframes selectUsableKeyframes(const std::vector<FrameWithPose>& keyframes)
{
    UsableKeyframes result;
    result.usable.assign(keyframes.size(), false);
    result.poses.resize(keyframes.size());
    for (size_t i = 0; i < keyframes.size(); ++i) {
        const cv::Mat3b image = keyframeColorImage(keyframes[i]);
        if (image.empty())
            continue; // no colour: nothing to take from this view, silently as before
        if (!keyframeColorPose(keyframes[i], result.poses[i])) {
            ntk_log_warning("keyframe %d has no colour calibration; left out of the colouring.", int(i));
            continue;
        }
        // Only a view that passed the pose check sets the size. With 640x480, 1280x960 and 640x480
        // the second is dropped and count ends at 2.
        if (result.count == 0) {
            result.imageSize = image.size();
        } else if (image.size() != result.imageSize) {
            ntk_log_warning("keyframe %d has a %dx%d colour image, not %dx%d; left out of the colouring.", int(i),
                            image.cols, image.rows, result.imageSize.width, result.imageSize.height);
            continue;
        }
        result.usable[i] = true;
        ++result.count;
    }
    return result;
}

cv::Vec3f cameraViewingDirection(const ntk::Pose3D& pose)
{
    // The third row of the world-to-camera rotation is the camera's z axis in world coordinates;
    // an identity pose gives (0, 0, -1).
    const cv::Mat m = pose.cameraTransformMatDouble();
    return cv::Vec3f(float(-m.at<double>(2, 0)), float(-m.at<double>(2, 1)), float(-m.at<double>(2, 2)));
}

cv::Mat1b coveredSurfaceMask(const cv::Mat1f& depth, int closeSteps, int extraErosions)
{
    cv::Mat1b mask = depth > 1e-5f;
    const cv::Mat kernel; // 3 x 3 square
    cv::dilate(mask, mask, kernel, cv::Point(-1, -1), closeSteps);
    // With closeSteps 2 and extraErosions 1, two dilations fill holes up to 4 pixels wide and
    // three erosions leave the silhouette 1 pixel further in than it was.
    cv::erode(mask, mask, kernel, cv::Point(-1, -1), closeSteps + extraErosions);
    return mask;
}

} // namespace marv
