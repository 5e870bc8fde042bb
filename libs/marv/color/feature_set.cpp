/*
 * Turns a colour image into corner keypoints with descriptors and depths, then lifts them to 3-D
 * on request. The results are parallel: entry i of the keypoints, descriptors, depths and computed
 * locations belongs to one feature. extract() has to run first; it empties the locations, which
 * stay empty until computeLocations() is called with a pose.
 */
#include "feature_set.h"

#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/debug.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace ntk {

namespace {

constexpr int kDefaultFastThreshold = 20;
constexpr int kMaxFeatures = 1500;
constexpr float kMinDepth = 0.00001f; // metres

} // namespace

int FeatureSet::extract(const RGBDImage& frame, const FeatureSettings& settings)
{
    keypoints.clear();
    descriptors.release();
    depths.clear();
    locations.clear();
    const cv::Mat& color = frame.rgb();
    // An empty image leaves the set empty, since earlier results were cleared above.
    if (color.empty())
        return 0;
    if (settings.detectorType != "FAST")
        ntk_log_verbose("FeatureSet: detector %s is served by FAST.", settings.detectorType.c_str());

    cv::Mat gray;
    if (color.channels() == 3)
        cv::cvtColor(color, gray, cv::COLOR_BGR2GRAY);
    else
        gray = color;

    // A fractional threshold is truncated, so 12.7 acts as 12; zero is passed on as given.
    const int threshold = settings.threshold < 0 ? kDefaultFastThreshold : int(settings.threshold);
    std::vector<cv::KeyPoint> found;
    cv::FAST(gray, found, threshold, true);
    cv::KeyPointsFilter::retainBest(found, kMaxFeatures);

    const cv::Mat& mapped = frame.mappedDepth();
    // An unregistered depth image of another size cannot be indexed by colour pixel, so an empty
    // one stands in for it and the depths become 0.
    const cv::Mat& depth = !mapped.empty() ? mapped : (frame.depth().size() == color.size() ? frame.depth() : cv::Mat());
    std::vector<cv::KeyPoint> kept;
    kept.reserve(found.size());
    for (const cv::KeyPoint& kp : found) {
        float d = 0;
        // Rounds to the nearest pixel: x = 10.6 reads column 11.
        const int x = int(kp.pt.x + 0.5f), y = int(kp.pt.y + 0.5f);
        if (!depth.empty() && x >= 0 && y >= 0 && x < depth.cols && y < depth.rows)
            d = depth.at<float>(y, x);
        // Written as a negation so that a NaN depth also becomes 0.
        if (!(d >= kMinDepth))
            d = 0;
        if (settings.onlyFeaturesWithDepth && d == 0)
            continue;
        kept.push_back(kp);
    }

    // Binary descriptors of the oriented-BRIEF kind; keypoints too close to the border are dropped
    // by the extractor, so depths are looked up afterwards.
    cv::Ptr<cv::ORB> describer = cv::ORB::create(kMaxFeatures);
    describer->compute(gray, kept, descriptors);
    keypoints = kept;
    depths.resize(keypoints.size(), 0.0f);
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const int x = int(keypoints[i].pt.x + 0.5f), y = int(keypoints[i].pt.y + 0.5f);
        if (!depth.empty() && x >= 0 && y >= 0 && x < depth.cols && y < depth.rows) {
            const float d = depth.at<float>(y, x);
            depths[i] = d >= kMinDepth ? d : 0.0f;
        }
    }
    return int(keypoints.size());
}

void FeatureSet::computeLocations(const Pose3D& colorPose)
{
    // Depth 0 means unmeasured, so such features keep NaN instead of a point that looks valid.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    locations.assign(keypoints.size(), cv::Point3f(nan, nan, nan));
    for (size_t i = 0; i < keypoints.size(); ++i)
        if (depths[i] > 0)
            locations[i] = colorPose.unprojectFromImage(keypoints[i].pt, depths[i]);
}

} // namespace ntk
