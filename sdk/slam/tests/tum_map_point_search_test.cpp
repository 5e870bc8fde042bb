// The candidate-list map-point search on recorded data: landmarks made from ORB keypoints with
// depth of a TUM freiburg1_rpy frame at its ground-truth pose, searched in the frame five later
// at its ground-truth pose. The pairs give back that pose, and more of them are right than of a
// brute-force ratio-test matching of the same descriptors. Skips without the shared data.

#include "kvslam/SparseMapScene.h"
#include "kvtest/TumStretch.h"
#include "slam/matching/LocalMapMatching.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;

constexpr size_t kTumFirstFrame = 40;
constexpr size_t kTumFrameGap = 5;
constexpr int kTumOrbFeatures = 1000;
// The level count and scale factor equal the defaults of cv::ORB::create, which loadTumView relies
// on by passing only the feature count. Changing them here alone would make the octaves index the
// wrong scales.
constexpr int kTumLevels = 8;
constexpr double kTumScaleFactor = 1.2;
// A stored value of 7500 is 1.5 m.
constexpr double kTumMetresPerUnit = 1.0 / 5000.0;
// A pair is right when the landmark, projected at the ground-truth pose, lies this close to the
// keypoint (pixels).
constexpr double kTumRightPairPixels = 3.0;
constexpr double kTumTranslationTolerance = 0.01; // metres
constexpr double kTumRotationToleranceDegrees = 0.5;
constexpr float kTumRatio = 0.8f;

