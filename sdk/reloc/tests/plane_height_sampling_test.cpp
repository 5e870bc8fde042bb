// The sampled-patch plane-height mode: its rules as one table of cases, on the room's floor and
// on hand-made cost curves and histograms.

#include "reloc/planes/PlaneHeightMatcher.h"
#include "reloc/planes/SamplingHeightMatcher.h"

#include "PlaneHeightRoom.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace bv::planes;

// A pose of the room's camera turned about the world's vertical axis by degrees.
Pose3f turned(const Pose3f& pose, float degrees)
{
    const Eigen::Matrix3f turn = Eigen::AngleAxisf(degrees * float(M_PI) / 180.0f, Eigen::Vector3f::UnitY()).toRotationMatrix();
    Pose3f out = pose;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i)
            out.r(i, c) = turn(i, 0) * pose.r(0, c) + turn(i, 1) * pose.r(1, c) + turn(i, 2) * pose.r(2, c);
    return out;
}

size_t observationsOf(const PatchReference& reference, int64_t frameKey)
{
    size_t n = 0;
    for (const PatchSample& s : reference.samples)
        for (const HeightBin& bin : s.profile->bins)
            for (const auto& entry : bin.observations)
                n += entry.second.frameKey == frameKey ? 1 : 0;
    return n;
}

PlaneHeightMatcher::Config samplingConfig()
{
    PlaneHeightMatcher::Config config;
    config.mode = PlaneHeightMatcher::ReferenceSampling;
    return config;
}

int64_t keyOf(double seconds)
{
    return int64_t(seconds * 1000.0);
}

} // namespace

TEST(PlaneHeightSampling, ReferencesAndMatching)
{
    const scenemath::AnalyticScene scene = scenemath::texturedBoxRoomWithSphere();
    const Pose3f start = planetest::framePose(0);
    struct Case {
        float metres, degrees;
        bool newReference;
    };
    // (A turn alone has no baseline: each case moves a little so that the old reference matches.)
    const Case cases[] = {{0.05f, 10.0f, false}, {0.11f, 0.0f, true}, {0.05f, 16.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.metres << " m, " << c.degrees << " degrees");
        PlaneHeightMatcher front(samplingConfig());
        planetest::RecordingSink sink;
        front.setPlaneSink(&sink);
        front.processFrame(planetest::plainRoomFrames()[0], start, CameraImage());
        const SamplingHeightMatcher& m = *front.referenceSampling();
        // The first frame: the anchored histogram, one reference, nothing matched or reported.
        ASSERT_EQ(m.histogram()->bins.size(), 200u);
        EXPECT_FLOAT_EQ(m.histogram()->lowest, -2.0f);
        ASSERT_EQ(m.references().size(), 1u);
        EXPECT_EQ(m.references().begin()->second->samples.size(), 25u);
        EXPECT_EQ(observationsOf(*m.references().begin()->second, keyOf(planetest::frameTime(0))), 0u);

        Pose3f pose = turned(start, c.degrees);
        pose.m[9] += c.metres;
        const double t = planetest::frameTime(1);
        front.processFrame(planetest::renderView(scene, pose, t), pose, CameraImage());
        ASSERT_EQ(m.references().size(), c.newReference ? 2u : 1u);
        const PatchReference& first = *m.references().begin()->second;
        EXPECT_GT(observationsOf(first, keyOf(t)), 0u); // the older reference is matched
        if (c.newReference) {
            EXPECT_EQ(observationsOf(*std::prev(m.references().end())->second, keyOf(t)), 0u);
        }
        EXPECT_TRUE(sink.added.empty());
    }
}

