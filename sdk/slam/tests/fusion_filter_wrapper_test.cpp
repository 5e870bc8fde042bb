// The fusion filter as the tracker wrapper's post-tracking filter, built through the factory
// record the library installs: the wrapper's hand-off rules (warm-up blend, prediction through
// short gaps, re-initialisation after long ones, prediction with empty measurements, queries)
// hold on the real filter, and its poses follow the replayed truth.

#include "FusionFilterRig.h"

#include "frames/depth/DepthFrameData.h"
#include "kvtrack/ReplayTracker.h"
#include "kvtrack/WrapperFakes.h"
#include "slam/fusion/FusionFilterFactory.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/composite/TrackerWrapperMath.h"
#include "tracking/tracker/Tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fusion_wrapper_test {

using bv::ImuFusionFilter;
using bv::TrackerPoseState;
using bv::TrackerWrapper;

// Replays a swaying motion through the tracker wrapper with the real fusion filter behind it, and
// checks the pose the wrapper hands out for each frame. A scripted inner tracker supplies poses
// and fails on chosen frames; the rig feeds IMU events, tracks the frame, and then asks the filter
// for its own prediction at the same time. The checks compare the wrapper's pose with the inner
// pose, with that prediction or with the true trajectory. The rig catches the filter as the
// wrapper builds it, so both sides can be read. A last test covers the installed factory by
// itself.
constexpr double kFrameStep = 1.0 / 30.0;
// With samples past the frame's time, the filter can carry its state up to the frame on IMU data:
// frame 0 at 100.05 is tracked with events up to 100.06.
constexpr double kTrackingLatency = 0.01; // IMU delivered this far past a frame before it is tracked

double wrapperFrameAt(int index) { return 100.05 + kFrameStep * index; }

// The camera-to-IMU transform the wrapper gives its filter: the axes turn, no lever arm.
Pose3d wrapperCameraToImu()
{
    BVMatrix3<float> r;
    std::copy(bv::Tracker::kImuToCameraAxes, bv::Tracker::kImuToCameraAxes + 9, r.m);
    return Pose3f::fromRotationAndTranslation(r, {0.0f, 0.0f, 0.0f}).toPose3d();
}

// What one tracked frame gave, and what the filter predicted right after it.
struct FrameOutput {
    // The defaults differ from what a tracked frame gives: −9 is none of the prediction codes −1,
    // 0 and 1 that the checks expect.
    double time = NAN;
    bool result = false;
    Pose3f pose;
    int32_t status = -1;
    bv::TrackerStatusDetails details;
    int predictionCode = -9;
    Pose3d prediction;
    // A copy for this frame, since the filter's own record moves on with the next one.
    TrackerPoseState filterState;
};

// The factory function stored in the wrapper captures this rig's address, so a rig must stay where
// it was built. The fixture is declared before the wrapper and therefore outlives it and the
// tracker built on it.
struct FusionWrapperRig {
    kvtest::ImuFixture fixture;
    // Owned by the wrapper once the constructor has moved the tracker in; this pointer only
    // observes it.
    wrappertest::SparseReplayTracker* inner = nullptr;
    ImuFusionFilter* filter = nullptr; // the filter the wrapper built last
    std::unique_ptr<TrackerWrapper> wrapper;
    // Index of the first event not yet delivered. It only moves forward, so each event reaches the
    // wrapper at most once.
    size_t nextEvent = 0;

