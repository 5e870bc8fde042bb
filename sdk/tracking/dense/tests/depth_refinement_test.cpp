/*
 * Runs the depth and photometric refinement on rendered views of a synthetic room, where the true
 * motion between the cameras is known. A reference view and a live view supply the keyframes and
 * depth frames, and a fresh state carries the weights, poses and trace from one iteration to the
 * next. Some tests run the whole solve and compare the pose or the trace, while others call a
 * single iteration or one prior term to look at its direct effects. The exposure rule is checked
 * on bare image metadata.
 */
#include "DenseFrameFixtures.h"
#include "tracking/dense/refinement/DepthRefinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace densetest;

namespace {

// Shared by the photometric and the depth pyramids, whose levels have to match; level 2 is the
// coarsest and level 0 the finest.
constexpr int32_t kLevels = 3;
constexpr float kSampleFraction = 0.2f;
constexpr int32_t kMinSamples = 3000;

KV::Intrinsics smallRoomCamera()
{
    KV::Intrinsics in = kvtest::roomCameraIntrinsics();
    in.width = 160;
    in.height = 120;
    in.fx = in.fy = 131.25f;
    // The principal point is the centre of the 160 x 120 image, so change it together with the
    // size.
    in.cx = 80.0f;
    in.cy = 60.0f;
    return in;
}

// One side of a refinement: the photometric keyframe and the depth frame of a room view.
struct View {
    kvtest::RoomRgbdFrame frame;
    PhotometricKeyframe keyframe;
    DenseTrackingFrame depth;

    View(const Pose3f& cameraToWorld, bool reference, float keepFraction, bool textureless,
         float brighten = 0.0f, float gain = NAN)
    {
        kvtest::RoomFrameOptions options;
        // Without noise and rounding, the error limits in the tests measure the solver and not the
        // sensor model.
        options.noise = false;
        options.quantise = false;
        kvtest::renderRoomFrame(frame, cameraToWorld, options, smallRoomCamera());
        auto image = std::make_shared<CameraImage>();
        // The pixels are changed below, so the image is a copy and the rendered frame keeps its
        // own intensities.
        image->copyFrom(frame.intensity);
        for (int32_t y = 0; y < image->height; ++y)
            for (int32_t x = 0; x < image->width; ++x) {
                uint8_t& p = image->pixels.data()[y * image->stride + x];
                // Clamping comes before the cast, because a float above 255 has no defined uint8_t
                // value: 252 + 6 becomes 255. The constant 128 leaves no gradient anywhere.
                const float value = textureless ? 128.0f : std::min(255.0f, float(p) + brighten);
                p = uint8_t(value);
            }
        // NaN, the default, means that the gain is unknown, which rules out a detected exposure
        // change. The duration is the same for every view, so gain alone can make two views
        // differ.
        image->metadata.setGain(gain);
        image->metadata.exposureDuration = 0.01;
        PhotometricKeyframeOptions keyframeOptions;
        keyframeOptions.keepFraction = keepFraction;
        keyframe.setFrame(keyframeOptions, frame.depth, image, kLevels, Pose3f::identity());
        keyframe.build();
        // The depth levels have to exist before prepareLevels() draws its samples from them.
        buildFrame(depth, frame.depth, kLevels);
        depth.prepareLevels(kSampleFraction, kMinSamples, reference);
    }
};

struct Scenario {
    Pose3f referencePose = kvtest::roomOrbitPose(10.0);
    // Reads referencePose, so it has to stay declared after it. As the live pose is the reference
    // pose times a small motion, truth() comes out as the inverse of that motion.
    Pose3f livePose = referencePose * rotationAndTranslation(1.0, 0, 1, 0, 0.01f, -0.005f, 0.0f);
    // Reference camera points to live camera points.
    Pose3f truth() const { return livePose.inversed() * referencePose; }
};

void initState(DepthRefinementState& state, const DepthRefinementConfig& config, const Scenario& s)
{
    // The state keeps a pointer, so the config has to outlive it.
    state.config = &config;
    state.referencePoseA = s.referencePose;
    state.referencePoseB = s.referencePose;
    state.frameWeight = config.frameWeightGood; // as the tracker's start-up leaves it
}

double errorDegrees(const Pose3f& a, const Pose3f& b)
{
    // If both poses agree, a * b⁻¹ is the identity and the error is 0.
    return rotationDegrees(a * b.inversed());
}

double errorMetres(const Pose3f& a, const Pose3f& b)
{
    // This is the translation left over in a * b⁻¹, not the difference of the two translations, so
    // a rotation error can add to it when the poses are away from the origin.
    return translationLength(a * b.inversed());
}

} // namespace

