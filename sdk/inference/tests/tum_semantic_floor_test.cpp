// The semantic floor detector on the recorded slow TUM stretch (a handheld Kinect over a desk),
// played from its BVR recording by KV::CaptureSession and fed to a sparse tracker as one-camera
// colour rigs with their registered depth at their ground-truth poses in a gravity-aligned world
// (y down, from the Kinect's accelerometer log): the detector prepares every request from the
// tracker's live frame.
// The scripted service labels as "floor" the desk top that the recorded depth gives (the largest
// horizontal planar region of the frame's points), so the matcher samples only the desk top: the
// floor plane nearest the desk top lies at its height, within the matcher's agreement on these
// frames. A repeated request comes from the reply cache, and a service that stops answering
// leaves detection going.

#include "learned_depth_test_frames.h"
#include "scripted_inference_service.h"

#include "inference/layout/SemanticFloorDetector.h"
#include "slam/tests/tum_capture_playback.h"

#include "frames/camera/UndistortionMapCache.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/TumGravity.h"
#include "kvtest/TumStretch.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "tracking/planes/PlaneSegmenter.h"
#include "tracking/tracker/TrackerRecords.h"

#include <Eigen/Core>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace tum_semantic_floor_test {

using bv::layout::DetectedPlane;
using bv::layout::PlaneKind;
using bv::layout::SemanticFloorDetector;

constexpr uint8_t kFloorLabel = 12;
constexpr double kHorizontalDegrees = 15.0;

// The desk top of a depth image: the largest planar region whose world normal lies within 15° of
// the world's y axis, as labels (kFloorLabel on it, 0 elsewhere), and its world height (the mean
// y of its points). False when no such region covers a twentieth of the image.
bool deskTopLabels(const DepthImage& millimetres, const Pose3f& pose, cv::Mat& labels, double& height)
{
    PointImage points;
    points.resize(millimetres.width, millimetres.height);
    bv::unprojectDepthMillimetersToPoints(millimetres, kvtest::TumStretch::intrinsics(), points, {});
    PlaneSegmentation segmentation;
    segmentPlanes(PlaneSegmenterConfig(), points, segmentation, PlaneSegmenterFlags{false, false, true});
    const size_t pixels = size_t(points.width) * size_t(points.height);
    if (segmentation.labels.size() != pixels)
        return false;
    std::vector<size_t> counts(segmentation.planes.size(), 0);
    for (uint8_t l : segmentation.labels)
        if (l < counts.size())
            ++counts[l];
    const Eigen::Matrix3d r = kvtest::poseRotation(pose);
    int best = -1;
    for (size_t i = 0; i < segmentation.planes.size(); ++i) {
        const auto& q = segmentation.planes[i];
        const Eigen::Vector3d n = r * Eigen::Vector3d(q[0], q[1], q[2]).normalized();
        if (std::acos(std::min(1.0, std::fabs(n.y()))) * 180.0 / M_PI > kHorizontalDegrees)
            continue;
        if (best < 0 || counts[i] > counts[size_t(best)])
            best = int(i);
    }
    if (best < 0 || counts[size_t(best)] < pixels / 20)
        return false;
    labels = cv::Mat(points.height, points.width, CV_8UC1, cv::Scalar(0));
    double sum = 0.0;
    size_t used = 0;
    for (size_t p = 0; p < pixels; ++p) {
        if (segmentation.labels[p] != uint8_t(best))
            continue;
        labels.data[p] = kFloorLabel;
        const float* xyz = &points.xyz[3 * p];
        if (std::isnan(xyz[0]))
            continue;
        sum += pose.m[1] * xyz[0] + pose.m[4] * xyz[1] + pose.m[7] * xyz[2] + pose.m[10];
        ++used;
    }
    if (used == 0)
        return false;
    height = sum / double(used);
    return true;
}

