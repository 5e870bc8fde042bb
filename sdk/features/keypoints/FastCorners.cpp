#include "features/keypoints/FastCorners.h"

#include "frames/images/CameraImage.h"

#include <opencv2/features2d.hpp>

#include <algorithm>

namespace bv {

namespace {

// The capacity a detection list starts with, so that a typical level never regrows it.
constexpr size_t kFastInitialCapacity = 2000;

} // namespace

void detectFastCorners(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                       int32_t threshold, bool nonMaxSuppression)
{
    keypoints.clear();
    if (keypoints.capacity() < kFastInitialCapacity)
        keypoints.reserve(kFastInitialCapacity);
    if (image.width < 7 || image.height < 7 || !image.pixels.data())
        return;
    const cv::Mat view(image.height, image.width, CV_8UC1,
                       const_cast<uint8_t*>(image.pixels.data()), size_t(image.stride));
    std::vector<cv::KeyPoint> corners;
    cv::FAST(view, corners, std::clamp(threshold, 0, 255), nonMaxSuppression,
             cv::FastFeatureDetector::TYPE_9_16);
    for (const cv::KeyPoint& c : corners)
        keypoints.emplace_back(c.pt.x, c.pt.y, 7.0f, -1.0f, nonMaxSuppression ? c.response : 0.0f);
}

} // namespace bv
