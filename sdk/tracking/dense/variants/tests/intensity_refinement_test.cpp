// The live intensity tracker's refinement on room frames: the frame and model terms with the
// live depth blanked, the anchoring window's reaction to the model match, the term weighting and
// the failure path.

#include "IntensityTrackerFixtures.h"

#include "tracking/dense/variants/intensity/IntensityRefinement.h"

#include <gtest/gtest.h>

namespace intensitytest {

namespace {

constexpr int32_t kLiveFrame = 5; // 2 degrees along the orbit from the reference
constexpr double kMaxPositionError = 0.005; // metres

// Holds two room frames 2 degrees apart and a state as it stands right after an applied pose: a
// full anchoring window and the anchored weight of a good model. The frame and model references
// share one pose, so a single motion aligns both with the live frame.
struct RefinementCase {
    TrackerFrame reference;
    TrackerFrame live;
    bv::LiveIntensityTrackerConfig config;
    bv::IntensityRefinementState state;

    RefinementCase()
    {
        trackertest::makeFrame(reference, trackertest::orbitPose(0, kOrbitStepDegrees), kStartTime);
        trackertest::makeFrame(live, trackertest::orbitPose(kLiveFrame, kOrbitStepDegrees),
                               kStartTime + kLiveFrame * kFrameInterval);
        // The reset comes first so that it cannot undo the fields set below. It also hands over
        // the configuration, which the refinement calls do not take as an argument.
        state.reset(&config);
        state.framePose = reference.truth;
        state.modelPose = reference.truth;
        state.liveDepthUsable = 0;
        state.anchorCountdown = config.anchorWindow;
        state.f2fWeight = config.f2fWeightModelGoodAnchored;
    }

    // Refines from the reference pose; the tracked pose in tracked.
    bv::IntensityRefinementResult run(bv::TrackingKeyframe& frameKeyframe, bv::TrackingKeyframe& modelKeyframe,
                                      const bv::TrackingKeyframe& liveKeyframe, Pose3f& tracked)
    {
        const Pose3f T0 = Pose3f::identity();
        const bv::IntensityRefinementResult result =
            bv::IntensityRefinement::refine(state, frameKeyframe, modelKeyframe, liveKeyframe, T0);
        // T takes points from the reference camera to the live one, so the live pose is the
        // reference pose times its inverse. An unchanged identity estimate gives back the
        // reference pose, which the failure case relies on.
        tracked = reference.truth * result.T.inversed();
        return result;
    }
};

// H is a 6 × 6 matrix in one run of 36 values, so the diagonal entry (i, i) lies at 6i + i = 7i:
// 0, 7, 14 up to 35. Such a matrix has value as its largest eigenvalue, which the weighting tests
// set by hand to match.
void setDiagonal(double H[36], double value)
{
    std::fill(H, H + 36, 0.0);
    for (int32_t i = 0; i < 6; ++i)
        H[i * 7] = value;
}

} // namespace

TEST(IntensityRefinement, BlankedLiveDepthAlignsByTheFrameAndModelTermsAndAnchorsOnTheModelClass)
{
    RefinementCase c;
    auto frameKeyframe = roomKeyframe(c.reference, true, false);
    auto modelKeyframe = roomKeyframe(c.reference, true, true);
    auto live = liveKeyframe(c.live);
    Pose3f tracked;
    const bv::IntensityRefinementResult result = c.run(*frameKeyframe, *modelKeyframe, *live, tracked);
    ASSERT_TRUE(result.success);
    EXPECT_LT(trackertest::positionError(tracked, c.live.truth), kMaxPositionError);
    EXPECT_FALSE(result.depthTerm.computed) << "no depth term without usable live depth";
    EXPECT_TRUE(result.modelTerm.computed);
    EXPECT_EQ(result.modelTerm.coverageClass, 2);
    EXPECT_FALSE(c.state.modelWeak);
    // The window is consumed by 4 for a converged frame, 1 otherwise.
    EXPECT_EQ(c.state.anchorCountdown, c.config.anchorWindow - (result.converged ? 4 : 1));
    // NaN stands for a weight not set yet, and would spread through the frame term if the
    // refinement left one behind.
    EXPECT_FALSE(std::isnan(c.state.f2fWeight));
}

// Class 2 is a good match, 1 a weak one and 0 a bad one. Good coverage starts at 0.2 of the image,
// so a band of 0.16 falls just short of it.
TEST(IntensityRefinement, TheModelTermsCoverageClassDrivesTheAnchoringWindow)
{
    // Model views that keep depth only in a band of rows cover less of their image.
    struct Case {
        float rows;      // fraction of the rows with depth
        int32_t matchClass;
    };
    const Case cases[] = {{1.0f, 2}, {0.16f, 1}, {0.05f, 0}};
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << test.rows);
        RefinementCase c;
        // The band is cut into a second frame of the same pose and time, because the frame
        // keyframe is built from c.reference and must keep its full depth.
        TrackerFrame banded;
        trackertest::makeFrame(banded, c.reference.truth, c.reference.time);
        DepthImage& depth = banded.depth.millimeterImage;
        const int32_t keep = int32_t(test.rows * float(depth.height));
        // Blanks the rows from keep on. A fraction of 1 makes keep the full height and the loop
        // does nothing; 0.16 of a 100-row image would keep 16 rows.
        for (int32_t y = keep; y < depth.height; ++y)
            std::fill(depth.row(y), depth.row(y) + depth.width, NAN);
        auto frameKeyframe = roomKeyframe(c.reference, true, false);
        auto modelKeyframe = roomKeyframe(banded, true, true);
        auto live = liveKeyframe(c.live);
        Pose3f tracked;
        const bv::IntensityRefinementResult result = c.run(*frameKeyframe, *modelKeyframe, *live, tracked);
        ASSERT_TRUE(result.success);
        ASSERT_TRUE(result.modelTerm.computed);
        ASSERT_EQ(result.modelTerm.coverageClass, test.matchClass);
        EXPECT_EQ(bool(c.state.modelWeak), test.matchClass < 2);
        const int32_t consumed = result.converged ? 4 : 1;
        // Indexed by the class: with the default window of 80, the values are 0 for a bad match,
        // 80 for a weak one and 76 or 79 for a good one.
        const int32_t expected[] = {0, c.config.anchorWindow, c.config.anchorWindow - consumed};
        EXPECT_EQ(c.state.anchorCountdown, expected[test.matchClass])
            << "a bad match ends the window, a weak one restarts it, a good one consumes it";
    }
}