TEST(DepthRefinementTest, ConvergesWithEitherTermOrBoth)
{
    const Scenario s;
    struct Case {
        const char* name;
        bool frameTerm;  // the frame reference carries points
        bool depthTerm;  // model and live depth are given
        bool textureless;
        bool unsetWeight; // first frame of a run: no frame weight yet
    } cases[] = {
        {"frame term alone", true, false, false, false},
        {"depth term alone", false, true, false, false},
        {"both terms", true, true, false, false},
        {"both terms, weight not yet set", true, true, false, true},
        // The frame term has no gradient at all: it is left out and depth fixes the pose.
        {"textureless room with depth", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthRefinementConfig config;
        // A keep fraction of 0 leaves the keyframe without points. The reference is still passed
        // in, but the frame term has nothing to work on.
        View reference(s.referencePose, true, c.frameTerm ? 0.3f : 0.0f, c.textureless);
        View live(s.livePose, false, 0.3f, c.textureless);
        RefinementInputs inputs;
        inputs.frameReference = &reference.keyframe;
        inputs.live = &live.keyframe;
        if (c.depthTerm) {
            inputs.modelDepth = &reference.depth;
            inputs.liveDepth = &live.depth;
        }
        DepthRefinementState state;
        initState(state, config, s);
        if (c.unsetWeight)
            state.frameWeight = NAN;
        Pose3f T = Pose3f::identity();
        const RefinementIterationResult result =
            DepthRefinement::refine(state, inputs, Pose3f::identity(), T);
        ASSERT_EQ(result.valid, 1);
        EXPECT_LT(errorDegrees(T, s.truth()), 0.15);
        EXPECT_LT(errorMetres(T, s.truth()), 0.003);
        // The frame term counts as well conditioned when it has both points and texture, so the
        // depth-only and the textureless case expect 0 although the solve as a whole is valid.
        EXPECT_EQ(result.frameTerm.wellConditioned, c.frameTerm && !c.textureless ? 1 : 0);
        if (c.depthTerm) {
            // Matters most for the case that starts from NaN: the solve has to replace the unset
            // weight, or it would carry over into the next frame.
            EXPECT_FALSE(std::isnan(state.frameWeight));
        }
    }
}

TEST(DepthRefinementTest, IterationScheduleAndStopRule)
{
    const Scenario s;
    View reference(s.referencePose, true, 0.0f, false); // no frame points: the score stays 0
    View live(s.livePose, false, 0.3f, false);
    RefinementInputs inputs;
    inputs.frameReference = &reference.keyframe;
    inputs.live = &live.keyframe;
    inputs.modelDepth = &reference.depth;
    inputs.liveDepth = &live.depth;
    struct Case {
        const char* name;
        float minUpdate;
        std::vector<std::array<int32_t, 3>> expected; // level, first, last
    } cases[] = {
        {"schedule runs exactly", 0.0f, {}},
        {"stop: one extra last iteration at level 0", 1e9f,
         {{2, 1, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}}},
    };
    for (int32_t k = 0; k < 10; ++k)
        cases[0].expected.push_back({2, k == 0, k == 9});
    for (int32_t k = 0; k < 5; ++k)
        cases[0].expected.push_back({1, k == 0, k == 4});
    for (int32_t k = 0; k < 3; ++k)
        cases[0].expected.push_back({0, k == 0, k == 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthRefinementConfig config;
        config.minUpdate = c.minUpdate;
        // Indexed by level, while the solve runs from coarse to fine: 10 iterations at level 2, 5
        // at level 1 and 3 at level 0, which makes 18 trace entries.
        config.iterationsPerLevel = {3, 5, 10};
        DepthRefinementState state;
        initState(state, config, s);
        std::vector<RefinementTraceEntry> trace;
        state.trace = &trace;
        Pose3f T = Pose3f::identity();
        ASSERT_EQ(DepthRefinement::refine(state, inputs, Pose3f::identity(), T).valid, 1);
        // Has to stop the test on a mismatch, as the loop below indexes both lists by the same i.
        ASSERT_EQ(trace.size(), c.expected.size());
        for (size_t i = 0; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].level, c.expected[i][0]) << i;
            EXPECT_EQ(trace[i].firstIteration, c.expected[i][1]) << i;
            EXPECT_EQ(trace[i].lastIteration, c.expected[i][2]) << i;
        }
    }
}

