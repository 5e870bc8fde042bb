// The patch aligner's iterations and scores on a smooth synthetic image: convergence in place,
// the stall after more than four failures, the image border, the refused iteration limit and
// the four score kinds.

#include "slam/records/PatchAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace patch_scores_test {

using bv::slam::PatchAlignerSettings;
using bv::slam::PatchAlignmentResult;
using bv::slam::PatchCandidate;
using bv::slam::PatchLevelRecord;

constexpr int32_t kSide = 48;
constexpr int32_t kHalf = 3;
constexpr float kCentre = 24.5f; // a pixel centre

// A smooth texture: 128 + 50 sin(x / 3) cos(y / 4).
CameraImage textureImage()
{
    CameraImage image;
    image.allocate8bit(kSide, kSide);
    for (int32_t y = 0; y < kSide; ++y)
        for (int32_t x = 0; x < kSide; ++x)
            image.pixels.data()[y * image.stride + x] =
                uint8_t(std::lround(128.0 + 50.0 * std::sin(x / 3.0) * std::cos(y / 4.0)));
    return image;
}

// The reference patch at the centre, and a level record that places it where it was cut.
struct PatchSetup {
    CameraImage image = textureImage();
    PatchCandidate candidate;
    PatchLevelRecord level;

    PatchSetup()
    {
        candidate.keypoint.x = kCentre;
        candidate.keypoint.y = kCentre;
        EXPECT_TRUE(bv::slam::cutReferencePatch(candidate, image, kHalf));
        level.livePosition = {kCentre, kCentre};
        level.warpedOffsets = bv::slam::makePatchTemplate(kHalf);
    }

    // The live samples (I - offset) × gain at a shift.
    std::vector<double> liveSamples(double dx, double dy, double offset = 0.0,
                                    double gain = 1.0) const
    {
        std::vector<double> s;
        for (const bv::slam::PatchOffset& o : level.warpedOffsets)
            s.push_back((bv::slam::sampleBilinear(image, kCentre + o.first + dx - 0.5,
                                                  kCentre + o.second + dy - 0.5) -
                         offset) *
                        gain);
        return s;
    }
};

PatchAlignmentResult startingAt(double x, double y)
{
    PatchAlignmentResult r;
    r.reset(x, y);
    return r;
}

TEST(PatchAlignmentIterations, InPlaceConvergesAtIterationZero)
{
    PatchSetup p;
    p.level.gain = std::numeric_limits<double>::quiet_NaN(); // counts as 1
    const double nan = std::numeric_limits<double>::quiet_NaN();
    PatchAlignmentResult r = startingAt(nan, nan);             // a NaN shift starts at 0
    ASSERT_TRUE(bv::slam::alignPatchTranslation(r, p.candidate, p.level, p.image,
                                                PatchAlignerSettings{}));
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.status, bv::slam::kPatchAlignmentConverged);
    EXPECT_NEAR(r.offsetX, 0.0, 1e-9);
    EXPECT_NEAR(r.offsetY, 0.0, 1e-9);
    EXPECT_NEAR(r.error, 0.0, 1e-9);

    // Started 0.7 px off, it walks back.
    PatchAlignmentResult off = startingAt(0.7, -0.4);
    ASSERT_TRUE(bv::slam::alignPatchTranslation(off, p.candidate, p.level, p.image,
                                                PatchAlignerSettings{}));
    EXPECT_TRUE(off.converged);
    EXPECT_GT(off.iterations, 0);
    EXPECT_NEAR(off.offsetX, 0.0, 0.05);
    EXPECT_NEAR(off.offsetY, 0.0, 0.05);
}

TEST(PatchAlignmentIterations, FailuresInARowStallAndScoreTheBestShift)
{
    // Gradients of the wrong sign send every step uphill; thresholds of 0 never converge.
    PatchSetup p;
    for (auto& g : p.candidate.gradients)
        g = {-g.first, -g.second};
    PatchAlignerSettings settings;
    settings.thresholdX = 0.0;
    settings.thresholdY = 0.0;
    settings.maxIterations = 100;
    PatchAlignmentResult r = startingAt(0.8, 0.3);
    ASSERT_TRUE(bv::slam::alignPatchTranslation(r, p.candidate, p.level, p.image, settings));
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.status, bv::slam::kPatchAlignmentStalled);
    // The first iteration improves (from nothing), four failures count, the fifth ends the loop.
    EXPECT_EQ(r.iterations, 5);
    EXPECT_DOUBLE_EQ(r.offsetX, 0.8);
    EXPECT_DOUBLE_EQ(r.offsetY, 0.3);
    // Kind 0: the mean squared residual at the best shift, not at the last one tried.
    const std::vector<double> s = p.liveSamples(0.8, 0.3);
    double sum = 0.0;
    for (size_t i = 0; i < s.size(); ++i)
        sum += (s[i] - p.candidate.samples[i]) * (s[i] - p.candidate.samples[i]);
    EXPECT_NEAR(r.error, sum / double(s.size()), 1e-3); // positions rounded to float
    EXPECT_GT(r.error, 1.0);
}

