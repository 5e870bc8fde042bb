// The reference-sampling mode on the textured box room (PlaneHeightRoom.h).

#include "reloc/planes/ColorSamplingHeightMatcher.h"
#include "reloc/planes/ColorSamplingViews.h"
#include "reloc/planes/PlaneHeightMatcher.h"

#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/YCbCrImage.h"

#include <Eigen/Geometry>

#include "PlaneHeightRoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace {

using namespace bv::planes;

using namespace planetest;

struct RoomRun {
    RecordingSink sink;
    std::vector<int> fullSearchFrames;
    std::vector<double> peakSearchTimes;
    size_t largestBin = 0; // entries of the fullest global bin at the end
};

void runRoom(const scenemath::AnalyticScene* scene, PlaneHeightMatcher::Config config, RoomRun& run,
             const CameraImage& mask = CameraImage())
{
    config.recordTimings = true;
    PlaneHeightMatcher matcher(config);
    matcher.setPlaneSink(&run.sink);
    for (int k = 0; k < kFrames; ++k) {
        matcher.processFrame(scene ? renderView(*scene, framePose(k), frameTime(k)) : plainRoomFrames()[size_t(k)],
                             framePose(k), mask);
        if (matcher.colorSampling()->lastFrameWasFullSearch())
            run.fullSearchFrames.push_back(k + 1);
    }
    auto& timings = const_cast<ColorSamplingHeightMatcher*>(matcher.colorSampling())->timings();
    run.peakSearchTimes = timings.doubleSeries(planeTimingSeries::kPeakSearch);
    EXPECT_EQ(timings.doubleSeries(planeTimingSeries::kPreparation).size(), size_t(kFrames));
    const EntryHistogram& histogram = *matcher.colorSampling()->histogram();
    for (const EntryBin& bin : histogram.bins)
        run.largestBin = std::max(run.largestBin, bin.size());
}

void expectHorizontal(const PlaneRecord& r, float height, float tolerance)
{
    EXPECT_EQ(r.plane[0], 0.0);
    EXPECT_EQ(r.plane[1], -1.0);
    EXPECT_EQ(r.plane[2], 0.0);
    EXPECT_NEAR(r.plane[3], height, tolerance);
    EXPECT_GT(r.extent1, 0.0f);
    EXPECT_GT(r.extent2, 0.0f);
    EXPECT_FALSE(r.footprints.empty());
    // The frame sits on the plane with its third axis along world +y.
    EXPECT_NEAR(r.pose.m[10], height, tolerance);
    EXPECT_NEAR(r.pose.r(1, 2), 1.0f, 1e-5f);
    // Each footprint lies on its sample's own height, within the plane's inlier band.
    for (const auto& quad : r.footprints)
        for (const WorldPoint& p : quad)
            EXPECT_NEAR(p[1], r.plane[3], 0.02 + 1e-4);
}

} // namespace

TEST(PlaneHeightRoom, FloorBelowAMovingCamera)
{
    RoomRun run;
    runRoom(nullptr, PlaneHeightMatcher::Config(), run);

    // Full searches on the sixth frame and every fifth after it.
    std::vector<int> expected;
    for (int k = 6; k <= kFrames; k += 5)
        expected.push_back(k);
    EXPECT_EQ(run.fullSearchFrames, expected);

    ASSERT_EQ(run.sink.added.size(), 1u);
    EXPECT_EQ(run.sink.added[0].id, 0u);
    ASSERT_EQ(run.sink.store.size(), 1u);
    expectHorizontal(run.sink.store.begin()->second, kFloorHeight, 0.02f);
    for (const PlaneRecord& r : run.sink.updated)
        EXPECT_EQ(r.id, 0u);

    // Frames without a peak search leave NaN in the series; some frames searched.
    ASSERT_EQ(run.peakSearchTimes.size(), size_t(kFrames));
    const auto searched = std::count_if(run.peakSearchTimes.begin(), run.peakSearchTimes.end(),
                                        [](double t) { return !std::isnan(t); });
    EXPECT_GT(searched, 0);
    EXPECT_LT(searched, kFrames);
    EXPECT_TRUE(std::isnan(run.peakSearchTimes.front()));
}