TEST(DepthRefinementTest, GainStepCentresResidualsAndForcesAnchoring)
{
    const Scenario s;
    View reference(s.referencePose, true, 0.3f, false, 0.0f, 1.0f);
    // Both live views share the reference pose, so brightness is the sole source of residuals: a
    // grey value of 100 meets 106, which gives -6. The two differ in nothing but the gain.
    View brighter(s.referencePose, false, 0.3f, false, 6.0f, 1.02f);
    View sameGain(s.referencePose, false, 0.3f, false, 6.0f, 1.0f);
    DepthRefinementConfig config;
    PhotometricLevelRequest request;
    request.level = kLevels - 1;
    request.coarsestLevel = 1;
    request.firstIteration = 1;
    request.estimate = Pose3f::identity();

    // Reads the residuals that iterate() left in the reference keyframe, so call it before the
    // next iteration overwrites them. Points without positive weight are skipped, and at least one
    // weighted point is needed. For an even count it returns the upper of the two middle values.
    auto medianResidual = [&]() {
        const PhotometricKeyframeLevel& level = reference.keyframe.levels[size_t(request.level)];
        std::vector<float> values;
        for (int32_t i = 0; i < level.pointCount; ++i)
            if (level.array(kPointWeight)[i] > 0)
                values.push_back(level.array(kPointResidual)[i]);
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    struct Case {
        const char* name;
        View* live;
        bool changed;
    } cases[] = {{"2 % gain step", &brighter, true}, {"same gain", &sameGain, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefinementInputs inputs;
        inputs.frameReference = &reference.keyframe;
        inputs.live = &c.live->keyframe;
        inputs.modelDepth = &reference.depth;
        inputs.liveDepth = &c.live->depth;
        DepthRefinementState state;
        initState(state, config, s);
        // A value apart from the start-up weight and from 0.001 shows both outcomes clearly:
        // forced down after a gain step, untouched otherwise.
        state.frameWeight = 0.5f;
        const RefinementIterationResult r = DepthRefinement::iterate(state, inputs, request);
        ASSERT_EQ(r.valid, 1);
        EXPECT_EQ(state.exposureChanged, c.changed ? 1 : 0);
        EXPECT_EQ(state.anchorCountdown, c.changed ? 15 : 0);
        EXPECT_FLOAT_EQ(state.frameWeight, c.changed ? 0.001f : 0.5f);
        // The live image is 6 grey levels brighter: centred residuals sit near 0, others near -6.
        EXPECT_NEAR(medianResidual(), c.changed ? 0.0f : -6.0f, 0.75f);
    }
}

TEST(DepthRefinementTest, MissingInputsGiveAnInvalidResult)
{
    DepthRefinementConfig config;
    DepthRefinementState state;
    state.config = &config;
    Pose3f T = Pose3f::identity();
    // An offset from the identity shows whether a failed solve has written to T, even if it wrote
    // the identity.
    T.m[9] = 0.25f;
    EXPECT_EQ(DepthRefinement::refine(state, RefinementInputs(), Pose3f::identity(), T).valid, 0);
    EXPECT_EQ(T.m[9], 0.25f) << "T untouched";
    PhotometricLevelRequest request;
    EXPECT_EQ(DepthRefinement::iterate(state, RefinementInputs(), request).valid, 0);
}

TEST(DepthRefinementTest, ExposureChangeRule)
{
    struct Case {
        const char* name;
        float gainA, gainB;
        double exposureA, exposureB;
        bool expected;
    } cases[] = {
        {"gain +2 %", 1.0f, 1.02f, 0.01, 0.01, true},
        {"gain +0.5 %", 1.0f, 1.005f, 0.01, 0.01, false},
        {"exposure +5 %", 2.0f, 2.0f, 0.010, 0.0105, true},
        {"no gains", NAN, NAN, 0.01, 0.02, false},
        {"no exposures", 1.0f, 2.0f, NAN, NAN, false},
    };
    for (const Case& c : cases) {
        CameraImage a, b;
        a.metadata.setGain(c.gainA);
        b.metadata.setGain(c.gainB);
        a.metadata.exposureDuration = c.exposureA;
        b.metadata.exposureDuration = c.exposureB;
        EXPECT_EQ(exposureChanged(a, b), c.expected) << c.name;
    }
}

TEST(DepthRefinementTest, InertialPriors)
{
    // Quaternions are ordered x, y, z, w, so the identity has its 1 at the end.
    const float identity[4] = {0, 0, 0, 1};
    const float down[3] = {0, 1, 0};
    double H[36], b[6];
    // Coincident gravity directions: angle 0, a finite zero gradient.
    gravityPriorTerm(identity, identity, identity, down, down, 100.0, H, b);
    for (double v : b)
        EXPECT_EQ(v, 0.0);
    for (double v : H)
        EXPECT_FALSE(std::isnan(v));

    // A predicted direction tilted by 10 degrees about z: b = -w e0 J with e0 = 10.
    const float tilt = float(10.0 * M_PI / 180.0);
    // This is (0, 1, 0) turned by 10 degrees about z.
    const float tilted[3] = {-std::sin(tilt), std::cos(tilt), 0};
    gravityPriorTerm(identity, identity, identity, down, tilted, 1.0, H, b);
    ASSERT_GT(std::sqrt(H[2 * 6 + 2]), 1.0);
    // With H = w J² and b = -w e0 J, the ratio |b| / sqrt(H) is |e0| for w = 1. The expected 10
    // shows that the error is in degrees, not radians.
    EXPECT_NEAR(std::fabs(b[2]) / std::sqrt(H[2 * 6 + 2]), 10.0, 0.05);
    // Gravity says nothing about position, so the translation part gets no pull.
    EXPECT_EQ(b[3], 0.0);

    // Orientation prior: an IMU rotation of 5 degrees about x gives e0 = 5.
    const float half = float(2.5 * M_PI / 180.0);
    const float imu[4] = {std::sin(half), 0, 0, std::cos(half)};
    orientationPriorTerm(identity, identity, imu, H, b);
    ASSERT_GT(H[0], 0.0);
    // The weight of 1e4 has to be divided out: |b| = 1e4 e0 J and sqrt(1e4 * H) = 1e4 J, which
    // leaves e0 = 5.
    EXPECT_NEAR(std::fabs(b[0]) / std::sqrt(1e4 * H[0]), 5.0, 0.05);
}
