// The post-tracking filter hand-off: what the wrapper measures, how it blends and predicts, when it
// re-initialises, and what it couples with a sparse inner tracker.

#include "WrapperRig.h"

#include "base/options/OptionSet.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wrappertest;
using bv::TrackerWrapper;
using bv::TrackerWrapperOptions;

// The default measurement sigmas per unit of noise scale, as single-precision products.
const double kRotationSigma = static_cast<float>(0.0034906585560035243);
const double kTranslationSigma = 0.007f;

double inflation(int n) { return n < 10 ? (1.0 - n / 10.0) * 4.0 + n / 10.0 : 1.0; }

void expectPosesEqual(const Pose3f& a, const Pose3f& b, const std::string& where)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(a.m[i], b.m[i]) << where << " value " << i;
}

struct HandOffCase {
    const char* name;
    InnerKind inner;
    std::vector<int32_t> statuses;   // per frame, the last repeating
    std::set<uint64_t> failingFrames; // from 1
    int frames;
    std::function<void(TrackerWrapperOptions&)> adjust;
    std::function<void(WrapperRig&, const std::vector<FrameOutput>&)> check;
};

class FilterHandOff : public ::testing::TestWithParam<HandOffCase>
{
};

TEST_P(FilterHandOff, FollowsTheHandOffRules)
{
    const HandOffCase& c = GetParam();
    TrackerWrapperOptions options = filterOptions();
    if (c.adjust)
        c.adjust(options);
    kvtest::ReplayScript script;
    script.statuses = c.statuses;
    script.failingFrames = c.failingFrames;
    WrapperRig rig(c.inner, options, script);
    const std::vector<FrameOutput> outputs = rig.trackFrames(c.frames);
    c.check(rig, outputs);
}

