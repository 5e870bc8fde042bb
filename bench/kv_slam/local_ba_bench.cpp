// The local bundle adjustment with point landmarks: a whole local-window run (10 free and 5 fixed
// keyframes, about 15,000 observations) through the window's own analytic residuals, beside the
// same two robust-then-plain solves built from automatically differentiated reprojection costs.
// Each run starts from a fresh scene, built outside the timing.

#include "local_ba_arc_points.h"

#include "slam/window/LocalBaDriver.h"
#include "slam/window/WindowFrameSelection.h"

#include <benchmark/benchmark.h>

#include <ceres/autodiff_cost_function.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/rotation.h>
#include <ceres/solver.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace local_ba_bench {

// The scene holds keyframes 0 to 14 and takes the last as reference, so a window of ten free
// keyframes leaves five that can be held fixed.
constexpr int kFrames = 15;
constexpr int kWindowSize = 10;
constexpr size_t kObservations = 15000;
constexpr int kPointLimit = 100000;
constexpr double kChiSquare2Dof = 5.991;

// Both benchmarks build one of these in each iteration. The analytic run works on the world
// itself, while the autodiff run optimises its own copies of the poses and points and writes
// nothing back.
struct Scene {
    bv::SparseConfig config;
    std::unique_ptr<localba::WindowWorld> window;
    localba::ArcPointSettings points;
    std::vector<bv::slam::FrameId> free, fixed;
    bv::slam::FrameId reference;

    Scene()
    {
        // The config is filled in before the window world is built from it and before the
        // selection reads its window size.
        config.sensorMode = 1;
        config.localBaWindowSize = kWindowSize;
        window = std::make_unique<localba::WindowWorld>(kFrames, config);
        // The fixed seed starts each scene from the same random sequence, so both benchmarks and
        // all their iterations get the same input.
        std::mt19937 random(11);
        localba::addArcPoints(*window, kFrames, kPointLimit, points, random, nullptr,
                              kObservations);
        bv::slam::WindowSelectionSettings settings;
        settings.windowSize = config.localBaWindowSize;
        reference = localba::frameId(localba::WindowWorld::kSession, kFrames - 1);
        bv::slam::FrameId anchor;
        bv::slam::selectLocalBaWindow(config, settings, window->world, reference, free, fixed,
                                      anchor);
        // The free frames start 2 cm away.
        for (const bv::slam::FrameId& id : free) {
            auto frame = window->frame(id.w1);
            Pose3d pose = frame->pose;
            // Elements 9 to 11 of a pose are its translation, so this shifts x alone. The fixed
            // frames keep their poses. BM_WindowRunAutoDiff starts from inversePose, so the shift
            // has to reach that too, not just pose.
            pose.m[9] += 0.02;
            frame->setPose(pose);
        }
    }
};

void BM_WindowRunAnalytic(benchmark::State& state)
{
    size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Scene scene;
        frames = scene.free.size() + scene.fixed.size();
        state.ResumeTiming();
        benchmark::DoNotOptimize(bv::slam::runLocalBundleAdjustment(
            scene.config, scene.window->world, bv::slam::kLocalBaLocalWindow, scene.reference,
            NAN));
    }
    state.counters["frames"] = double(frames);
}

// Reprojection of a world point through a camera-from-world quaternion and translation.
struct Reprojection {
    // One focal length and one centre serve both image axes, so this cost only fits a camera with
    // fx equal to fy and cx equal to cy.
    double u, v, focal, centre;

    // Ceres calls this with plain doubles for the residual and with its dual numbers for the
    // derivatives, which is why constants are wrapped in T.
    template <typename T>
    bool operator()(const T* rotation, const T* translation, const T* point, T* residual) const
    {
        T c[3];
        ceres::QuaternionRotatePoint(rotation, point, c);
        for (int k = 0; k < 3; ++k)
            c[k] += translation[k];
        // The residual is projection minus measurement in pixels. With focal 500 and centre 320, a
        // camera point (0.2, 0, 2) projects to 500 * 0.1 + 320 = 370, so a keypoint at u = 368
        // leaves 2.
        residual[0] = T(focal) * c[0] / c[2] + T(centre) - T(u);
        residual[1] = T(focal) * c[1] / c[2] + T(centre) - T(v);
        return true;
    }
};