    FusionWrapperRig(const bv::TrackerWrapperOptions& options, const std::set<uint64_t>& failingFrames)
        : fixture(fusiontest::swayingMotion(4.0))
    {
        kvtest::ReplayScript script;
        script.failingFrames = failingFrames;
        script.cameraToImu = wrapperCameraToImu();
        auto tracker = std::make_unique<wrappertest::SparseReplayTracker>(fixture, script);
        // The pointer has to be taken before the tracker is moved into the wrapper, which leaves
        // the local one null.
        inner = tracker.get();
        // The sparse tracker's gravity estimate in the fixture's world.
        inner->estimateVector[0] = 0.0;
        inner->estimateVector[1] = 0.0;
        inner->estimateVector[2] = fusiontest::kFixtureGravityZ;
        // Installing comes first, because the next line copies the default record as it stands at
        // that moment.
        bv::installFusionFilters();
        const bv::WrapperFilterFactory installed = bv::defaultWrapperFilterFactory();
        bv::WrapperFilterFactory factory = installed;
        // The function is captured with its own copy of the installed record, since the wrapper
        // can call it after this constructor has returned. Calling through the replaced factory
        // instead would make it call itself.
        factory.makeVisualInertialFilter = [this, installed](const bv::VisualInertialFilterSettings& s) {
            std::unique_ptr<bv::VisualInertialFilter> made = installed.makeVisualInertialFilter(s);
            // Null if the factory built another type, which the test checks before it tracks
            // anything. A later build by the wrapper replaces the pointer.
            filter = dynamic_cast<ImuFusionFilter*>(made.get());
            return made;
        };
        wrapper = std::make_unique<TrackerWrapper>(std::move(tracker), options, factory);
    }

    // Delivers events up to and including t in the fixture's order. A call with an earlier time
    // than the last one does nothing, and events of other kinds are passed over.
    void feedUntil(double t)
    {
        const auto& events = fixture.events();
        for (; nextEvent < events.size() && events[nextEvent].time <= t; ++nextEvent) {
            const kvtest::ImuFixture::Event& e = events[nextEvent];
            if (e.kind == kvtest::ImuFixture::Gyroscope)
                wrapper->handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
            else if (e.kind == kvtest::ImuFixture::Accelerometer)
                wrapper->handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
        }
    }

    FrameOutput track(double time)
    {
        feedUntil(time + kTrackingLatency);
        auto depth = kvtest::replayDepthFrame(time);
        FrameOutput out;
        out.time = time;
        out.result = wrapper->trackFrames(depth.get(), nullptr, out.pose);
        out.status = wrapper->lastStatus();
        out.details = wrapper->lastStatusDetails();
        // Asked at the frame's own time and before the next frame, so the prediction can be
        // compared directly with the wrapper's pose. The code is 1 when the record is at that
        // time, 0 when the state had to be carried there, and −1 when there is no record.
        out.predictionCode = filter->predictState(out.prediction, time);
        filter->latestState(out.filterState);
        return out;
    }

    std::vector<FrameOutput> trackFrames(int count)
    {
        std::vector<FrameOutput> outputs;
        for (int i = 0; i < count; ++i)
            outputs.push_back(track(wrapperFrameAt(i)));
        return outputs;
    }

    // Uses the same camera-to-IMU transform as the scripted tracker, so the truth and the
    // wrapper's poses describe the same camera.
    Pose3d truthAt(double t) const { return fixture.cameraPoseAt(t, wrapperCameraToImu()); }
};

void expectPosesEqual(const Pose3f& a, const Pose3f& b, const std::string& where)
{
    // Nine rotation values and three translation values, each allowed to differ by a few units in
    // the last place of a float.
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(a.m[i], b.m[i]) << where << " value " << i;
}

double error(const Pose3f& p, const Pose3d& truth) { return fusiontest::positionError(p.toPose3d(), truth); }

struct HandOffCase {
    const char* name;
    // The outputs are indexed from 0, so failing frame 62 is out[61].
    std::set<uint64_t> failingFrames; // from 1
    int frames;
    // May be empty; the wrapper then runs with only the post-tracking filter switched on.
    std::function<void(bv::TrackerWrapperOptions&)> adjust;
    std::function<void(FusionWrapperRig&, const std::vector<FrameOutput>&)> check;
};

class FusionFilterHandOff : public ::testing::TestWithParam<HandOffCase>
{
};

TEST_P(FusionFilterHandOff, FollowsTheHandOffRules)
{
    const HandOffCase& c = GetParam();
    bv::TrackerWrapperOptions options;
    options.usePostTrackingFilter = true;
    if (c.adjust)
        c.adjust(options);
    FusionWrapperRig rig(options, c.failingFrames);
    // Must stop the test here, because tracking a frame dereferences the filter.
    ASSERT_NE(rig.filter, nullptr) << "the installed factory builds the fusion filter";
    const std::vector<FrameOutput> out = rig.trackFrames(c.frames);
    c.check(rig, out);
}