const HandOffCase kHandOffCases[] = {
    {"BlendFromInnerPoseToFilterPose", InnerKind::Dense, {}, {}, 70, nullptr,
     [](WrapperRig& rig, const std::vector<FrameOutput>& out) {
         // The first measured frame is the inner pose exactly.
         expectPosesEqual(out[0].pose, rig.inner->truthAt(out[0].time), "first frame");
         // The filter's pose lies 0.5 m along x from the inner one; the weight grows by 1/60.
         for (int n : {1, 15, 30, 59, 60, 69}) {
             const Pose3f truth = rig.inner->truthAt(out[n].time);
             const double weight = std::min(n / 60.0, 1.0);
             EXPECT_NEAR(out[n].pose.m[9], truth.m[9] + ConstantVelocityFilter::kOffsetX * weight,
                         1e-5)
                 << "measurement " << n + 1;
             for (int i = 0; i < 9; ++i)
                 EXPECT_NEAR(out[n].pose.m[i], truth.m[i], 1e-5) << "measurement " << n + 1;
         }
         // The 61st measurement on, the output is the filter's pose itself.
         Pose3f filterPose = rig.inner->truthAt(out[60].time);
         filterPose.m[9] += ConstantVelocityFilter::kOffsetX;
         expectPosesEqual(out[60].pose, filterPose, "61st");
         EXPECT_NE(out[59].pose.m[9], out[60].pose.m[9]);
         EXPECT_EQ(rig.wrapper->filterMeasurements(), 70);
         EXPECT_EQ(out[69].status, 4);
     }},
    {"WarmUpInflatesTheSigmas", InnerKind::Dense, {}, {}, 12, nullptr,
     [](WrapperRig& rig, const std::vector<FrameOutput>&) {
         const auto& m = rig.factory.filter().measurements;
         ASSERT_EQ(m.size(), 12u);
         for (int n : {0, 1, 5, 9, 10, 11}) {
             const double r = kRotationSigma * inflation(n), t = kTranslationSigma * inflation(n);
             for (int i = 0; i < 3; ++i) {
                 EXPECT_NEAR(m[n].rotationVariance[i], r * r, 1e-12) << "n = " << n;
                 EXPECT_NEAR(m[n].translationVariance[i], t * t, 1e-12) << "n = " << n;
             }
         }
         EXPECT_NEAR(std::sqrt(m[0].rotationVariance[0]) / kRotationSigma, 4.0, 1e-9);
         EXPECT_NEAR(std::sqrt(m[9].rotationVariance[0]) / kRotationSigma, 1.3, 1e-9);
         // Each measurement carries the previous output at its time.
         EXPECT_DOUBLE_EQ(m[5].previousTime, m[4].time);
         EXPECT_DOUBLE_EQ(m[5].time, frameAt(5));
     }},
    {"StatusTwoIsNoMeasurementOfADenseTracker", InnerKind::Dense, {2}, {}, 5, nullptr,
     [](WrapperRig& rig, const std::vector<FrameOutput>& out) {
         EXPECT_TRUE(rig.factory.filter().measurements.empty());
         EXPECT_EQ(rig.wrapper->filterMeasurements(), 0);
         EXPECT_EQ(out[4].status, 2);
         EXPECT_TRUE(out[4].result);
     }},
    {"StatusTwoIsAMeasurementOfASparseTracker", InnerKind::Sparse, {2}, {}, 5, nullptr,
     [](WrapperRig& rig, const std::vector<FrameOutput>& out) {
         EXPECT_EQ(rig.factory.filter().measurements.size(), 5u);
         EXPECT_EQ(rig.wrapper->filterMeasurements(), 5);
         EXPECT_EQ(out[4].status, 2);
     }},
    {"FiveFailedFramesArePredictedTheSixthReinitialises", InnerKind::Dense, {},
     {62, 63, 64, 65, 66, 67}, 67, nullptr,
     [](WrapperRig& rig, const std::vector<FrameOutput>& out) {
         ConstantVelocityFilter& filter = rig.factory.filter();
         ASSERT_EQ(filter.measurements.size(), 61u);
         for (int i = 61; i < 66; ++i) {
             // Carried by the filter, measured by nothing: not tracked, its quality not good.
             EXPECT_FALSE(out[i].result) << "frame " << i;
             EXPECT_EQ(out[i].status, 2) << "frame " << i;
             EXPECT_TRUE(out[i].details.flag6) << "frame " << i;
             EXPECT_FALSE(out[i].details.flag4) << "frame " << i;
             expectPosesEqual(out[i].pose, filter.predictionAt(out[i].time), "predicted frame");
         }
         EXPECT_FALSE(out[66].result);
         EXPECT_EQ(out[66].status, -1);
         EXPECT_FALSE(out[66].details.flag6);
         ASSERT_EQ(filter.uncertaintyResets.size(), 1u);
         const double sigmas[5] = {0.4363323129985824, 0.02, 100.0, 0.5, 0.2};
         for (int i = 0; i < 15; ++i)
             EXPECT_DOUBLE_EQ(filter.uncertaintyResets[0][i], sigmas[i / 3]) << i;
         EXPECT_EQ(rig.wrapper->filterMeasurements(), 0);
         EXPECT_EQ(rig.wrapper->totalMeasurements(), 61);
         EXPECT_TRUE(filter.emptyMeasurementTimes.empty());
     }},
    // The sparse tracker answers true for every frame it processed; its status says whether it
    // placed the frame (-1: not placed, as between a map restart and its first tracked frame).
    {"APredictedFrameTheSparseTrackerDidNotPlaceIsNotTracked", InnerKind::Sparse,
     [] {
         std::vector<int32_t> statuses(61, 4);
         statuses.insert(statuses.end(), 5, -1);
         statuses.push_back(4);
         return statuses;
     }(),
     {}, 67, nullptr,
     [](WrapperRig& rig, const std::vector<FrameOutput>& out) {
         ConstantVelocityFilter& filter = rig.factory.filter();
         ASSERT_EQ(filter.measurements.size(), 62u);
         for (int i = 61; i < 66; ++i) {
             EXPECT_FALSE(out[i].result) << "frame " << i;
             EXPECT_EQ(out[i].status, 2) << "frame " << i;
             EXPECT_FALSE(out[i].details.flag4) << "frame " << i;
         }
         EXPECT_TRUE(out[60].result);
         EXPECT_TRUE(out[66].result);
         EXPECT_EQ(out[66].status, 4);
     }},
    {"GapsBeforeTheBlendEndReinitialiseAtOnce", InnerKind::Dense, {}, {11}, 12, nullptr,
     [](WrapperRig& rig, const std::vector<FrameOutput>& out) {
         EXPECT_FALSE(out[10].result);
         EXPECT_EQ(out[10].status, -1);
         EXPECT_EQ(rig.factory.filter().uncertaintyResets.size(), 1u);
         // The next measured frame starts the blend again on the inner pose.
         expectPosesEqual(out[11].pose, rig.inner->truthAt(out[11].time), "after the gap");
     }},
    {"PredictingThroughGapsReinitialisesBeforeTheNextMeasurement", InnerKind::Dense, {},
     {62, 63, 64, 65, 66, 67, 68, 69}, 70,
     [](TrackerWrapperOptions& o) { o.predictThroughGaps = true; },
     [](WrapperRig& rig, const std::vector<FrameOutput>& out) {
         ConstantVelocityFilter& filter = rig.factory.filter();
         for (int i = 61; i < 69; ++i)
             EXPECT_EQ(out[i].status, 2) << "frame " << i;
         EXPECT_EQ(filter.emptyMeasurementTimes.size(), 8u);
         ASSERT_EQ(filter.uncertaintyResets.size(), 1u);
         EXPECT_EQ(filter.measurements.size(), 62u);
         // Re-initialised before the measurement: the blend starts over.
         EXPECT_EQ(out[69].status, 4);
         EXPECT_NEAR(std::sqrt(filter.measurements.back().rotationVariance[0]),
                     kRotationSigma * 4.0, 1e-12);
     }},
};