TEST(IntensityRefinement, AnIllConditionedDepthTermLeavesTheModelTermToFixThePose)
{
    // The live depth counts as usable but the live keyframe carries none: the depth term runs
    // on no samples and is not well conditioned. Its missing eigenvalue must not turn the frame
    // term's scale (and the whole system) NaN.
    RefinementCase c;
    c.state.liveDepthUsable = 1;
    auto frameKeyframe = roomKeyframe(c.reference, true, false);
    auto modelKeyframe = roomKeyframe(c.reference, true, true);
    auto live = liveKeyframe(c.live);
    Pose3f tracked;
    const bv::IntensityRefinementResult result = c.run(*frameKeyframe, *modelKeyframe, *live, tracked);
    ASSERT_TRUE(result.success);
    // Having run and being well conditioned are separate flags: this term was computed, yet its
    // system is not fit to fix a pose.
    EXPECT_TRUE(result.depthTerm.computed);
    EXPECT_FALSE(result.depthTerm.wellConditioned);
    EXPECT_EQ(result.depthTerm.qualityClass, 0);
    EXPECT_LT(trackertest::positionError(tracked, c.live.truth), kMaxPositionError);
    // The bad depth match ends the window on the last iteration.
    EXPECT_TRUE(c.state.modelWeak);
    // The model view here is the full one that reaches class 2 in the first test, so it is the
    // depth term's class 0 that ends the window, whatever the model's own coverage.
    EXPECT_EQ(c.state.anchorCountdown, 0);
}

TEST(IntensityRefinement, NothingToAlignAgainstFailsWithTheEstimateUnchanged)
{
    RefinementCase c;
    auto frameKeyframe = roomKeyframe(c.reference, false, false); // no depth: no points
    bv::TrackingKeyframe emptyModel;
    auto live = liveKeyframe(c.live);
    // 7 is neither 0 nor the full window, so ending, restarting or consuming the window would each
    // show in the final check.
    c.state.anchorCountdown = 7;
    Pose3f tracked;
    const bv::IntensityRefinementResult result = c.run(*frameKeyframe, emptyModel, *live, tracked);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.converged);
    // The estimate stayed at identity, so the tracked pose is the reference pose itself.
    EXPECT_LT(trackertest::positionError(tracked, c.reference.truth), 1e-6);
    EXPECT_EQ(c.state.anchorCountdown, 7) << "a failed frame consumes nothing of the window";
}