TEST(PlaneHeightRoom, BoxTopIsASecondPlaneWithItsOwnId)
{
    scenemath::AnalyticScene scene = scenemath::texturedBoxRoomWithSphere();
    // A box whose top lies 0.7 m below the camera (room y −0.7), under the far half of the view.
    scene.addBox(Eigen::Vector3d(-1.19, -1.19, 0.8), Eigen::Vector3d(1.19, -0.7, 1.19),
                 scenemath::Surface::checker({{230, 200, 60}}, {{40, 40, 120}}, 0.09));
    RoomRun run;
    runRoom(&scene, PlaneHeightMatcher::Config(), run);
    ASSERT_EQ(run.sink.store.size(), 2u);
    std::set<uint64_t> ids;
    for (const PlaneRecord& r : run.sink.added)
        ids.insert(r.id);
    EXPECT_EQ(ids, (std::set<uint64_t>{0, 1}));
    for (const PlaneRecord& r : run.sink.updated)
        EXPECT_TRUE(ids.count(r.id)) << r.id;
    std::vector<double> heights;
    for (const auto& [id, r] : run.sink.store)
        heights.push_back(r.plane[3]);
    std::sort(heights.begin(), heights.end());
    EXPECT_NEAR(heights[0], 0.7, 0.02);
    EXPECT_NEAR(heights[1], kFloorHeight, 0.02);
}

TEST(PlaneHeightRoom, LineShapedPeakMakesNoPlane)
{
    // Samples only inside a thin band across the image: their floor points lie on a line.
    CameraImage mask;
    mask.allocate8bit(kWidth, kHeight);
    for (int32_t v = 0; v < kHeight; ++v)
        std::fill_n(mask.pixels.data() + v * mask.stride, kWidth, uint8_t(v >= 232 && v < 248 ? 1 : 0));
    PlaneHeightMatcher::Config config;
    config.samplingMode = 2;
    config.minPeakCount = 6.0f;
    RoomRun run;
    runRoom(nullptr, config, run, mask);
    EXPECT_GE(run.largestBin, 6u); // the votes were there
    EXPECT_TRUE(run.sink.added.empty());
    EXPECT_TRUE(run.sink.updated.empty());
}