struct TumView {
    cv::Mat grey;
    cv::Mat depth; // 16-bit, 5000 units per metre
    Pose3d pose;   // camera to world
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

// Returns false when the colour image, a 16-bit depth image or the ground-truth pose is lacking.
// An unreadable depth file is caught by the type check too, as an empty cv::Mat does not report
// CV_16U. The pose is taken at the colour image's time, since the keypoints come from that image.
bool loadTumView(const kvtest::TumStretch& stretch, size_t index, TumView& view)
{
    const kvtest::TumFrameFiles& files = stretch.frame(index);
    view.grey = cv::imread(files.colourPath, cv::IMREAD_GRAYSCALE);
    view.depth = cv::imread(files.depthPath, cv::IMREAD_UNCHANGED);
    Pose3f pose;
    if (view.grey.empty() || view.depth.type() != CV_16U ||
        !stretch.groundTruthPose(files.colourTime, pose))
        return false;
    view.pose = pose.toPose3d();
    cv::ORB::create(kTumOrbFeatures)
        ->detectAndCompute(view.grey, cv::noArray(), view.keypoints, view.descriptors);
    return true;
}

std::shared_ptr<Frame> tumFrame(uint64_t index, const Pose3d& pose)
{
    auto frame = bv::slam::makeSharedFrame();
    frame->id = {1, index};
    frame->cameraKind = 1;
    frame->primaryIntrinsics = kvtest::TumStretch::intrinsics();
    frame->levelScales = kvslam::levelScales(kTumLevels, kTumScaleFactor);
    frame->setPose(pose);
    return frame;
}

// OpenCV's pixel centres lie on whole numbers, the library's at +0.5.
bv::KeyPoint tumKeypoint(const cv::KeyPoint& k, const std::vector<double>& scales)
{
    bv::KeyPoint out(k.pt.x + 0.5f, k.pt.y + 0.5f, k.size, k.angle, k.response);
    out.octave = k.octave;
    out.levelScale = float(scales.at(size_t(k.octave)));
    return out;
}

// Copies d.size() bytes, so the row must hold at least that many; an ORB row has 32.
bv::slam::Descriptor tumDescriptor(const cv::Mat& rows, int row)
{
    bv::slam::Descriptor d;
    std::memcpy(d.data(), rows.ptr<uint8_t>(row), d.size());
    return d;
}

// Projects world point x into the live frame and measures its pixel distance to (u, v), which must
// be in the library's +0.5 convention. Offsets of 2 and 2 pixels give 2.83 and pass; 3 and 1 give
// 3.16 and fail. The c.z test rejects points behind the camera, whose projection could otherwise
// land on the keypoint.
bool rightPair(const Frame& live, const bv::slam::Vector3& x, float u, float v)
{
    const BVVector3<double> c = live.inversePose * BVVector3<double>{x[0], x[1], x[2]};
    const KV::Intrinsics& k = live.primaryIntrinsics;
    const double du = k.fx * c.x / c.z + k.cx - u;
    const double dv = k.fy * c.y / c.z + k.cy - v;
    return c.z > 0 && std::sqrt(du * du + dv * dv) <= kTumRightPairPixels;
}

TEST(TumMapPointSearch, RecoversTheLaterPoseAndBeatsBruteForceMatching)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth() ||
        stretch.size() <= kTumFirstFrame + kTumFrameGap)
        GTEST_SKIP() << "the TUM freiburg1_rpy stretch is not in the shared data";
    TumView first;
    TumView later;
    ASSERT_TRUE(loadTumView(stretch, kTumFirstFrame, first));
    ASSERT_TRUE(loadTumView(stretch, kTumFirstFrame + kTumFrameGap, later));

    const bv::SparseConfig config;
    bv::slam::World world(config);
    auto keyframe = tumFrame(1, first.pose);
    const std::vector<double>& scales = keyframe->levelScales;
    world.map.insert(keyframe);
    world.observationIndex.addFrame(keyframe->id);
    const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    std::vector<bv::slam::Vector3> landmarkPoints;
    cv::Mat landmarkDescriptors;
    for (size_t i = 0; i < first.keypoints.size(); ++i) {
        const cv::KeyPoint& kp = first.keypoints[i];
        // Added before the depth test, so that keypoint i keeps index i even when others have no
        // depth; the feature and its observation below refer to it by that index.
        keyframe->detectedKeypoints.keypoints.push_back(tumKeypoint(kp, scales));
        // The depth lookup uses OpenCV's own coordinates, where rounding gives the pixel: x =
        // 100.6 reads column 101. The half-pixel shift is for the intrinsics only.
        const double depth =
            first.depth.at<uint16_t>(cvRound(kp.pt.y), cvRound(kp.pt.x)) * kTumMetresPerUnit;
        if (depth <= 0.0)
            continue;
        const double u = kp.pt.x + 0.5;
        const double v = kp.pt.y + 0.5;
        // Back-projects through the pinhole model, with depth along the optical axis, not along
        // the ray. A keypoint 50 pixels right of cx with fx = 500 and depth 2 m lies 0.2 m to the
        // right, before the pose takes it to the world.
        const BVVector3<double> world3 =
            first.pose *
            BVVector3<double>{(u - k.cx) / k.fx * depth, (v - k.cy) / k.fy * depth, depth};
        const BVVector3<double> centre = first.pose.translation();
        const bv::slam::Vector3 x{world3.x, world3.y, world3.z};
        const bv::slam::Vector3 ray{x[0] - centre.x, x[1] - centre.y, x[2] - centre.z};
        const double distance = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
        // The distance range over which the landmark should fall within the pyramid. Seen at 2 m
        // on a level of scale 1.44, it would reach the finest level at 2.88 m; dividing by a last
        // scale of 3.58 gives the near end, about 0.8 m.
        const double maxDistance = distance * scales[size_t(kp.octave)];
        const FeatureRef ref = keyframe->addPointFeature(
            Frame::kFrameCamera, int32_t(i), 0, x, tumDescriptor(first.descriptors, int(i)), ray,
            maxDistance / scales.back(), maxDistance);
        // The key packs the camera into the low 32 bits and the keypoint index into the high ones.
        // The index is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
        // undefined.
        world.observationIndex.addPointObservation(
            FeatureMatch::make(keyframe->id, uint32_t(Frame::kFrameCamera) | (uint64_t(i) << 32),
                               ref, 0, 0, FeatureMatch::kDepthFromDepthImage));
        // Points and descriptor rows grow together, so the matcher's queryIdx below is valid for
        // both.
        landmarkPoints.push_back(x);
        landmarkDescriptors.push_back(first.descriptors.row(int(i)));
    }
    ASSERT_GT(landmarkPoints.size(), 200u);

    auto live = tumFrame(2, later.pose);
    for (int i = 0; i < later.descriptors.rows; ++i) {
        live->detectedKeypoints.keypoints.push_back(
            tumKeypoint(later.keypoints[size_t(i)], scales));
        live->detectedKeypoints.descriptors.push_back(tumDescriptor(later.descriptors, i));
        // Keypoints, descriptors and depths stay parallel. NaN marks every live depth as unknown,
        // so the search gets no measured depth for this frame.
        live->detectedKeypoints.depths.push_back(bv::slam::kNaN);
    }
    // Built only once all the keypoints are in, since it indexes them by image cell.
    live->featureGrid.build(config.gridCellWidth, config.gridCellHeight, {0.0f, 0.0f},
                            {float(k.width), float(k.height)}, live->detectedKeypoints.keypoints);

    bv::slam::FeatureRefSet taken;
    std::vector<uint32_t> used;
    std::vector<FeatureMatch> pairs;
    // The live frame already carries its ground-truth pose, so this tests the matching from a good
    // prediction, not recovery from a poor one.
    bv::slam::searchLocalMapPoints(config, world, {keyframe->id}, bv::slam::PointSearchParams{},
                                   *live, *live, taken, used, pairs, true, false);

    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    size_t searchRight = 0;
    for (const FeatureMatch& m : pairs) {
        // The feature's position is in the keyframe's camera coordinates, although addPointFeature
        // was given the world point, so the keyframe's pose takes it back to the world.
        const BVVector3<double> x = keyframe->pose * [&] {
            const bv::slam::Vector3& p = keyframe->pointFeature(m.feature)->position();
            return BVVector3<double>{p[0], p[1], p[2]};
        }();
        const bv::KeyPoint& kp = live->detectedKeypoints.keypoints[size_t(m.keypointIndex)];
        object.emplace_back(float(x.x), float(x.y), float(x.z));
        image.emplace_back(kp.x, kp.y);
        if (rightPair(*live, {x.x, x.y, x.z}, kp.x, kp.y))
            ++searchRight;
    }

    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<std::vector<cv::DMatch>> knn;
    // Two neighbours per landmark are needed for the ratio test: with a second-best distance of
    // 50, a best of 30 passes and 45 does not. Several landmarks may claim the same live keypoint,
    // and each right claim counts for brute force.
    matcher.knnMatch(landmarkDescriptors, later.descriptors, knn, 2);
    size_t bruteRight = 0;
    for (const auto& candidates : knn) {
        if (candidates.size() < 2 || !(candidates[0].distance < kTumRatio * candidates[1].distance))
            continue;
        const bv::KeyPoint kp =
            tumKeypoint(later.keypoints[size_t(candidates[0].trainIdx)], scales);
        if (rightPair(*live, landmarkPoints[size_t(candidates[0].queryIdx)], kp.x, kp.y))
            ++bruteRight;
    }
    // Compares the numbers of right pairs, not their share of all pairs.
    EXPECT_GT(searchRight, bruteRight) << pairs.size() << " pairs";

    const cv::Matx33d camera(k.fx, 0.0, k.cx, 0.0, k.fy, k.cy, 0.0, 0.0, 1.0);
    cv::Mat rvec;
    cv::Mat tvec;
    // No initial guess is passed, so the pose comes from the pairs alone. The image points and the
    // principal point share the +0.5 convention, so no shift is needed.
    ASSERT_TRUE(cv::solvePnPRansac(object, image, camera, cv::noArray(), rvec, tvec, false, 500,
                                   2.0f, 0.999));
    cv::Mat r;
    cv::Rodrigues(rvec, r);
    // solvePnPRansac gives the world-to-camera transform, hence the comparison with the inverse
    // pose.
    const Pose3d& truth = live->inversePose;
    double trace = 0.0;
    // The sum of element products is the trace of Rᵀ times the true rotation, which is 1 + 2
    // cos(angle): 3 for equal rotations. The clamp below keeps rounding just past 3 from turning
    // acos into NaN.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            trace += r.at<double>(i, j) * truth.r(i, j);
    const double angle =
        std::acos(std::min(1.0, std::max(-1.0, (trace - 1.0) / 2.0))) * 180.0 / M_PI;
    // Compare camera centres: -Rᵀ t against the ground truth's.
    const cv::Mat centre = -r.t() * tvec;
    const BVVector3<double> truthCentre = live->pose.translation();
    const double dx = centre.at<double>(0) - truthCentre.x;
    const double dy = centre.at<double>(1) - truthCentre.y;
    const double dz = centre.at<double>(2) - truthCentre.z;
    const double offset = std::sqrt(dx * dx + dy * dy + dz * dz);
    EXPECT_LT(offset, kTumTranslationTolerance);
    EXPECT_LT(angle, kTumRotationToleranceDegrees);
}

} // namespace
