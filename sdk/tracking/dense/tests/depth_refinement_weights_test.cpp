/*
 * Runs DepthRefinement::weightTerms on hand-made terms whose H is a multiple of the identity, so
 * the factor applied to a term can be read off H(0, 0). One test uses the last iteration of the
 * finest level, where the stored frame weight is updated; the other first checks the model term in
 * an earlier iteration, then the logged weight. The logger is a shared instance, so its sink and
 * verbosity are put back afterwards.
 */
#include "base/visual/VisualLogger.h"
#include "tracking/dense/refinement/DepthRefinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

struct RecordingSink : bv::VisualLogSink {
    std::vector<std::string> lines;
    void logValue(const std::string& value, const std::string& key, const std::string& window) override
    {
        // Window, key and value are joined into one string so that a single comparison checks all
        // three.
        lines.push_back(window + "|" + key + "|" + value);
    }
};

// A term whose H is the identity times `scale` (largest eigenvalue = scale).
PhotometricTermResult photometricTerm(double scale)
{
    PhotometricTermResult term;
    term.computed = term.wellConditioned = 1;
    for (int i = 0; i < 6; ++i) {
        term.H[i * 6 + i] = scale;
        term.b[i] = 1.0;
    }
    term.largestEigenvalue = scale;
    return term;
}

DepthTermResult depthTerm(int32_t qualityClass, bool wellConditioned)
{
    DepthTermResult term;
    term.computed = 1;
    term.wellConditioned = uint8_t(wellConditioned);
    term.qualityClass = qualityClass;
    // NaN exposes a wrong use: a scale taken from it would make H NaN, and EXPECT_NEAR fails on
    // NaN.
    term.largestEigenvalue = wellConditioned ? 8.0 : NAN;
    return term;
}

} // namespace

TEST(DepthRefinementWeightsTest, FrameWeightTargetsSmoothingAndScale)
{
    DepthRefinementConfig config;
    struct Case {
        const char* name;
        int32_t qualityClass;
        bool depthWellConditioned;
        int32_t countdown;
        // NaN stands for no weight yet: the target is then taken whole instead of being blended as
        // 0.9 × old + 0.1 × target.
        float weightBefore;
        float expectedWeight;
        double expectedFrameH; // frame H(0, 0) after scaling; H starts at 2, depth λ = 8
    } cases[] = {
        {"class 2, first weight", 2, true, 0, NAN, 1.0f, 2.0 * 1.0 * 4.0},
        {"class 1 smoothed", 1, true, 0, 1.0f, 0.9f + 0.1f * 2.0f, 2.0 * 1.1 * 4.0},
        {"class 2 anchoring", 2, true, 10, NAN, 0.01f, 2.0 * 0.01 * 4.0},
        {"class 1 anchoring", 1, true, 10, NAN, 0.1f, 2.0 * 0.1 * 4.0},
        {"class 0: weight 1, frame term unscaled", 0, true, 0, NAN, 1.0f, 2.0},
        {"depth not well conditioned", 2, false, 0, NAN, 1.0f, 2.0},
    };
    PhotometricLevelRequest last;
    last.lastIteration = last.finestLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthRefinementState state;
        state.config = &config;
        state.anchorCountdown = c.countdown;
        state.frameWeight = c.weightBefore;
        PhotometricTermResult frame = photometricTerm(2.0), model;
        const DepthTermResult depth = depthTerm(c.qualityClass, c.depthWellConditioned);
        DepthRefinement::weightTerms(state, RefinementInputs(), frame, depth, model, last);
        EXPECT_FLOAT_EQ(state.frameWeight, c.expectedWeight);
        // Class 1 smoothed: the eigenvalues give 8 / 2 = 4 and the weight is 1.1, so H(0, 0) goes
        // from 2 to 8.8.
        EXPECT_NEAR(frame.H[0], c.expectedFrameH, 1e-5 * c.expectedFrameH);
    }
}

TEST(DepthRefinementWeightsTest, ModelTermScaleAndWeightLog)
{
    DepthRefinementConfig config;
    RecordingSink sink;
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    logger.setSink(&sink);
    const int verbosity = logger.verbosity();
    PhotometricLevelRequest request; // not the last iteration: the weight is not touched
    for (int level : {1, 2}) {
        logger.setVerbosity(level);
        DepthRefinementState state;
        state.config = &config;
        state.anchorCountdown = 40; // half of anchorFrames
        state.frameWeight = 0.5f;
        PhotometricTermResult frame = photometricTerm(2.0), model = photometricTerm(4.0);
        DepthRefinement::weightTerms(state, RefinementInputs(), frame, depthTerm(2, true), model,
                                     request);
        // s = 8 / 4, w1 = (1 - 0.5) + 0.001 × 0.5.
        EXPECT_NEAR(model.H[0], 4.0 * 2.0 * 0.5005, 1e-6); // w1 is a float
        EXPECT_EQ(state.frameWeight, 0.5f);
        PhotometricLevelRequest last;
        last.lastIteration = last.finestLevel = 1;
        // Terms are scaled in place, so the second call needs a fresh frame term.
        frame = photometricTerm(2.0);
        model = PhotometricTermResult();
        DepthRefinement::weightTerms(state, RefinementInputs(), frame, depthTerm(2, true), model, last);
    }
    // Must come before the ASSERT, which returns on failure and would leave the logger pointing to
    // a sink that no longer exists.
    logger.setSink(nullptr);
    logger.setVerbosity(verbosity);
    // Only at verbosity 2: 0.9 × 0.5 + 0.1 × 0.01.
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "Tracker|TrackerWeights| F2FWeight=0.4510");
}
