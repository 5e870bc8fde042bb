// Patch tracking on recorded frames: a TUM freiburg1_rpy keyframe with its extractor's keypoints,
// map points from its depth image at the ground-truth pose, tracked into the following frames
// with the ground-truth motion as the prediction. The distances of the tracked keypoints to the
// ground-truth reprojections are reported beside OpenCV's pyramidal Lucas-Kanade (5 × 5 window,
// three levels) started at the same predictions.

#include "features/extractor/KeypointExtractor.h"
#include "frames/depth/DepthFrameData.h"
#include "kvslam/ExtractorDetector.h"
#include "kvtest/TumStretch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/PatchTracking.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tumpatchtrackingtest {

// Zero-based index into the stretch; kFollowing below holds offsets from it, so frames 61, 62, 64
// and 66 are each tracked straight from this keyframe, not from one another.
constexpr size_t kKeyframe = 60;
constexpr size_t kFollowing[] = {1, 2, 4, 6};

// Takes its values by copy, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values: {1, 2, 3, 4} gives 3. The NaN of an empty list makes the
// comparison at the end of the test fail, since no comparison with NaN holds.
double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Wraps the pixels without copying them, so the image must outlive the returned matrix. The
// const_cast is there because cv::Mat takes a mutable pointer; the matrices are used only as
// inputs.
cv::Mat matOf(const CameraImage& image)
{
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data()),
                   size_t(image.stride));
}