INSTANTIATE_TEST_SUITE_P(Wrapper, FilterHandOff, ::testing::ValuesIn(kHandOffCases),
                         [](const ::testing::TestParamInfo<HandOffCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(WrapperFilter, GivenPoseIsMeasuredAsKnown)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    rig.track(frameAt(0));
    auto frames = kvtest::replayMultiCameraFrame(frameAt(1), 2);
    rig.wrapper->feedMultiCameraWithPose(*frames, rig.inner->truthAt(frameAt(1)));
    EXPECT_EQ(rig.inner->multiCameraFeeds(), 1u);
    const auto& m = rig.factory.filter().measurements;
    ASSERT_EQ(m.size(), 2u);
    const double known = 1e-10 * inflation(1);
    EXPECT_NEAR(m[1].rotationVariance[0], known * known, 1e-30);
    EXPECT_NEAR(m[1].translationVariance[2], known * known, 1e-30);
    EXPECT_GT(m[0].rotationVariance[0], 1e-8);
}

TEST(WrapperFilter, NoiseOverridesNeedFiveValues)
{
    for (size_t count = 1; count <= 4; ++count) {
        TrackerWrapperOptions options = filterOptions();
        options.noiseOverrides.assign(count, 0.1f);
        EXPECT_THROW(WrapperRig(InnerKind::Dense, options), std::out_of_range) << count << " values";
    }
    TrackerWrapperOptions options = filterOptions();
    options.noiseOverrides = {0.01f, 0.02f, 0.5f, 0.25f, 0.125f};
    WrapperRig rig(InnerKind::Dense, options);
    ConstantVelocityFilter& filter = rig.factory.filter();
    EXPECT_DOUBLE_EQ(filter.tuning[0], 0.5);
    EXPECT_DOUBLE_EQ(filter.tuning[1], 0.25);
    EXPECT_DOUBLE_EQ(filter.tuning[2], 0.125);
    rig.trackFrames(11);
    EXPECT_NEAR(filter.measurements[10].rotationVariance[0], 0.01f * 0.01f, 1e-10);
    EXPECT_NEAR(filter.measurements[10].translationVariance[0], 0.02f * 0.02f, 1e-10);
    // A reset rebuilds the filter with the same tuning.
    rig.wrapper->reset();
    ASSERT_EQ(rig.factory.filters.size(), 2u);
    EXPECT_DOUBLE_EQ(rig.factory.filter().tuning[2], 0.125);
}

TEST(WrapperFilter, FilterIsBuiltWithItsInitialState)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    const bv::VisualInertialFilterSettings& s = rig.factory.filter().settings;
    EXPECT_EQ(s.mode, 1);
    EXPECT_DOUBLE_EQ(s.attitudeSigma[1], 0.4363323129985824);
    EXPECT_DOUBLE_EQ(s.gravity[1], 9.81);
    EXPECT_DOUBLE_EQ(s.accelNoise[2], 0.01962);
    EXPECT_FLOAT_EQ(static_cast<float>(s.cameraToImu.r(0, 1)), -1.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(s.cameraToImu.r(2, 2)), -1.0f);
    EXPECT_TRUE(std::isnan(s.lastValue));
}

