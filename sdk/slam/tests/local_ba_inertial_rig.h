/*
 * Gives the inertial window tests a small synthetic world with known truth and short calls for
 * running the window's stages on it. A test builds the rig, adds pose nodes, then calls gather,
 * prepare and fill in that order, because each stage works on what the one before left in the
 * shared pose and inertial components. The inertial component reaches the poses through the list
 * that previous() returns. The world starts with wrong velocities, biases and gravity direction,
 * so a solve has something to recover, and the generator keeps the true values for comparison.
 */
#pragma once

// A World for the inertial window tests: keyframes of one session at chosen times on the
// visual-inertial generator's trajectory (true poses, zero start velocities), chained by IMU
// intervals filled with the generator's samples, the session's entry and the inertial state with
// the generator's extrinsic. A pose component over chosen keyframes and an inertial component run
// the window's stages on it.

#include "imu_segment_builder.h"

#include "slam/records/ImuSettings.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"
#include "slam/world/World.h"

#include "kvtest/VisualInertialGenerator.h"

#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace inertialwindow {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;

constexpr uint64_t kRigSession = 1;

// The biases are deliberately nonzero and the camera is both turned and shifted against the IMU,
// so an estimator that ignored a bias or the extrinsic would miss the truth.
inline kvtest::VisualInertialSettings sceneSettings(double duration)
{
    kvtest::VisualInertialSettings s;
    s.duration = duration;
    s.gyroBias[0] = 0.012;
    s.gyroBias[1] = -0.008;
    s.gyroBias[2] = 0.02;
    s.accelBias[0] = 0.04;
    s.accelBias[2] = -0.03;
    // The two components set here have unit length together: 0.2 squared is 0.04, and the second
    // one is the root of the remaining 0.96.
    s.gravityDirection[0] = 0.2;
    s.gravityDirection[1] = std::sqrt(1.0 - 0.04);
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(0.1, Eigen::Vector3d(1.0, -1.0, 0.5).normalized()).toRotationMatrix();
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            s.imuFromCamera.r(k, c) = r(k, c);
    // Entries 9 to 11 follow the nine of the rotation and hold the translation, the lever arm
    // between the two sensors.
    s.imuFromCamera.m[9] = 0.05;
    s.imuFromCamera.m[10] = 0.01;
    s.imuFromCamera.m[11] = -0.02;
    return s;
}

class InertialWindowRig
{
public:
    // Keyframes at the generator's start plus each offset (seconds, increasing).
    InertialWindowRig(const std::vector<double>& offsets, double duration,
                      bool perFrame = false, const bv::SparseConfig& config = makeConfig())
        : config(config), generator(sceneSettings(duration)), world(config)
    {
        world.inertialState.imuFromColor = generator.settings().imuFromCamera;
        world.inertialState.applyNoiseSettings(bv::ImuSettings());
        world.sessionId = kRigSession;
        bv::slam::SessionState& session = world.sessionStateTable()[kRigSession];
        session.biasesPerFrame = perFrame;
        session.biases.gyroBias = {0.0, 0.0, 0.0};
        session.biases.accelBias = {0.0, 0.0, 0.0};
        // The generator is already initialised when the constructor's body runs, so its gravity
        // can be read here.
        session.biases.gravity = startGravity();

        IMUData samples;
        samples.gyroscope = generator.gyroscope();
        samples.accelerometer = generator.accelerometer();
        auto chain = std::make_shared<ImuIntervalChain>();
        const double start = generator.settings().startTime;
        for (size_t k = 0; k < offsets.size(); ++k) {
            const double t = start + offsets[k];
            times.push_back(t);
            const FrameId id{kRigSession, k};
            auto frame = imutest::makeFrame(id, t, generator.cameraPoseAt(t));
            frame->keyframeStatus = 2;
            frame->linearVelocity = {0.0, 0.0, 0.0};
            frame->angularVelocity = {0.0, 0.0, 0.0};
            // Each frame starts with a copy of the session's values, including the turned gravity,
            // so tests can tell a written frame from one left alone.
            frame->imuBiases = session.biases;
            world.map.insert(frame);
            // The first keyframe opens the chain and has no interval before it. Samples from up to
            // 0.1 s before it are kept.
            if (k == 0) {
                chain->start(id);
                samples.eraseBefore(t - 0.1);
                continue;
            }
            auto interval = std::make_shared<ImuInterval>(FrameId{kRigSession, k - 1}, id,
                                                          times[k - 1], t);
            // The second argument is true for the first interval only, since the chain is still
            // empty then; the append has to come after this call.
            interval->fillSamples(samples, chain->intervals().empty(),
                                  std::numeric_limits<double>::quiet_NaN());
            chain->append(interval);
            // Trims to the start of the interval just filled, not to its end, so the next fill
            // still finds samples from before its own start. With offsets 0, 0.1 and 0.2 the world
            // is left with samples from about 0.1 s on.
            samples.eraseBefore(times[k - 1]);
        }
        world.imuSamples = samples.gyroscope;
        world.imuSamplesAux = samples.accelerometer;
        world.imuChains[kRigSession] = chain;
        pose = std::make_shared<bv::slam::LocalBaPoseComponent>();
        inertial = std::make_shared<bv::slam::LocalBaInertialComponent>();
    }