TEST(PlaneHeightSampling, Rules)
{
    // Sample placement: the fixed 16 about the centre (320.5, 240.5), 25 gradient points, 24 none.
    for (int32_t sampling : {0, 1})
        for (int32_t count : {16, 24, 25}) {
            PlaneHeightMatcher::Config config = samplingConfig();
            config.samplingMode = sampling;
            config.samplePointCount = count;
            SamplingHeightMatcher m(config);
            m.processFrame(planetest::plainRoomFrames()[0], planetest::framePose(0), CameraImage());
            const auto& samples = m.references().begin()->second->samples;
            const size_t expected = sampling == 0 ? (count == 24 ? 0u : size_t(count)) : (count == 25 ? 25u : 0u);
            EXPECT_EQ(samples.size(), expected) << "sampling " << sampling << ", count " << count;
            if (sampling == 0 && count == 16) {
                const float columns[4] = {-90, -30, 30, 90}, rows[4] = {-60, -20, 20, 60};
                for (size_t k = 0; k < 16; ++k) {
                    EXPECT_EQ(samples[k].position[0], 320.5f + columns[k % 4]) << k;
                    EXPECT_EQ(samples[k].position[1], 240.5f + rows[k / 4]) << k;
                }
            }
        }

    // Cost curves: a minimum among the first or last three points is never a candidate.
    const ReferencePatchSweep differences([] {
        PlaneHeightMatcher::Config c = samplingConfig();
        c.costFunction = 0;
        return c;
    }());
    const ReferencePatchSweep cosine(samplingConfig());
    const float lowest = -10, highest = 10;
    EXPECT_TRUE(differences.candidateMinima(planetest::costCurve({30, 30, 2, 30, 30, 30, 30, 30, 30}), lowest, highest).empty());
    EXPECT_TRUE(differences.candidateMinima(planetest::costCurve({30, 30, 30, 30, 30, 30, 2, 30, 30}), lowest, highest).empty());
    EXPECT_EQ(differences.candidateMinima(planetest::costCurve({30, 30, 30, 2, 30, 30, 30, 30, 30}), lowest, highest).size(), 1u);
    // Cosine costs: next to a minimum of 0.004 one of 0.005 passes; differences: next to 10, 20
    // does not.
    const auto twoCosine = cosine.candidateMinima(
        planetest::costCurve({.05f, .05f, .05f, .004f, .05f, .05f, .05f, .005f, .05f, .05f, .05f}), lowest, highest);
    ASSERT_EQ(twoCosine.size(), 2u);
    EXPECT_FLOAT_EQ(twoCosine[0].cost, 0.004f);
    EXPECT_FLOAT_EQ(twoCosine[1].cost, 0.005f);
    const auto oneDifference =
        differences.candidateMinima(planetest::costCurve({90, 90, 90, 10, 90, 90, 90, 20, 90, 90, 90}), lowest, highest);
    ASSERT_EQ(oneDifference.size(), 1u);
    EXPECT_FLOAT_EQ(oneDifference[0].cost, 10.0f);
    // NaN costs in a wall do not stop a minimum; equal costs count once.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(differences.candidateMinima(planetest::costCurve({30, 30, nan, 2, 30, 30, 30, 30, 30}), lowest, highest).size(), 1u);
    EXPECT_EQ(differences.candidateMinima(planetest::costCurve({90, 90, 90, 10, 90, 90, 90, 10, 90, 90, 90}), lowest, highest).size(),
              1u);
}