// The measurement noise scale falls from impactNoiseScale back to noiseScale over the decay time.
TEST(WrapperFilter, ImpactNoiseDecaysToTheNominalScale)
{
    TrackerWrapperOptions options = filterOptions();
    options.noiseScale = 1.0f;
    options.impactNoiseScale = 5.0f;
    options.impactDecaySeconds = 1.0f;
    options.impactThreshold = 3.0f;
    WrapperRig rig(InnerKind::Dense, options);
    rig.trackFrames(10); // past the warm-up inflation
    const double impact = frameAt(10);
    rig.wrapper->handleAccelerometerEvent(
        kvtest::ImuFixture::accelerometerEvent(kvtest::ImuFixture::imuValues(impact, 0.0, 3.5, 0.0)));
    EXPECT_DOUBLE_EQ(rig.wrapper->lastImpactTime(), impact);
    struct Step {
        double since;
        double scale;
    };
    const Step steps[] = {{0.0, 5.0}, {0.25, 4.0}, {0.5, 3.0}, {0.75, 2.0}, {1.0, 1.0}, {1.5, 1.0}};
    for (const Step& step : steps) {
        rig.track(impact + step.since);
        const auto& m = rig.factory.filter().measurements.back();
        EXPECT_NEAR(std::sqrt(m.rotationVariance[0]), kRotationSigma * step.scale, 1e-7)
            << step.since << " s after the impact";
        EXPECT_NEAR(std::sqrt(m.translationVariance[0]), kTranslationSigma * step.scale, 1e-7)
            << step.since << " s after the impact";
    }
    // Below the threshold: no impact.
    rig.wrapper->handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(
        kvtest::ImuFixture::imuValues(impact + 2.0, 0.0, 2.5, 0.0)));
    EXPECT_DOUBLE_EQ(rig.wrapper->lastImpactTime(), impact);
}

// Each wrapper applies the sparse tracker's bias estimate to its own filter once per estimate.
TEST(WrapperFilter, SparseBiasEstimatesAreAppliedPerWrapper)
{
    auto prepare = [](WrapperRig& r) {
        r.sparse->estimateVector[0] = 0.1;
        r.sparse->estimateVector[1] = 9.8;
        r.sparse->estimateVector[2] = 0.0;
        r.sparse->estimateTime = 50.0;
        r.sparse->estimateBiases[0] = 0.003;
    };
    WrapperRig first(InnerKind::Sparse, filterOptions(), kvtest::ReplayScript(), kvtest::movingFixture(),
              prepare);
    WrapperRig second(InnerKind::Sparse, filterOptions(), kvtest::ReplayScript(), kvtest::movingFixture(),
               prepare);
    for (WrapperRig* rig : {&first, &second}) {
        rig->trackFrames(3);
        ConstantVelocityFilter& filter = rig->factory.filter();
        // The first measurement takes the estimate's vector as the initial value, the second its
        // biases; the third sees no newer estimate.
        ASSERT_EQ(filter.initialValues.size(), 1u);
        EXPECT_DOUBLE_EQ(filter.initialValues[0][1], 9.8);
        ASSERT_EQ(filter.biasesSet.size(), 1u);
        EXPECT_DOUBLE_EQ(filter.biasesSet[0][0], 0.003);
        EXPECT_DOUBLE_EQ(rig->wrapper->lastAppliedBiasTime(), 50.0);
        EXPECT_EQ(rig->sparse->biasHandBackTimes.size(), 3u);
    }
    first.sparse->estimateTime = 51.0;
    first.track(frameAt(3));
    EXPECT_EQ(first.factory.filter().biasesSet.size(), 2u);
    EXPECT_EQ(second.factory.filter().biasesSet.size(), 1u);
}