    static bv::SparseConfig makeConfig()
    {
        bv::SparseConfig c;
        c.inertialWindow = 2;
        return c;
    }

    // The true gravity turned by 2 degrees: where the window starts from.
    Eigen::Vector3d trueGravity() const { return generator.gravity(); }
    // Turning by 2 degrees keeps the length and changes the direction only, by more than the 0.5
    // degrees the solve tests allow at the end.
    bv::slam::Vector3 startGravity() const
    {
        const Eigen::Vector3d g =
            Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()) * generator.gravity();
        return {g[0], g[1], g[2]};
    }

    // Returns shared ownership, so a test can keep looking at a frame after erasing it from the
    // map.
    std::shared_ptr<Frame> frame(uint64_t k) const
    {
        return world.map.findFrameShared(FrameId{kRigSession, k});
    }

    // Nodes for keyframes [0, count): the first fixed unless allFree, the others free.
    void addNodes(size_t count, bool firstFixed = true)
    {
        for (size_t k = 0; k < count; ++k)
            pose->addNode(FrameId{kRigSession, k}, !(firstFixed && k == 0), config, world, false);
    }

    bv::slam::LocalBaComponentList previous() const { return {pose}; }

    // Uses the rig's own request, so the interval count that gathering writes can be read from it
    // afterwards.
    void gather(int32_t requestMode = bv::slam::kLocalBaLocalWindow)
    {
        request.requestMode = requestMode;
        inertial->gatherFromWorld(previous(), request, config, world);
    }

    void prepare() { inertial->prepareProblemData(config, previous()); }

    // The problem of a round: the pose blocks, then the inertial factors.
    void fill(ceres::Problem& problem)
    {
        pose->addToProblem(0, {}, problem);
        inertial->addToProblem(0, previous(), problem);
    }

    // The problem only borrows cost functions, losses and manifolds, so whatever created them has
    // to stay alive for as long as the problem is used.
    static ceres::Problem::Options problemOptions()
    {
        ceres::Problem::Options o;
        o.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        o.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        o.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        return o;
    }

    // A second run's pose and inertial components over the same World.
    struct Components {
        explicit Components(InertialWindowRig& rig)
            : rig(rig), pose(std::make_shared<bv::slam::LocalBaPoseComponent>()),
              inertial(std::make_shared<bv::slam::LocalBaInertialComponent>())
        {
        }
        // The request is local to the call, which leaves the rig's request and its interval count
        // as the first run set them.
        void run(int32_t requestMode)
        {
            bv::slam::LocalBaRequest request;
            request.requestMode = requestMode;
            inertial->gatherFromWorld({pose}, request, rig.config, rig.world);
            inertial->prepareProblemData(rig.config, {pose});
        }
        // A reference, not a copy: the rig has to outlive this object, and the second run sees
        // what the first one wrote to the world.
        InertialWindowRig& rig;
        std::shared_ptr<bv::slam::LocalBaPoseComponent> pose;
        std::shared_ptr<bv::slam::LocalBaInertialComponent> inertial;
    };

    bv::SparseConfig config;
    kvtest::VisualInertialGenerator generator;
    bv::slam::World world;
    std::vector<double> times;
    std::shared_ptr<bv::slam::LocalBaPoseComponent> pose;
    std::shared_ptr<bv::slam::LocalBaInertialComponent> inertial;
    bv::slam::LocalBaRequest request;
};

// Offsets of keyframes every step seconds, count of them.
inline std::vector<double> evenOffsets(size_t count, double step)
{
    std::vector<double> out;
    for (size_t k = 0; k < count; ++k)
        out.push_back(step * double(k));
    return out;
}

} // namespace inertialwindow
