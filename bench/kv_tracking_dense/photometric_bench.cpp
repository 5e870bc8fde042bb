// Photometric term of the dense trackers on 640x480 frames of the textured room, 1 degree and
// 1 cm apart: the level-0 residual pass in points per second (four lanes in SSE2 against the
// plain scalar lanes), the normal-equation build on top of it, and one whole refinement of a
// frame on three levels with the frame and depth terms (keyframes and depth frames built once).
// Open3D's RGB-D odometry step is not run beside it here (its reference script needs numpy).

#include "kvtest/RoomFrames.h"
#include "tracking/dense/refinement/DepthRefinement.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

// Times the photometric term at three depths of work on one shared pair of rendered frames:
// residuals alone, residuals plus normal equations, and a complete refinement. The pair is built
// on first use and kept for the whole process, so whichever benchmark runs first pays for
// rendering and pyramids before its timed loop. The two level-0 benchmarks are handed the true
// relative motion, while the refinement starts from identity. Keyframes and depth frames are both
// built with the level count below.
constexpr int32_t kLevels = 3;

struct RoomPair {
    kvtest::RoomRgbdFrame referenceFrame, liveFrame;
    PhotometricKeyframe reference, live;
    DenseTrackingFrame referenceDepth, liveDepth;
    Pose3f referencePose, livePose;
};

// The static local runs the lambda once, and later calls return the same pair. The object itself
// is not const, which is what makes the const_cast in the benchmarks legal; anything they change
// in it is seen by the benchmarks that follow.
const RoomPair& roomPair()
{
    static const std::unique_ptr<RoomPair> pair = [] {
        auto p = std::make_unique<RoomPair>();
        p->referencePose = kvtest::roomOrbitPose(30.0);
        Pose3f motion = Pose3f::identity();
        const float angle = float(M_PI) / 180.0f;
        // Rotation by 1 degree about the y axis: cos is about 0.99985 and sin about 0.01745, with
        // opposite signs in the two off-diagonal entries to keep the matrix orthonormal.
        motion.r(0, 0) = motion.r(2, 2) = std::cos(angle);
        motion.r(0, 2) = std::sin(angle);
        motion.r(2, 0) = -std::sin(angle);
        motion.m[9] = 0.01f;
        // Multiplying on the right applies the motion in the reference camera's own axes, not the
        // world's.
        p->livePose = p->referencePose * motion;
        kvtest::renderRoomFrame(p->referenceFrame, p->referencePose);
        kvtest::RoomFrameOptions options;
        options.seed = 2;
        kvtest::renderRoomFrame(p->liveFrame, p->livePose, options);
        auto setUp = [](kvtest::RoomRgbdFrame& frame, PhotometricKeyframe& keyframe,
                        DenseTrackingFrame& depth, bool reference) {
            auto image = std::make_shared<CameraImage>();
            image->copyFrom(frame.intensity);
            // Both keyframes get identity as their pose; the benchmarks supply the relative motion
            // or the reference pose separately.
            keyframe.setFrame(PhotometricKeyframeOptions(), frame.depth, image, kLevels,
                              Pose3f::identity());
            keyframe.build();
            const DepthImage noShift;
            depth.build(noShift, frame.depth, frame.depth, kLevels);
            depth.prepareLevels(0.2f, 3000, reference);
        };
        setUp(p->referenceFrame, p->reference, p->referenceDepth, true);
        setUp(p->liveFrame, p->live, p->liveDepth, false);
        return p;
    }();
    return *pair;
}

void residualPass(benchmark::State& state, PhotometricLanes lanes)
{
    RoomPair& pair = const_cast<RoomPair&>(roomPair());
    PhotometricLevelRequest request;
    request.level = 0;
    // With livePose = referencePose * motion this reduces to the inverse of motion, so the pass is
    // timed at exact alignment.
    const Pose3f T = pair.livePose.inversed() * pair.referencePose;
    PhotometricOptions options;
    for (auto _ : state)
        benchmark::DoNotOptimize(computePhotometricResiduals(request, pair.reference, pair.live, T,
                                                             options, nullptr, nullptr, nullptr,
                                                             lanes));
    // Counts the reference keyframe's level-0 points once per iteration, whatever becomes of each
    // point in the live frame.
    state.SetItemsProcessed(state.iterations() * pair.reference.levels[0].pointCount);
}

void BM_ResidualPassSse2(benchmark::State& state)
{
    residualPass(state, PhotometricLanes::Sse2);
}

void BM_ResidualPassScalar(benchmark::State& state)
{
    residualPass(state, PhotometricLanes::Plain);
}

void normalEquations(benchmark::State& state, PhotometricLanes lanes)
{
    RoomPair& pair = const_cast<RoomPair&>(roomPair());
    PhotometricLevelRequest request;
    request.level = 0;
    const Pose3f T = pair.livePose.inversed() * pair.referencePose;
    PhotometricTermResult result;
    for (auto _ : state) {
        buildPhotometricNormalEquations(request, pair.reference, pair.live, T, result,
                                        PhotometricOptions(), nullptr, nullptr, lanes);
        // Reading one entry of H keeps the result observable, so the build can't be optimised
        // away.
        benchmark::DoNotOptimize(result.H[0]);
    }
    state.SetItemsProcessed(state.iterations() * pair.reference.levels[0].pointCount);
}

void BM_NormalEquationsSse2(benchmark::State& state)
{
    normalEquations(state, PhotometricLanes::Sse2);
}

void BM_NormalEquationsScalar(benchmark::State& state)
{
    normalEquations(state, PhotometricLanes::Plain);
}

void BM_RefineThreeLevels(benchmark::State& state)
{
    RoomPair& pair = const_cast<RoomPair&>(roomPair());
    DepthRefinementConfig config;
    RefinementInputs inputs;
    inputs.frameReference = &pair.reference;
    inputs.live = &pair.live;
    inputs.modelDepth = &pair.referenceDepth;
    inputs.liveDepth = &pair.liveDepth;
    for (auto _ : state) {
        // A fresh state and T per iteration keep one refinement's result from giving the next a
        // head start; setting them up is inside the timing.
        DepthRefinementState refinement;
        refinement.config = &config;
        refinement.referencePoseA = refinement.referencePoseB = pair.referencePose;
        refinement.frameWeight = config.frameWeightGood;
        Pose3f T = Pose3f::identity();
        benchmark::DoNotOptimize(DepthRefinement::refine(refinement, inputs, Pose3f::identity(), T).valid);
    }
}

} // namespace

BENCHMARK(BM_ResidualPassSse2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResidualPassScalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalEquationsSse2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalEquationsScalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefineThreeLevels)->Unit(benchmark::kMillisecond);