TEST(WrapperFilter, OnlineExtrinsicsAreHandedToTheSparseTracker)
{
    WrapperRig rig(InnerKind::Sparse, filterOptions());
    rig.factory.filter().setCameraToImu(Pose3d::identity(), true);
    rig.trackFrames(2);
    EXPECT_EQ(rig.sparse->cameraToImuHandBacks, 2);
}

TEST(WrapperFilter, TrackingReportCarriesTheFilterState)
{
    FakeFactory* factory = nullptr;
    WrapperRig rig(InnerKind::Dense, filterOptions());
    factory = &rig.factory;
    bv::TrackerPoseState& s = factory->filter().scriptedState;
    for (int i = 0; i < 3; ++i) {
        s.gyroBias[i] = 1 + i;
        s.accelBias[i] = 4 + i;
        s.linearVelocity[i] = 7 + i;
        s.gyroBiasCovariance[i * 4] = 0.01 * (i + 1) * (i + 1);
        s.accelBiasCovariance[i * 4] = 0.01 * (i + 4) * (i + 4);
    }
    const bv::TrackingReport report = rig.wrapper->trackingReport();
    const double expected[18] = {1, 2, 3, 4, 5, 6, NAN, NAN, NAN, 7, 8, 9, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    for (int i = 0; i < 18; ++i) {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(report.valuesB[i])) << i;
        else
            EXPECT_NEAR(report.valuesB[i], expected[i], 1e-12) << i;
    }
    for (int i = 18; i < 22; ++i)
        EXPECT_TRUE(std::isnan(report.valuesB[i])) << i;

    // Without a filter the triples are NaN.
    TrackerWrapperOptions none;
    none.usePostTrackingFilter = false;
    WrapperRig plain(InnerKind::Dense, none);
    EXPECT_TRUE(plain.factory.filters.empty());
    const bv::TrackingReport empty = plain.wrapper->trackingReport();
    EXPECT_TRUE(std::isnan(empty.valuesB[0]));
    float gravity[3];
    EXPECT_FALSE(plain.wrapper->estimatedGravity(gravity));
}

TEST(WrapperFilter, QueriesWaitForTheWarmUp)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    bv::ReferencedPose state;
    for (int i = 0; i < 20; ++i) {
        rig.track(frameAt(i));
        const bool answered = rig.wrapper->stateAtTime(state, frameAt(i), false, nullptr);
        EXPECT_EQ(answered, i + 1 >= 15) << "after measurement " << i + 1;
    }
    // From the filter: its pose with the wrapper's frame id.
    expectPosesEqual(state.pose, rig.factory.filter().predictionAt(frameAt(19)), "query");
    EXPECT_EQ(state.frameId, 0);
}

// A query the filter answers carries the filter's predicted motion; one it does not answer, none.
TEST(WrapperFilter, FilterQueriesCarryThePredictedMotion)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    for (int i = 0; i < 20; ++i)
        rig.track(frameAt(i));
    const bv::QueryMotion motion = {{{0.1, 0.2, 0.3}, {1, 2, 3}, {-0.5, 0, 0.5}, {4, 5, 6}}};
    rig.factory.filter().motion = motion;
    bv::StateQueryAnswer answer;
    ASSERT_TRUE(rig.wrapper->stateForQuery(bv::StateQuery{frameAt(19), false, NAN}, answer));
    EXPECT_EQ(answer.motion, motion);

    rig.factory.filter().failPrediction = true;
    bv::StateQueryAnswer fromHistory;
    rig.wrapper->stateForQuery(bv::StateQuery{frameAt(19), false, NAN}, fromHistory);
    for (const auto& vector : fromHistory.motion)
        for (double value : vector)
            EXPECT_TRUE(std::isnan(value));
}

} // namespace
