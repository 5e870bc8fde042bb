#pragma once

// A World for the small-window tests: the visual-inertial generator's trajectory and points, a
// map keyframe at its first frame that hosts every point (with a local-BA covariance), the IMU
// samples pending in the World, and live frames at the camera rate whose keypoints are the
// points' true projections, matched to the points through the frame record. Each step makes
// the next live frame (its pose the truth moved by a small offset, its velocity and biases
// carried over from the last refined frame) and runs the refiner.

#include "imu_segment_builder.h"

#include "slam/records/ImuSettings.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/SmallWindowRefiner.h"
#include "slam/world/World.h"

#include "kvtest/VisualInertialGenerator.h"

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <vector>

namespace smallwindowtest {

using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;

constexpr uint64_t kSwSession = 1;

inline kvtest::VisualInertialSettings swSettings(double duration)
{
    kvtest::VisualInertialSettings s;
    s.duration = duration;
    s.imuRate = 200.0;
    s.cameraRate = 30.0;
    s.gyroBias[0] = 0.01;
    s.gyroBias[1] = -0.01;
    s.gyroBias[2] = 0.01;
    s.accelBias[0] = 0.05;
    s.accelBias[1] = -0.05;
    s.accelBias[2] = 0.05;
    return s;
}

inline bv::SparseConfig swConfig()
{
    bv::SparseConfig c;
    c.inertialWindow = 2;
    c.smallWindowRefinement = true;
    c.localBaSynchronous = false;
    c.estimatedImuBiases = 2; // the live biases both count
    return c;
}

inline bv::slam::Vector3 vec3(const Eigen::Vector3d& v) { return {v[0], v[1], v[2]}; }

class SmallWindowRig
{
public:
    explicit SmallWindowRig(const bv::SparseConfig& c = swConfig(), double duration = 11.0)
        : config(c), generator(swSettings(duration)), world(c)
    {
        world.inertialState.imuFromColor = generator.settings().imuFromCamera;
        world.inertialState.applyNoiseSettings(bv::ImuSettings());
        world.sessionId = kSwSession;
        world.sessionStateTable()[kSwSession].biasesPerFrame = true;
        world.imuSamples = generator.gyroscope();
        world.imuSamplesAux = generator.accelerometer();
        auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
        chain->start(FrameId{kSwSession, 0});
        world.imuChains[kSwSession] = chain;

        keyframe = makeFrame(0, false);
        keyframe->keyframeStatus = 2;
        for (size_t j = 0; j < generator.points().size(); ++j)
            pointRefs.push_back(keyframe->addPointFeature(
                FeatureRef::kFrameCamera, int32_t(j), 0, vec3(generator.points()[j]), {},
                {0.0, 0.0, 1.0}, 0.0, 100.0));
        setLocalBaCovariance(*keyframe);
        world.map.insert(keyframe);
        world.recentKeyframes.push_front(keyframe->id);
        auto reference = std::make_shared<LiveFrameSlot>();
        reference->frame = keyframe;
        world.previousFrameSlot = reference;
        last = keyframe;
    }

    // An 18 x 18 diagonal covariance in the frame's joint record: pose, velocity, biases, gravity.
    static void setLocalBaCovariance(Frame& frame)
    {
        bv::slam::InertialJointCovariance joint;
        Eigen::VectorXd d(18);
        d << Eigen::VectorXd::Constant(6, 1e-6), Eigen::VectorXd::Constant(3, 1e-4),
            Eigen::VectorXd::Constant(3, 1e-4), Eigen::VectorXd::Constant(3, 1e-2),
            Eigen::VectorXd::Constant(3, 1e-4);
        joint.covariance.matrix = d.asDiagonal();
        joint.covariance.includePose = true;
        joint.covariance.includeGravity = true;
        joint.marker = 0;
        bv::slam::writeStoredJointCovariance(joint, frame);
    }

    // Generator frame `index` with the true pose (moved by the offset when perturbed), true IMU
    // velocity, zero angular velocity, the start biases and true gravity, and the true
    // projections of the points it sees as level-0 keypoints of its own camera.
    std::shared_ptr<Frame> makeFrame(size_t index, bool perturbed)
    {
        const double t = generator.frameTimes()[index];
        Pose3d pose = generator.cameraPoses()[index];
        if (perturbed) {
            pose.m[9] += 0.01;
            pose.m[11] -= 0.005;
        }
        auto frame = imutest::makeFrame(FrameId{kSwSession, index}, t, pose);
        frame->primaryIntrinsics = KV::Intrinsics(camera.width, camera.height, float(camera.fx),
                                                  float(camera.fy), float(camera.cx),
                                                  float(camera.cy), 0, 0, 0, 0, 0);
        frame->cameraKind = 1;
        frame->angularVelocity = {0.0, 0.0, 0.0};
        frame->linearVelocity = vec3(generator.imuVelocityAt(t));
        frame->imuBiases.gyroBias = {0.0, 0.0, 0.0};
        frame->imuBiases.accelBias = {0.0, 0.0, 0.0};
        frame->imuBiases.gravity = vec3(generator.gravity());
        for (size_t j = 0; j < generator.points().size(); ++j) {
            Eigen::Vector2d pixel;
            if (!generator.project(index, generator.points()[j], camera, pixel))
                continue;
            bv::KeyPoint k;
            k.x = float(pixel.x());
            k.y = float(pixel.y());
            k.size = 7.0f;
            k.octave = 0;
            bv::slam::FeatureMatch m;
            m.frameId = frame->id;
            m.feature = pointRefs.empty() ? FeatureRef() : pointRefs[j];
            m.cameraIndex = FeatureRef::kFrameCamera;
            m.keypointIndex = int32_t(frame->detectedKeypoints.keypoints.size());
            matchesOf[index].push_back(m);
            frame->detectedKeypoints.keypoints.push_back(k);
        }
        return frame;
    }

    // The next live frame, its velocity and biases carried over from the last refined frame.
    std::shared_ptr<LiveFrameSlot> nextLiveFrame()
    {
        auto frame = makeFrame(next, true);
        frame->linearVelocity = last->linearVelocity;
        frame->imuBiases = last->imuBiases;
        auto slot = std::make_shared<LiveFrameSlot>();
        slot->frame = frame;
        slot->matchesA = matchesOf[next];
        if (world.liveFrameSlot)
            world.previousFrameSlot = world.liveFrameSlot;
        world.liveFrameSlot = slot;
        ++next;
        return slot;
    }

    bool step()
    {
        const auto slot = nextLiveFrame();
        const bool refined = refiner.refine(config, world);
        if (refined)
            last = slot->frame;
        return refined;
    }

    double poseError(const Frame& frame) const
    {
        const Pose3d& truth = generator.cameraPoses()[size_t(frame.id.w1)];
        return (Eigen::Vector3d(frame.pose.m[9], frame.pose.m[10], frame.pose.m[11]) -
                Eigen::Vector3d(truth.m[9], truth.m[10], truth.m[11]))
            .norm();
    }

    bv::SparseConfig config;
    kvtest::VisualInertialGenerator generator;
    bv::slam::World world;
    kvtest::PinholeCamera camera;
    std::shared_ptr<Frame> keyframe;
    std::shared_ptr<Frame> last;
    std::vector<FeatureRef> pointRefs;
    std::map<size_t, std::vector<bv::slam::FeatureMatch>> matchesOf;
    bv::slam::SmallWindowRefiner refiner;
    size_t next = 1;
};

} // namespace smallwindowtest