TEST(IntensityRefinement, ModelNearnessNeedsALimit)
{
    struct Case {
        float limit;
        bool tooClose;
    };
    // NaN, the default, means no limit. 0.1 lies below the view's mean depth, as asserted further
    // down, and 100 is meant to lie above it; a view nearer than the limit is too close.
    const Case cases[] = {{NAN, false}, {0.1f, false}, {100.0f, true}};
    RefinementCase c;
    auto frameKeyframe = roomKeyframe(c.reference, true, false);
    auto modelKeyframe = roomKeyframe(c.reference, true, true);
    auto live = liveKeyframe(c.live);
    ASSERT_GT(modelKeyframe->depthFrame.meanDepth, 0.1f);
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << test.limit);
        c.config.minModelDepth = test.limit;
        // The cases share their keyframes but not their state: without this reset, the flags and
        // countdown of one case would reach the next.
        c.state.reset(&c.config);
        c.state.liveDepthUsable = 0;
        c.state.anchorCountdown = c.config.anchorWindow;
        // Describes the first iteration on the coarsest level. The flags of the final iteration
        // stay unset, so a model that is far enough away leaves the window whole, as the last
        // check expects.
        PhotometricLevelRequest request;
        request.level = kLevels - 1;
        request.coarsestLevel = 1;
        request.firstIteration = 1;
        request.estimate = Pose3f::identity();
        bv::IntensityRefinement::iterate(c.state, request, *frameKeyframe, *modelKeyframe, *live);
        EXPECT_EQ(bool(c.state.modelTooClose), test.tooClose);
        EXPECT_EQ(bool(c.state.modelWeak), test.tooClose);
        // Being too close acts like a bad match: the model counts as weak and the window ends at
        // once.
        EXPECT_EQ(c.state.anchorCountdown, test.tooClose ? 0 : c.config.anchorWindow);
    }
}

TEST(IntensityRefinement, MatchCostFactorIsContinuousAtOne)
{
    using bv::IntensityRefinement;
    // The weight of the frame term is divided by this factor, so a poorly matching keyframe shifts
    // trust to the frame term: a cost of 2 gives 0.0625 and a weight 16 times as large.
    EXPECT_DOUBLE_EQ(IntensityRefinement::matchCostFactor(1.0f), 0.25);
    // nextafter gives the largest float below 1, so a jump between the two sides of 1 would show
    // here.
    EXPECT_NEAR(IntensityRefinement::matchCostFactor(std::nextafter(1.0f, 0.0f)), 0.25, 1e-6);
    // Without a match cost the factor is neutral, the same as for a perfect match at cost 0.
    EXPECT_DOUBLE_EQ(IntensityRefinement::matchCostFactor(NAN), 1.0);
    EXPECT_DOUBLE_EQ(IntensityRefinement::matchCostFactor(0.0f), 1.0);
    EXPECT_DOUBLE_EQ(IntensityRefinement::matchCostFactor(2.0f), 0.0625);
}

