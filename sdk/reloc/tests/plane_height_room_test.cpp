// The reference-sampling mode on the textured box room, seen by a camera that looks straight
// down and moves sideways 1 cm a frame. The room's world has y up with the floor at y = −1.2; the
// matcher's world has y down, so a room point (x, y, z) is (x, −y, −z) there and the floor lies
// at y = 1.2.

#include "reloc/planes/ColorSamplingHeightMatcher.h"
#include "reloc/planes/ColorSamplingViews.h"
#include "reloc/planes/PlaneHeightMatcher.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/YCbCrImage.h"

#include <scenemath/BoxRoom.h>

#include <Eigen/Geometry>

#include "PlaneHeightFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace {

using namespace bv::planes;

constexpr int32_t kWidth = 640, kHeight = 480;
constexpr float kFocal = 525.0f;
constexpr float kFloorHeight = 1.2f;
constexpr int kFrames = 60;
constexpr float kStep = 0.01f; // metres a frame
constexpr double kFramePeriod = 1.0 / 30.0;

KV::Intrinsics intrinsics()
{
    return KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, 320.0f, 240.0f, 0, 0, 0, 0, 0);
}

using planetest::downwardPose;

// Fine texture over the room's coarse checkers: trilinear value noise on a lattice of 1.5 cm
// (about 6 pixels at the floor), so that every patch has structure and none repeats.
constexpr double kNoiseCell = 0.015;

double latticeValue(int64_t i, int64_t j, int64_t k)
{
    uint64_t h = uint64_t(i) * 0x9E3779B97F4A7C15ull ^ uint64_t(j) * 0xC2B2AE3D27D4EB4Full ^
                 uint64_t(k) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return double(h & 0xFFFF) / 65535.0;
}

double valueNoise(const Eigen::Vector3d& p)
{
    const Eigen::Vector3d q = p / kNoiseCell;
    const int64_t i = int64_t(std::floor(q.x())), j = int64_t(std::floor(q.y())), k = int64_t(std::floor(q.z()));
    const double a = q.x() - double(i), b = q.y() - double(j), c = q.z() - double(k);
    double sum = 0;
    for (int di = 0; di < 2; ++di)
        for (int dj = 0; dj < 2; ++dj)
            for (int dk = 0; dk < 2; ++dk)
                sum += (di ? a : 1 - a) * (dj ? b : 1 - b) * (dk ? c : 1 - c) * latticeValue(i + di, j + dj, k + dk);
    return sum;
}

// The grey view of the scene from a camera-to-world pose of the matcher's world: the surface
// colours' luma, unshaded (a surface looks the same from every view), half of it replaced by
// the fine texture.
CameraImage renderView(const scenemath::AnalyticScene& scene, const Pose3f& pose, double timestamp)
{
    CameraImage image;
    image.allocate8bit(kWidth, kHeight);
    image.metadata.intrinsics = intrinsics();
    image.metadata.timestamp = timestamp;
    // Matcher to room: (x, y, z) → (x, −y, −z).
    const double flip[3] = {1, -1, -1};
    const Eigen::Vector3d eye(pose.m[9], -pose.m[10], -pose.m[11]);
    for (int32_t v = 0; v < kHeight; ++v) {
        for (int32_t u = 0; u < kWidth; ++u) {
            const double ray[3] = {(u + 0.5 - 320.0) / kFocal, (v + 0.5 - 240.0) / kFocal, 1.0};
            Eigen::Vector3d d;
            for (int r = 0; r < 3; ++r)
                d[r] = flip[r] * (pose.r(r, 0) * ray[0] + pose.r(r, 1) * ray[1] + pose.r(r, 2) * ray[2]);
            int primitive = -1;
            const double t = scene.intersect(eye, d, nullptr, &primitive);
            uint8_t grey = 0;
            if (t > 0) {
                const Eigen::Vector3d hit = eye + t * d;
                const scenemath::Colour c = scene.surfaceColour(primitive, hit);
                const double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
                grey = uint8_t(std::lround(0.5 * luma + 127.0 * valueNoise(hit)));
            }
            image.pixels.data()[v * image.stride + u] = grey;
        }
    }
    return image;
}

struct RecordingSink : PlaneSink {
    std::vector<PlaneRecord> added, updated;
    std::map<uint64_t, PlaneRecord> store;
    void add(const PlaneRecord& r) override
    {
        added.push_back(r);
        store[r.id] = r;
    }
    void addOrUpdate(const PlaneRecord& r) override
    {
        updated.push_back(r);
        store[r.id] = r;
    }
    void remove(uint64_t id) override { store.erase(id); }
};

// The camera 1.2 m above the floor, 0.8 m from the room's centre towards a wall (clear of the
// sphere), moving along x.
Pose3f framePose(int frame)
{
    return downwardPose(-0.3f + kStep * float(frame), 0.0f, -0.8f);
}

struct RoomRun {
    RecordingSink sink;
    std::vector<int> fullSearchFrames;
    std::vector<double> peakSearchTimes;
    size_t largestBin = 0; // entries of the fullest global bin at the end
};

double frameTime(int frame)
{
    return 10.0 + frame * kFramePeriod;
}

// The frames of the plain room, rendered once for the tests that share them.
const std::vector<CameraImage>& plainRoomFrames()
{
    static const std::vector<CameraImage> frames = [] {
        const scenemath::AnalyticScene scene = scenemath::texturedBoxRoomWithSphere();
        std::vector<CameraImage> out;
        for (int k = 0; k < kFrames; ++k)
            out.push_back(renderView(scene, framePose(k), frameTime(k)));
        return out;
    }();
    return frames;
}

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

// Records the labels and sizes of the images the visual logger forwards.
struct ViewRecorder : bv::VisualLogSink {
    std::map<std::string, std::pair<int, int>> shown; // label → (width, height)
    void showRgbaImage(const bv::VisualImage& image, const std::string& label) override
    {
        shown[label] = {image.width, image.height};
    }
};

class PlaneHeightViews : public testing::Test
{
protected:
    void SetUp() override { bv::VisualLogger::instance().setSink(&recorder); }
    void TearDown() override
    {
        bv::VisualLogger::instance().setSink(nullptr);
        bv::VisualLogger::instance().setVerbosity(0);
    }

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

    ViewRecorder recorder;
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