TEST(PatchAlignmentIterations, SamplesOutsideTheImageAndNoIterationsFail)
{
    struct Case {
        const char* name;
        float x; // where the first sample lands
        int32_t maxIterations;
        bool aligned;
        int32_t status;
    };
    const Case cases[] = {
        {"first sample at x = 0.49", 0.49f, 10, false, bv::slam::kPatchAlignmentLeftImage},
        {"first sample at x = 0.5", 0.5f, 10, true, bv::slam::kPatchAlignmentNotRun},
        {"no iterations allowed", 10.0f, 0, false, bv::slam::kPatchAlignmentBadInput},
        {"a negative limit", 10.0f, -3, false, bv::slam::kPatchAlignmentBadInput},
    };
    for (const Case& c : cases) {
        PatchSetup p;
        p.level.livePosition.first = c.x + float(kHalf); // the first offset is (-h, -h)
        PatchAlignerSettings settings;
        settings.maxIterations = c.maxIterations;
        settings.thresholdX = 1e9; // stop after the first step: only the start is sampled
        settings.thresholdY = 1e9;
        PatchAlignmentResult r = startingAt(0.0, 0.0);
        r.iterations = 42;
        r.error = 7.0;
        EXPECT_EQ(bv::slam::alignPatchTranslation(r, p.candidate, p.level, p.image, settings),
                  c.aligned)
            << c.name;
        if (!c.aligned) {
            EXPECT_EQ(r.status, c.status) << c.name;
            EXPECT_EQ(r.iterations, 42) << c.name; // nothing of the result written
            EXPECT_EQ(r.error, 7.0) << c.name;
            EXPECT_FALSE(r.converged) << c.name;
        }
    }
}

TEST(PatchAlignmentScores, KindsAtTheBestShift)
{
    PatchSetup p;
    const std::vector<double>& t = p.candidate.samples;
    const double n = double(t.size());
    // Kind 1 from its definition: Σ s·t over (σs·σt·n + 0.001), raw values.
    const auto spread = [](const std::vector<double>& v) {
        double mean = 0.0, sum = 0.0;
        for (double x : v)
            mean += x;
        mean /= double(v.size());
        for (double x : v)
            sum += (x - mean) * (x - mean);
        return std::sqrt(sum / double(v.size()));
    };
    double cross = 0.0;
    for (double x : t)
        cross += x * x;
    const double correlation = cross / (spread(t) * spread(t) * n + 0.001);

    struct Case {
        int32_t kind;
        double expected;
    };
    for (const Case& c : {Case{0, 0.0}, Case{1, correlation}, Case{2, 0.0}, Case{3, 0.0}}) {
        PatchSetup q;
        q.level.errorMeasure = c.kind;
        PatchAlignmentResult r = startingAt(0.0, 0.0);
        ASSERT_TRUE(bv::slam::alignPatchTranslation(r, q.candidate, q.level, q.image,
                                                    PatchAlignerSettings{}));
        EXPECT_NEAR(r.error, c.expected, 1e-6 * std::max(1.0, c.expected)) << c.kind;
    }
    PatchSetup q;
    q.level.errorMeasure = 9; // an unknown kind leaves the score
    PatchAlignmentResult r = startingAt(0.0, 0.0);
    r.error = 5.0;
    ASSERT_TRUE(bv::slam::alignPatchTranslation(r, q.candidate, q.level, q.image,
                                                PatchAlignerSettings{}));
    EXPECT_EQ(r.error, 5.0);
}

TEST(PatchAlignmentScores, ZnccIgnoresGainAndOffsetAndMadDoesNot)
{
    PatchSetup p;
    const std::vector<double>& t = p.candidate.samples;
    struct Case {
        const char* name;
        double offset, gain;
        double zncc, mad;
    };
    const Case cases[] = {
        {"same patch", 0.0, 1.0, 0.0, 0.0},
        {"gain 2 and offset 10", 10.0, 2.0, 0.0, -1.0},
        {"offset 10 alone", 10.0, 1.0, 0.0, 10.0},
        {"inverted", 0.0, -1.0, 1.0, -1.0},
    };
    for (const Case& c : cases) {
        const double zncc =
            bv::slam::patchZnccCost(t, p.level, 0.0, 0.0, p.image, c.offset, c.gain);
        EXPECT_NEAR(zncc, c.zncc, 1e-4) << c.name;
        const double mad = bv::slam::patchMeanAbsoluteDifference(t, p.level, 0.0, 0.0, p.image,
                                                                 c.offset, c.gain);
        if (c.mad >= 0.0)
            EXPECT_NEAR(mad, c.mad, 1e-9) << c.name;
        else
            EXPECT_GT(mad, 10.0) << c.name;
    }
    // A score whose samples would leave the image reads nothing outside it.
    EXPECT_TRUE(std::isnan(bv::slam::patchZnccCost(t, p.level, -30.0, 0.0, p.image, 0.0, 1.0)));
    EXPECT_TRUE(std::isnan(
        bv::slam::patchMeanAbsoluteDifference(t, p.level, 0.0, 40.0, p.image, 0.0, 1.0)));
}

} // namespace patch_scores_test