TEST(TumSemanticFloor, TheLabelledDeskTopComesOutAsAFloorPlaneThroughTheSparseTracker)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || stretch.size() == 0 || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    Eigen::Matrix3d gravity;
    ASSERT_TRUE(kvtest::tumGravityAlignment(stretch, gravity));
    const std::vector<KV::CaptureSessionSample> sets =
        tumplayback::playStretch(stretch, tumplayback::scratchPath("tum_semantic_floor.bvr"));
    ASSERT_EQ(sets.size(), stretch.size());

    std::mutex mutex;
    cv::Mat currentLabels;
    const inferencetest::CurveKeys keys = inferencetest::makeCurveKeys();
    auto service = std::make_unique<inferencetest::ScriptedInferenceService>(
        [&](const inferencetest::Event& event) -> std::vector<inferencetest::Frames> {
            if (!event.request)
                return {};
            std::lock_guard<std::mutex> lock(mutex);
            const kvjson::Json metadata(kvjson::Json::object{
                {"class_map", kvjson::Json::object{{"0", "wall"}, {"12", "floor"}}}});
            return {inferencetest::replyFrames(metadata, {{"segmentation", currentLabels.clone()}})};
        },
        keys.secretKey, false);

    // Every request waits this long for its reply: long enough for a loaded machine to answer each
    // one, and the time each request after the service has stopped takes to give up.
    constexpr double kReplySeconds = 5.0;
    SemanticFloorDetector::Settings settings;
    const std::string cacheRoot =
        learneddepthtest::freshFolder("tum-semantic-floor-" + std::to_string(::getpid())).string();
    SemanticFloorDetector::Settings::fromOptions(
        kvjson::Json(kvjson::Json::object{
            {"matcher", kvjson::Json::object{{"plane_height_sampling", "gradient_grid_in_mask"}}},
            {"segmentation",
             kvjson::Json::object{{"mode", "remote"},
                                  {"cacheRoot", cacheRoot},
                                  {"modelName", "desk"},
                                  {"remote", kvjson::Json::object{{"endpoint", service->endpoint()},
                                                                  {"serverPublicKey", keys.publicKey},
                                                                  {"timeoutSeconds", kReplySeconds}}}}}}),
        settings);
    SemanticFloorDetector detector(settings);
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true);

    std::map<int64_t, DetectedPlane> found;
    std::vector<double> deskHeights;
    size_t masks = 0;
    double poseError = 0.0; // metres between a fed position and the tracked one the detector used
    const size_t stopAt = sets.size() - 2; // the service stops for the last two frames
    for (size_t i = 0; i < sets.size(); ++i) {
        ASSERT_TRUE(sets[i].visibleFrame.that() && sets[i].depthFrame.that()) << i;
        const std::shared_ptr<ColorFrameData> colour = sets[i].visibleFrame.that()->payload;
        Pose3f truth;
        ASSERT_TRUE(stretch.groundTruthPose(colour->metadata.timestamp, truth)) << i;
        const Pose3f pose = kvtest::rotatedPose(gravity, truth);

        DepthFrameData& depth = *sets[i].depthFrame.that()->payload;
        ASSERT_TRUE(depth.prepareMillimeters()) << i;
        cv::Mat labels;
        double height = 0.0;
        if (deskTopLabels(depth.millimeterImage, pose, labels, height))
            deskHeights.push_back(height);
        else
            labels = cv::Mat(480, 640, CV_8UC1, cv::Scalar(0));
        {
            std::lock_guard<std::mutex> lock(mutex);
            currentLabels = labels;
        }
        if (i == stopAt)
            service.reset();

        // A one-camera colour rig with the depth registered to its camera, at the true pose.
        const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
        depth.metadata.setReference(colour->metadata.cameraKind, atColour, true);
        bv::TrackerInputSample sample;
        sample.multiCameraFrame = std::make_shared<bv::MultiCameraColorFrame>();
        sample.multiCameraFrame->addCamera(colour);
        sample.depthFrame = sets[i].depthFrame.that()->payload;
        sample.givenPose = pose;
        ASSERT_TRUE(tracker.processSample(sample)) << i;
        const auto snapshot = std::dynamic_pointer_cast<SemanticFloorDetector::Snapshot>(
            detector.prepare({PlaneKind::Floor}, tracker));
        ASSERT_TRUE(snapshot) << "the tracker's live frame holds the camera's image, frame " << i;
        ASSERT_TRUE(snapshot->grayImage) << i;
        ASSERT_FALSE(snapshot->cameraPose.hasNaN()) << i;
        for (int k = 9; k < 12; ++k)
            poseError = std::max(poseError, double(std::fabs(snapshot->cameraPose.m[k] - pose.m[k])));
        for (const DetectedPlane& plane : detector.detect({PlaneKind::Floor}, snapshot))
            found[plane.id] = plane;
        masks += snapshot->segmentation ? 1 : 0;
        if (i == 1) {
            // The same request again: the reply cache answers it.
            const size_t before = service->requestCount();
            snapshot->segmentation.reset();
            detector.detect({PlaneKind::Floor}, snapshot);
            EXPECT_TRUE(snapshot->segmentation);
            EXPECT_EQ(service->requestCount(), before);
        }
        if (i >= stopAt) {
            EXPECT_FALSE(snapshot->segmentation) << i;
        }
    }
    ASSERT_FALSE(deskHeights.empty());
    double desk = 0.0;
    for (double h : deskHeights)
        desk += h / double(deskHeights.size());

    std::printf("desk top at %.3f m (%zu of %zu frames); %zu masks; tracked positions within %.3f m of the "
                "true ones; %zu floor planes:",
                desk,
                deskHeights.size(), sets.size(), masks, poseError, found.size());
    for (const auto& entry : found)
        std::printf(" #%lld at %.3f m", (long long)entry.first, entry.second.plane[3]);
    std::printf("\n");
    // The tracker takes the given poses as priors and tracks from them: the detector works with
    // the tracked poses, which stay near the true ones on this stretch.
    constexpr double kTrackedPoseAgreement = 0.15; // metres
    EXPECT_LT(poseError, kTrackedPoseAgreement);
    // Every request before the service stopped was answered (frame 0 only makes the matcher
    // ready).
    EXPECT_EQ(masks, stopAt - 1);
    ASSERT_FALSE(found.empty());
    const DetectedPlane* nearest = nullptr;
    for (const auto& entry : found) {
        if (!nearest || std::fabs(entry.second.plane[3] - desk) < std::fabs(nearest->plane[3] - desk))
            nearest = &entry.second;
    }
    EXPECT_EQ(nearest->boundary.size(), 4u);
    ::testing::Test::RecordProperty("desk top from the depth, mm", int(std::lround(desk * 1000)));
    ::testing::Test::RecordProperty("nearest floor plane, mm", int(std::lround(nearest->plane[3] * 1000)));
    std::printf("nearest floor plane %.1f mm from the desk top\n", std::fabs(nearest->plane[3] - desk) * 1000);
    // The matcher's heights on this handheld, mostly turning stretch lie a few centimetres beyond
    // the depth's desk top (short baselines, heights sensitive to the poses' timing): the bound
    // of the matcher's own run on these frames.
    constexpr double kDepthAgreement = 0.10; // metres
    EXPECT_NEAR(nearest->plane[3], desk, kDepthAgreement);
}

} // namespace tum_semantic_floor_test