TEST(IntensityRefinement, TermScalesWithAndWithoutEigenvalueNormalisation)
{
    struct Case {
        bool noEigen;
        int32_t countdown;
        double modelDiagonal; // after weighting (started at 4)
        double frameDiagonal; // after weighting (started at 2)
    };
    // Depth term 8·I (largest eigenvalue 8, class 2), model 4·I, frame 2·I, weight 0.5.
    const double window = 80.0;
    // Countdown 40 of a window of 80 gives d = 0.5 and so w = 0.5005. At countdown 0, d is 0 and w
    // is 1, which is why the first two cases show no trace of the window.
    const double w40 = 0.5 + 0.001 * 0.5;
    // The last case combines both scalings: 4 × 8/4 × 0.5005 = 4.004 for the model. The frame term
    // stays at 2 × 0.5 × 8/2 = 4, as the window scales the model term and not the frame term.
    const Case cases[] = {
        {true, 0, 4.0, 1.0},             // model × w (1), frame × weight
        {false, 0, 8.0, 4.0},            // model × 8/4, frame × 0.5 × 8/2
        {true, 40, 4.0 * w40, 1.0},      // inside the window w = (1 − d) + 0.001 d
        {false, 40, 8.0 * w40, 4.0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "noEigen " << test.noEigen << " countdown " << test.countdown);
        bv::LiveIntensityTrackerConfig config;
        config.noEigenNormalisation = test.noEigen;
        config.anchorWindow = int32_t(window);
        bv::IntensityRefinementState state;
        state.reset(&config);
        state.anchorCountdown = test.countdown;
        // Set after the reset, which leaves the weight unset.
        state.f2fWeight = 0.5f;
        PhotometricTermResult frame, model;
        DepthTermResult depth;
        frame.computed = model.computed = depth.computed = 1;
        frame.wellConditioned = model.wellConditioned = depth.wellConditioned = 1;
        setDiagonal(frame.H, 2.0);
        frame.largestEigenvalue = 2.0;
        setDiagonal(model.H, 4.0);
        model.largestEigenvalue = 4.0;
        setDiagonal(depth.H, 8.0);
        depth.largestEigenvalue = 8.0;
        depth.qualityClass = 2;
        PhotometricLevelRequest request; // not the final iteration: the weight stays
        bv::IntensityRefinement::weightTerms(state, frame, depth, model, NAN, request);
        // The matrices are multiples of the identity and are scaled as a whole, so the first entry
        // can stand for the rest.
        EXPECT_NEAR(model.H[0], test.modelDiagonal, 1e-9);
        EXPECT_NEAR(frame.H[0], test.frameDiagonal, 1e-9);
        EXPECT_FLOAT_EQ(state.f2fWeight, 0.5f);
    }
}

TEST(IntensityRefinement, FinalWeightFollowsTheModelClassAndTheMatchCost)
{
    struct Case {
        int32_t countdown;
        int32_t modelClass;
        float matchCost;
        float expected;
    };
    bv::LiveIntensityTrackerConfig config;
    // The countdown picks the anchored or the plain pair of weights, the class picks good (2) or
    // weak (below 2), and the result is divided by matchCostFactor. With the defaults: 0.05 / 0.25
    // = 0.2, 0.2 / 1 = 0.2, 1 / 1 = 1 and 2 / 0.0625 = 32.
    const Case cases[] = {
        {10, 2, 1.0f, config.f2fWeightModelGoodAnchored / 0.25f},
        {10, 1, NAN, config.f2fWeightModelWeakAnchored},
        {0, 2, 0.0f, config.f2fWeightModelGood},
        {0, 0, 2.0f, config.f2fWeightModelWeak / 0.0625f},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "countdown " << test.countdown << " class " << test.modelClass);
        bv::IntensityRefinementState state;
        state.reset(&config);
        state.anchorCountdown = test.countdown;
        PhotometricTermResult frame, model;
        DepthTermResult depth; // did not run
        frame.computed = model.computed = 1;
        frame.wellConditioned = model.wellConditioned = 1;
        setDiagonal(frame.H, 2.0);
        frame.largestEigenvalue = 2.0;
        setDiagonal(model.H, 4.0);
        // The model's largest eigenvalue is not set, since without a depth term there is no common
        // scale to bring the terms to.
        model.coverageClass = test.modelClass;
        PhotometricLevelRequest request;
        // Both flags together mark the final iteration, the point at which the weight is chosen
        // anew.
        request.lastIteration = request.finestLevel = 1;
        bv::IntensityRefinement::weightTerms(state, frame, depth, model, test.matchCost, request);
        EXPECT_FLOAT_EQ(state.f2fWeight, test.expected) << "the first weight is taken as it is";
        // The new weight already applies in the call that chose it: in the last case the entry
        // becomes 2 × 32 = 64.
        EXPECT_NEAR(frame.H[0], 2.0 * double(test.expected), 1e-5) << "frame term × weight, no normalisation";
        EXPECT_DOUBLE_EQ(model.H[0], 4.0) << "the model term is scaled only beside a depth term";
        // Later weights are smoothed.
        const float first = state.f2fWeight;
        // The inputs to the choice are the same, so smoothing blends the weight with an equal
        // value and must leave it where it is. The call scales frame.H a second time, which is why
        // just the weight is checked afterwards.
        bv::IntensityRefinement::weightTerms(state, frame, depth, model, test.matchCost, request);
        EXPECT_NEAR(state.f2fWeight, first, 1e-6);
    }
}

} // namespace intensitytest