const HandOffCase kHandOffCases[] = {
    {"BlendFromInnerPoseToFilterPose", {}, 70, nullptr,
     [](FusionWrapperRig& rig, const std::vector<FrameOutput>& out) {
         // The weight of the filter's pose is 0 on the first frame, so the inner pose comes out
         // unchanged.
         expectPosesEqual(out[0].pose, rig.inner->truthAt(out[0].time), "first frame");
         for (int n = 1; n < 70; ++n) {
             ASSERT_EQ(out[n].predictionCode, 1) << n; // the record at the frame's time
             // Frame 30 is half inner pose and half filter pose; from frame 60 on the weight stays
             // at 1 and the filter's pose is used alone.
             const double weight = std::min(n / 60.0, 1.0);
             const Pose3f expected = bv::wrappermath::interpolatePoses(rig.inner->truthAt(out[n].time),
                                                                       out[n].prediction.toFloat(), weight);
             expectPosesEqual(out[n].pose, expected, "measurement " + std::to_string(n + 1));
             EXPECT_EQ(out[n].status, 4);
         }
         EXPECT_EQ(rig.wrapper->filterMeasurements(), 70);
         // All 70 frames count as measurements for the wrapper, but the first only anchors the
         // filter's record, which leaves 69 updates.
         EXPECT_EQ(out[69].filterState.numVisionUpdates, 69);
         EXPECT_DOUBLE_EQ(rig.filter->currentTime(), out[69].time);
         // The filter's poses follow the truth once it has settled.
         for (int n = 30; n < 70; ++n)
             EXPECT_LT(error(out[n].pose, rig.truthAt(out[n].time)), 0.005) << n;
     }},
    {"FiveFailedFramesArePredictedTheSixthReinitialises", {62, 63, 64, 65, 66, 67}, 67, nullptr,
     [](FusionWrapperRig& rig, const std::vector<FrameOutput>& out) {
         // The failing frames 62 to 66 are out[61] to out[65]; the sixth, out[66], is checked
         // separately below.
         for (int i = 61; i < 66; ++i) {
             // Carried by the filter, measured by nothing: not tracked, its quality not good.
             EXPECT_FALSE(out[i].result) << i;
             EXPECT_EQ(out[i].status, 2) << i;
             EXPECT_TRUE(out[i].details.flag6) << i;
             EXPECT_FALSE(out[i].details.flag4) << i;
             EXPECT_EQ(out[i].predictionCode, 0) << i; // carried with the IMU
             expectPosesEqual(out[i].pose, out[i].prediction.toFloat(), "predicted frame");
             EXPECT_LT(error(out[i].pose, rig.truthAt(out[i].time)), 0.01) << i;
             // The 61 measured frames before the gap gave 60 updates, and a predicted frame adds
             // none.
             EXPECT_EQ(out[i].filterState.numVisionUpdates, 60) << i;
         }
         // The sixth re-initialises the filter: no pose until the next measurement.
         EXPECT_FALSE(out[66].result);
         EXPECT_TRUE(std::isnan(out[66].filterState.time));
         EXPECT_EQ(out[66].filterState.numVisionUpdates, 0);
         EXPECT_EQ(out[66].predictionCode, -1);
         // The re-initialisation sets the count that drives the blend back to 0, while the total
         // keeps the 61 frames measured before the gap.
         EXPECT_EQ(rig.wrapper->filterMeasurements(), 0);
         EXPECT_EQ(rig.wrapper->totalMeasurements(), 61);
     }},
    {"PredictingThroughGapsAddsEmptyMeasurements", {62, 63, 64, 65, 66, 67, 68, 69}, 71,
     [](bv::TrackerWrapperOptions& o) { o.predictThroughGaps = true; },
     [](FusionWrapperRig& rig, const std::vector<FrameOutput>& out) {
         // Eight failed frames in a row are all predicted here; without the option the sixth would
         // already have re-initialised the filter.
         for (int i = 61; i < 69; ++i) {
             EXPECT_EQ(out[i].status, 2) << i;
             // The empty measurement moved the record to the frame's time.
             EXPECT_DOUBLE_EQ(out[i].filterState.time, out[i].time) << i;
             EXPECT_EQ(out[i].filterState.numVisionUpdates, 60) << i;
             // The record is already at the frame's time, so the code is 1, where the plain gap
             // above gives 0.
             EXPECT_EQ(out[i].predictionCode, 1) << i;
             expectPosesEqual(out[i].pose, out[i].prediction.toFloat(), "predicted frame");
             // The limit is wider than in the shorter gap: the prediction now runs for up to 8/30
             // s, about 0.27 s, without a measured pose.
             EXPECT_LT(error(out[i].pose, rig.truthAt(out[i].time)), 0.05) << i;
         }
         // Re-initialised before the next measurement, which anchors the record again.
         EXPECT_EQ(out[69].filterState.numVisionUpdates, 0);
         EXPECT_DOUBLE_EQ(out[69].filterState.time, out[69].time);
         // The blend starts again at weight 0, so this frame shows the inner pose alone.
         expectPosesEqual(out[69].pose, rig.inner->truthAt(out[69].time), "after the gap");
         EXPECT_EQ(out[70].filterState.numVisionUpdates, 1);
     }},
    {"QueriesAreAnsweredByTheFilter", {}, 40, nullptr,
     [](FusionWrapperRig& rig, const std::vector<FrameOutput>& out) {
         const double t = out.back().time + 0.008;
         // The query lies 8 ms past the last frame and the IMU data reaches 10 ms past it, so the
         // filter can carry its state there on samples.
         rig.feedUntil(t + 0.002);
         bv::StateQueryAnswer answer;
         ASSERT_TRUE(rig.wrapper->stateForQuery(bv::StateQuery{t, true, NAN}, answer));
         EXPECT_LT(error(answer.state.pose, rig.truthAt(t)), 0.003);
         Pose3d direct;
         // Code 0 shows that the state was carried past the record and not simply read from it.
         ASSERT_EQ(rig.filter->predictState(direct, t), 0);
         expectPosesEqual(answer.state.pose, direct.toFloat(), "the filter's answer");
         TrackerPoseState state;
         rig.wrapper->filterState(state);
         EXPECT_NEAR(state.gravity[2], fusiontest::kFixtureGravityZ, 0.1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Wrapper, FusionFilterHandOff, ::testing::ValuesIn(kHandOffCases),
                         [](const ::testing::TestParamInfo<HandOffCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FusionFilterFactory, TheInstalledRecordBuildsTheFusionFilters)
{
    // The default record is shared by the whole process, so it is saved here and put back at the
    // end for the tests that run afterwards.
    bv::WrapperFilterFactory before = bv::defaultWrapperFilterFactory();
    // Emptied first, so the functions found below can only come from the install call.
    bv::setDefaultWrapperFilterFactory(bv::WrapperFilterFactory());
    bv::installFusionFilters();
    const bv::WrapperFilterFactory installed = bv::defaultWrapperFilterFactory();
    ASSERT_TRUE(installed.makeVisualInertialFilter);
    ASSERT_TRUE(installed.makeInertialSmoother);
    ASSERT_TRUE(installed.makeFloorHeightFinder);

    // Mode 0 runs the 18-value state, any other the 24-value state with online extrinsics.
    bv::VisualInertialFilterSettings s;
    s.cameraToImu = Pose3d::identity();
    // Gives each three-value setting a defined number before the filters are built from it; the
    // checks below depend only on the mode.
    for (double* v : {s.attitudeSigma, s.gyroBias, s.gyroBiasSigma, s.gyroNoise, s.translation, s.translationSigma,
                      s.velocity, s.velocitySigma, s.accelBias, s.accelBiasSigma, s.accelNoise, s.gravity,
                      s.gravitySigma})
        std::fill(v, v + 3, 0.1);
    for (int mode : {0, 1}) {
        s.mode = mode;
        const std::unique_ptr<bv::VisualInertialFilter> f = installed.makeVisualInertialFilter(s);
        ASSERT_NE(dynamic_cast<ImuFusionFilter*>(f.get()), nullptr);
        EXPECT_EQ(f->estimatesCameraToImuOnline(), mode != 0);
        // A newly built filter has no record yet, and its time is NaN until a first pose arrives.
        EXPECT_TRUE(std::isnan(f->currentTime()));
    }
    bv::setDefaultWrapperFilterFactory(before);
}

} // namespace fusion_wrapper_test