TEST(PlaneHeightRoom, SecondCameraSeedsANewReference)
{
    // A rig whose second camera sits 0.1 m along the first one's x axis.
    const scenemath::AnalyticScene scene = scenemath::texturedBoxRoomWithSphere();
    const Pose3f pose = framePose(0);
    Pose3f extrinsic = Pose3f::fromTranslation(0.1f, 0.0f, 0.0f);
    CameraImage second = renderView(scene, pose * extrinsic, frameTime(0));
    const float offset[7] = {0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    std::copy(offset, offset + 7, second.metadata.cameraPose);

    PlaneHeightMatcher::Config config;
    ColorSamplingHeightMatcher matcher(config);
    RecordingSink sink;
    matcher.setPlaneSink(&sink);
    matcher.processImages(plainRoomFrames()[0], second, pose, CameraImage());

    ASSERT_EQ(matcher.references().size(), 1u);
    const float sigma2 = config.observationSigma * config.observationSigma;
    int seeded = 0;
    for (const SamplePoint& s : matcher.references().begin()->second->samples)
        for (const HeightBin& bin : s.heights->bins)
            if (!bin.observations.empty()) {
                EXPECT_EQ(bin.observations.size(), 1u);
                EXPECT_FLOAT_EQ(bin.variance, sigma2);
                ++seeded;
            }
    EXPECT_GT(seeded, 0);
    // Same-frame heights vote at once, near the floor.
    size_t entries = 0;
    const EntryHistogram& histogram = *matcher.histogram();
    for (const EntryBin& bin : histogram.bins)
        for (const auto& [key, entry] : bin) {
            ++entries;
            EXPECT_FLOAT_EQ(entry.variance, sigma2);
        }
    EXPECT_GT(entries, 0u);
    const int32_t floorBin = histogram.binOf(kFloorHeight);
    size_t nearFloor = 0;
    for (int32_t b = floorBin - 2; b <= floorBin + 2; ++b)
        nearFloor += histogram.bins[size_t(b)].size();
    EXPECT_GT(nearFloor, entries / 2);

    // The same rig as a two-camera colour frame reaches the same votes.
    bv::MultiCameraColorFrame rig;
    const CameraImage* cameras[2] = {&plainRoomFrames()[0], &second};
    for (const CameraImage* image : cameras) {
        auto camera = ColorFrameData::create();
        camera->allocatePlanes(kWidth, kHeight);
        camera->setMetadata(image->metadata);
        CameraImage& luma = camera->planes->luma;
        for (int32_t v = 0; v < kHeight; ++v)
            std::copy_n(image->pixels.data() + v * image->stride, kWidth, luma.pixels.data() + v * luma.stride);
        rig.addCamera(camera);
    }
    PlaneHeightMatcher front(config);
    front.processMultiCameraFrame(rig, pose, CameraImage());
    size_t rigEntries = 0;
    for (const EntryBin& bin : front.colorSampling()->histogram()->bins)
        rigEntries += bin.size();
    EXPECT_EQ(rigEntries, entries);
}

namespace {

class PlaneHeightViews : public planetest::RecordedViews
{
protected:
    // The first frames of the floor run with every view enabled.
    void runFrames(int frames)
    {
        PlaneHeightMatcher::Config config;
        config.debugImages = true;
        config.debugSampleDrawings = true;
        PlaneHeightMatcher matcher(config);
        for (int k = 0; k < frames; ++k)
            matcher.processFrame(plainRoomFrames()[size_t(k)], framePose(k), CameraImage());
    }
};

} // namespace

TEST_F(PlaneHeightViews, EveryViewAtVerbosityTwoNoneAtZero)
{
    runFrames(22);
    EXPECT_TRUE(recorder.shown.empty());

    bv::VisualLogger::instance().setVerbosity(2);
    runFrames(22);
    const std::string key = std::to_string(int64_t(std::trunc(frameTime(0) * 1000.0)));
    using Size = std::pair<int, int>;
    EXPECT_EQ(recorder.shown[planeViewLabel::kSamplingPoints + key], Size(kWidth, kHeight));
    EXPECT_EQ(recorder.shown[std::string(planeViewLabel::kMatchingCosts) + key + "]"], Size(250, 200));
    EXPECT_EQ(recorder.shown[std::string(planeViewLabel::kCandidateMatches) + key + "]"], Size(2 * kWidth, kHeight));
    EXPECT_EQ(recorder.shown[planeViewLabel::kHistogramCounts], Size(400, 200));
    EXPECT_EQ(recorder.shown[planeViewLabel::kHistogramWeights], Size(400, 200));
}

TEST(PlaneHeightRoom, TurningCameraStillFindsTheFloor)
{
    // Tilted 20 degrees and yawing 0.5 degrees a frame while it moves: references also come from
    // rotation, and the search runs between turned views.
    const scenemath::AnalyticScene scene = scenemath::texturedBoxRoomWithSphere();
    PlaneHeightMatcher matcher{PlaneHeightMatcher::Config()};
    RecordingSink sink;
    matcher.setPlaneSink(&sink);
    for (int k = 0; k < kFrames; ++k) {
        Pose3f pose = framePose(k);
        const Eigen::Matrix3f turn =
            (Eigen::AngleAxisf(0.5f * float(k) * float(M_PI) / 180.0f, Eigen::Vector3f::UnitY()) *
             Eigen::AngleAxisf(20.0f * float(M_PI) / 180.0f, Eigen::Vector3f::UnitX()))
                .toRotationMatrix();
        Eigen::Matrix3f r;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 3; ++i)
                r(i, c) = pose.r(i, c);
        r = turn * r;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 3; ++i)
                pose.r(i, c) = r(i, c);
        matcher.processFrame(renderView(scene, pose, frameTime(k)), pose, CameraImage());
    }
    ASSERT_EQ(sink.store.size(), 1u);
    EXPECT_NEAR(sink.store.begin()->second.plane[3], kFloorHeight, 0.02);
}