TEST(TumPatchTracking, TrackedKeypointsAgainstLucasKanadeAtTheTruePrediction)
{
    kvtest::TumStretch stretch;
    // Absent data skips the test, but once the stretch is open a frame or pose that fails to load
    // is a failure.
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const KV::Intrinsics camera = kvtest::TumStretch::intrinsics();

    bv::SparseConfig config;
    config.primaryExtractor.pyramidLevels = 3;
    // Only one keyframe enters the map, so no point here has more than one observation.
    config.minReferenceObservations = 1;
    config.depthSamplingMode = 1;
    bv::slam::World world(config);
    world.keypointExtractor = kvslam::keypointDetectorOf(
        std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));

    // The keyframe: keypoints, depths, and one map point per keypoint with a depth.
    auto reference = std::make_shared<bv::slam::Frame>();
    reference->id = bv::slam::FrameId{3, 1};
    reference->cameraKind = 1;
    reference->primaryImage = std::make_shared<CameraImage>();
    reference->depthFrame = std::make_shared<DepthFrameData>();
    ASSERT_TRUE(stretch.loadIntensity(kKeyframe, *reference->primaryImage));
    ASSERT_TRUE(stretch.loadDepth(kKeyframe, reference->depthFrame->millimeterImage));
    reference->depthFrame->metadata.intrinsics = camera;
    reference->primaryMetadata.intrinsics = camera;
    reference->primaryIntrinsics = camera;
    Pose3f referencePose;
    ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(kKeyframe).colourTime, referencePose));
    // The pose has to be set before the loop below, which uses it to carry camera points into the
    // world.
    reference->setPose(referencePose.toPose3d());
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, *reference));

    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = reference;
    std::vector<BVVector3<double>> points;
    const bv::slam::KeypointSet& keypoints = reference->detectedKeypoints;
    for (size_t i = 0; i < keypoints.keypoints.size(); ++i) {
        // Depths run parallel to the keypoints, with NaN where a keypoint has none.
        const double z = keypoints.depths.at(i);
        if (std::isnan(z))
            continue;
        const bv::KeyPoint& k = keypoints.keypoints[i];
        // Pinhole back-projection at depth z, then camera to world: with fx = 500, a keypoint 50
        // px right of cx at z = 2 lies at x = 0.2 in the camera.
        const BVVector3<double> p = reference->pose * BVVector3<double>{
            (k.x - camera.cx) * z / camera.fx, (k.y - camera.cy) * z / camera.fy, z};
        const bv::slam::FeatureRef ref = reference->addPointFeature(
            bv::slam::Frame::kFrameCamera, int32_t(i), 0, {p.x, p.y, p.z}, {}, {0, 0, 1}, 0.1, 10);
        // Camera in the low 32 bits, keypoint index in the high 32. The uint32_t cast keeps a
        // negative camera number from spilling into the index half, and i is widened before the
        // shift.
        const uint64_t location = uint32_t(bv::slam::Frame::kFrameCamera) | (uint64_t(i) << 32);
        // Pushed together with the point below, so entry o of both lists is the same observation.
        // Skipped keypoints make o differ from the keypoint index i.
        slot->matchesA.push_back(bv::slam::FeatureMatch::make(reference->id, location, ref, 0, 0, 0));
        points.push_back(p);
    }
    ASSERT_GT(points.size(), 300u);
    world.map.insertFrame(reference);
    ASSERT_EQ(bv::slam::renewTrackingReference(config, world, slot),
              bv::slam::kTrackingReferenceRenewed);

    for (size_t step : kFollowing) {
        const size_t index = kKeyframe + step;
        Pose3f truthF;
        ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(index).colourTime, truthF));
        const Pose3d truth = truthF.toPose3d();
        bv::slam::Frame live;
        // Steps start at 1, so the second number runs 2, 3, 5, 7 and never meets the keyframe's 1.
        live.id = bv::slam::FrameId{3, 1 + step};
        live.cameraKind = 1;
        live.primaryImage = std::make_shared<CameraImage>();
        ASSERT_TRUE(stretch.loadIntensity(index, *live.primaryImage));
        live.primaryMetadata.intrinsics = camera;
        live.setPose(truth);
        std::vector<bv::slam::FeatureMatch> out;
        // The live frame gets no feature preparation here; the keypoints that the matches index
        // are read from it after this call.
        bv::slam::trackReferencePatches(config, world, live, out, false);

        // Ground-truth reprojections of every observation, the starts of both trackers.
        std::vector<cv::Point2f> from, to, truthPixels;
        for (size_t o = 0; o < points.size(); ++o) {
            // World to live camera, the inverse of the direction used for the keyframe.
            const BVVector3<double> c = truth.inversed() * points[o];
            truthPixels.emplace_back(float(camera.fx * c.x / c.z + camera.cx),
                                     float(camera.fy * c.y / c.z + camera.cy));
            const bv::KeyPoint& k =
                keypoints.keypoints.at(size_t(slot->matchesA[o].keypointIndex));
            from.emplace_back(k.x - 0.5f, k.y - 0.5f); // OpenCV's pixel centres at integers
            // Lucas-Kanade overwrites these starts with its results, so truthPixels is kept apart
            // for scoring.
            to.emplace_back(truthPixels.back().x - 0.5f, truthPixels.back().y - 0.5f);
        }
        std::vector<double> ours;
        for (const bv::slam::FeatureMatch& m : out) {
            // The output may hold only some of the observations, so a match's position does not
            // tell which one it is; the feature does.
            const size_t o = size_t(std::find_if(slot->matchesA.begin(), slot->matchesA.end(),
                                                 [&](const bv::slam::FeatureMatch& a) {
                                                     return a.feature == m.feature;
                                                 }) -
                                    slot->matchesA.begin());
            const bv::KeyPoint& k = live.detectedKeypoints.keypoints.at(size_t(m.keypointIndex));
            ours.push_back(std::hypot(k.x - truthPixels[o].x, k.y - truthPixels[o].y));
        }
        std::vector<uchar> status;
        std::vector<float> errors;
        // The level argument counts from zero: 2 means levels 0, 1 and 2.
        cv::calcOpticalFlowPyrLK(matOf(*reference->primaryImage), matOf(*live.primaryImage), from,
                                 to, status, errors, cv::Size(5, 5), 2,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                                  10, 0.01),
                                 cv::OPTFLOW_USE_INITIAL_FLOW);
        // Only points with a nonzero status count, so the two medians may cover different points.
        std::vector<double> lucasKanade;
        for (size_t o = 0; o < to.size(); ++o)
            if (status[o])
                lucasKanade.push_back(std::hypot(to[o].x + 0.5f - truthPixels[o].x,
                                                 to[o].y + 0.5f - truthPixels[o].y));
        std::printf("TUM frame +%zu: patch tracking %zu of %zu, median %.3f px; Lucas-Kanade %zu, "
                    "median %.3f px\n",
                    step, ours.size(), points.size(), median(ours), lucasKanade.size(),
                    median(lucasKanade));
        // The ground-truth reprojections are good to a few pixels only (motion-capture timing,
        // the nominal pinhole model, registered-depth noise): the patch tracking must keep a
        // fair share and land at least as close to them as Lucas-Kanade does.
        EXPECT_GT(ours.size(), points.size() / 5) << step;
        // Ten percent of slack: a Lucas-Kanade median of 1.0 px allows 1.1 px.
        EXPECT_LE(median(ours), 1.1 * median(lucasKanade)) << step;
        RecordProperty("median_px_frame_" + std::to_string(step), std::to_string(median(ours)));
    }
}

} // namespace tumpatchtrackingtest