TEST(PlaneHeightSampling, ObservationsAndPlanes)
{
    PlaneHeightMatcher::Config config = samplingConfig();
    config.minPeakWeight = 1.0f;
    SamplingHeightMatcher m(config);
    planetest::RecordingSink sink;
    m.setPlaneSink(&sink);
    m.processFrame(planetest::plainRoomFrames()[0], planetest::framePose(0), CameraImage());
    PatchReference& reference = *m.mutableReferences().begin()->second;
    const FrameData later(planetest::plainRoomFrames()[5], planetest::framePose(5));
    const FrameData latest(planetest::plainRoomFrames()[6], planetest::framePose(6));

    // The same observation offered twice changes the profile once; a later frame's is new.
    m.addCandidateHeight(reference, 0, later, 1.2f, {1.2f, 1e-3f});
    const HeightBin& bin = reference.samples[0].profile->bins[160];
    ASSERT_EQ(bin.observations.size(), 1u);
    EXPECT_FLOAT_EQ(bin.mean, 1.2f);
    m.addCandidateHeight(reference, 0, later, 1.2f, {1.3f, 1e-4f});
    EXPECT_EQ(bin.observations.size(), 1u);
    EXPECT_FLOAT_EQ(bin.mean, 1.2f);
    // A confident estimate: the sample converges into the global histogram at its fused height.
    EXPECT_TRUE(m.addCandidateHeight(reference, 0, latest, 1.2f, {1.21f, 1e-4f}));
    EXPECT_EQ(bin.observations.size(), 2u);
    EXPECT_NEAR(bin.mean, (1e-3f * 1.21f + 1e-4f * 1.2f) / 1.1e-3f, 1e-6f);
    EXPECT_EQ(m.histogram()->bins[size_t(m.histogram()->binOf(bin.mean))].size(), 1u);

    // Plane commits: a new plane, then one 1.9 cm from it (none), then one 2.0 cm from it.
    const auto commitAt = [&](float height, int32_t sample) {
        EXPECT_TRUE(m.insertConvergedSample({reference.key, sample, 0.0f, 0.0f, height, 1e-4f}));
        m.commitPlanes({m.histogram()->binOf(height)});
    };
    commitAt(0.25f, 10);
    ASSERT_EQ(sink.added.size(), 1u);
    EXPECT_EQ(sink.added[0].id, 0u);
    EXPECT_EQ(sink.added[0].plane, (std::array<double, 4>{0.0, -1.0, 0.0, double(0.25f)}));
    EXPECT_TRUE(std::isnan(sink.added[0].extent1));
    EXPECT_TRUE(sink.added[0].footprints.empty());
    // The plane's frame sits at the mean point with its z axis along world +y.
    EXPECT_NEAR(sink.added[0].pose.m[10], 0.25f, 1e-6f);
    EXPECT_NEAR(sink.added[0].pose.r(1, 2), 1.0f, 1e-6f);
    commitAt(0.231f, 11);
    EXPECT_EQ(sink.added.size(), 1u);
    commitAt(0.27f, 12);
    ASSERT_EQ(sink.added.size(), 2u);
    EXPECT_EQ(sink.added[1].id, 1u);
    ASSERT_EQ(m.planes().size(), 2u);
    // A plane's bin keeps only the samples within 2 cm of it, and they leave every other bin.
    const int32_t planeBin = m.histogram()->binOf(0.27f);
    for (const auto& [key, entry] : m.histogram()->bins[size_t(planeBin)])
        EXPECT_LE(std::fabs(entry.height - 0.27f), 0.02f + 1e-6f);
    for (size_t b = 0; b < m.histogram()->bins.size(); ++b)
        if (b != size_t(planeBin)) {
            for (const auto& [key, entry] : m.histogram()->bins[b])
                EXPECT_NE(key.sample, 12) << b;
        }
}

TEST(PlaneHeightSampling, MirrorPeaksEndAtTheFirst)
{
    // Two equal groups of tight samples, far apart: the bins tie at every width and the first wins.
    PlaneHeightMatcher::Config config = samplingConfig();
    config.minPeakWeight = 1.0f;
    SamplingHeightMatcher m(config);
    m.processFrame(planetest::plainRoomFrames()[0], planetest::framePose(0), CameraImage());
    PatchReference& reference = *m.mutableReferences().begin()->second;
    const EntryHistogram& h = *m.histogram();
    for (int32_t j : {60, 140})
        for (int32_t k = 0; k < 5; ++k) {
            const int32_t i = (j == 60 ? 0 : 10) + k;
            const float centre = h.lowest + (float(j) + 0.5f) * h.binWidth;
            reference.samples[size_t(i)].profile->bins[size_t(j)].offer({reference.key, 1, i, centre, 1e-6f});
            ASSERT_TRUE(m.insertConvergedSample({reference.key, i, 0.0f, 0.0f, centre, 1e-6f}));
        }
    EXPECT_EQ(m.selectPlaneBins(), std::vector<int32_t>{60});
}