// Copying the poses, collecting the terms and building both problems are timed along with the
// solves, since the analytic run also starts from the bare world. Only the scene's construction is
// left out.
void BM_WindowRunAutoDiff(benchmark::State& state)
{
    size_t residualCount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Scene scene;
        bv::slam::World& world = scene.window->world;
        state.ResumeTiming();

        // Ceres keeps raw pointers into these arrays during a solve. Map nodes don't move, so the
        // pointers stay valid. Each array serves as two parameter blocks, the quaternion at offset
        // 0 and the translation at offset 4.
        std::map<bv::slam::FrameId, std::array<double, 7>> poses; // w x y z, translation
        auto addPose = [&](const bv::slam::FrameId& id) {
            // The cost rotates and then translates world points into the camera, so it needs the
            // inverse pose, not the frame's pose in the world.
            const Pose3d& t = scene.window->frame(id.w1)->inversePose;
            double r[9];
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    r[b * 3 + a] = t.r(a, b); // column major for ceres
            std::array<double, 7> block{};
            ceres::RotationMatrixToQuaternion(r, block.data());
            block[4] = t.m[9];
            block[5] = t.m[10];
            block[6] = t.m[11];
            poses[id] = block;
        };
        for (const auto& id : scene.free)
            addPose(id);
        for (const auto& id : scene.fixed)
            addPose(id);

        // Keyed by landmark, so all observations of one point share a single parameter block. Each
        // position is read once, at the first observation, and every term's point is in here
        // before the first problem is built.
        std::unordered_map<bv::slam::FeatureRef, std::array<double, 3>, bv::slam::FeatureRefHash> points;
        struct Term {
            bv::slam::FrameId frame;
            bv::slam::FeatureRef point;
            double u, v;
        };
        std::vector<Term> terms;
        for (const auto& byFrame : world.observationIndex.pointGraph->frames()) {
            if (!poses.count(byFrame.first))
                continue;
            const auto& frame = *scene.window->frame(byFrame.first.w1);
            for (const auto& entry : byFrame.second) {
                const bv::slam::PointObservation& o = entry.second;
                if (!poses.count(o.feature.frame))
                    continue; // hosted outside the window
                if (!points.count(o.feature)) {
                    bv::slam::Vector3 x;
                    world.pointFeatureWorldPosition(o.feature, x);
                    points[o.feature] = {x[0], x[1], x[2]};
                }
                const bv::KeyPoint& k = frame.detectedKeypoints.keypoints[size_t(o.keypointIndex)];
                terms.push_back({byFrame.first, o.feature, k.x, k.y});
            }
        }
        residualCount = terms.size();
        // The first round weighs large residuals down with the Huber loss, the second uses plain
        // squares over the same terms. The second starts from the first one's result, because the
        // parameter arrays outlive each problem.
        for (int32_t round = 0; round < 2; ++round) {
            ceres::Problem problem;
            // HuberLoss takes its threshold in residual units, hence the square root: sqrt(5.991)
            // is about 2.45 pixels. The one loss object is shared by all blocks, and the problem
            // owns it and deletes it once.
            ceres::LossFunction* loss =
                round == 0 ? new ceres::HuberLoss(std::sqrt(kChiSquare2Dof)) : nullptr;
            for (const Term& term : terms) {
                // The sizes are 2 residuals, 4 quaternion values, 3 translation values and 3 point
                // coordinates, in the order of the functor's arguments. The cost owns the functor
                // and the problem owns the cost.
                auto* cost = new ceres::AutoDiffCostFunction<Reprojection, 2, 4, 3, 3>(
                    new Reprojection{term.u, term.v, scene.points.focal, scene.points.centre});
                std::array<double, 7>& pose = poses[term.frame];
                problem.AddResidualBlock(cost, round == 0 ? loss : nullptr, pose.data(),
                                         pose.data() + 4, points[term.point].data());
            }
            for (auto& entry : poses) {
                // This has to follow the residual blocks, since Ceres accepts a manifold or a
                // constant flag only for a parameter block it already holds. Each pose therefore
                // needs at least one term. The manifold keeps the quaternion at unit length, with
                // three degrees of freedom.
                problem.SetManifold(entry.second.data(), new ceres::QuaternionManifold);
                if (std::count(scene.fixed.begin(), scene.fixed.end(), entry.first)) {
                    // Rotation and translation are separate blocks, so both must be frozen.
                    // Without fixed poses the whole window could move, turn and scale freely at no
                    // cost.
                    problem.SetParameterBlockConstant(entry.second.data());
                    problem.SetParameterBlockConstant(entry.second.data() + 4);
                }
            }
            ceres::Solver::Summary summary;
            ceres::Solve(bv::slam::localBaSolverOptions(scene.config, round), &problem, &summary);
            benchmark::DoNotOptimize(summary.final_cost);
        }
    }
    // Counts observations; each one adds two scalar residuals.
    state.counters["residuals"] = double(residualCount);
}

BENCHMARK(BM_WindowRunAnalytic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowRunAutoDiff)->Unit(benchmark::kMillisecond);

} // namespace local_ba_bench
