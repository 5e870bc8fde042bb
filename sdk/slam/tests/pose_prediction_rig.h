#pragma once

// A World set up for the live-frame prediction tests: one session with an IMU chain, biases and
// gravity, a camera on a lever arm off the IMU of the test-support IMU fixture (a turning, swaying
// device: gyroscope 200 Hz, accelerometer 100 Hz, gravity along −z), the fixture's samples aligned
// by the tracker's IMU input buffer into the World's pending samples, and frames at 30 Hz whose
// poses and velocities are the fixture's truth.

#include "slam/world/ImuInputBuffer.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "slam/records/SparseConfig.h"

#include "base/geometry/Rotations.h"
#include "imu_segment_builder.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace predictiontest {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::Vector3;
using bv::slam::World;

constexpr uint64_t kSession = 2;
constexpr double kFrameRate = 30.0;
constexpr double kGravity = 9.81;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kRadiansPerDegree = 3.141592653589793 / 180.0;
// The frame before the live one is frame kPreviousIndex of the stream.
constexpr int kPreviousIndex = 15;

kvtest::ImuFixtureSettings movingDevice(double gyroBias = 0.0);

// Maps camera coordinates into IMU coordinates: a small turn and a 6 cm lever arm.
Pose3d cameraExtrinsic();

// The angle of the rotation between a and b, from both the sine and the cosine of Raᵀ·Rb so that
// small angles of single-precision poses stay exact.
double angleBetween(const Pose3d& a, const Pose3d& b);

double distanceBetween(const Pose3d& a, const Pose3d& b);

struct Rig {
    explicit Rig(const kvtest::ImuFixtureSettings& settings = movingDevice());

    // The pending samples reach this far past the live frame.
    static constexpr double kSampleLead = 0.02;

    static double frameTime(int index) { return 100.0 + index / kFrameRate; }
    double liveTime() const { return frameTime(kPreviousIndex + 1); }

    Pose3d truePose(double t) const;

    // The IMU's world velocity of the fixture at t.
    Vector3 imuVelocity(double t) const;

    // The camera body's angular velocity (its own axes) at t.
    Vector3 bodyRate(double t) const;

    std::shared_ptr<Frame> frameAt(int index);

    static std::shared_ptr<bv::slam::LiveFrameSlot> slotOf(const std::shared_ptr<Frame>& frame);

    // The World's pending samples: the fixture's gyroscope and accelerometer samples up to t
    // (and the accelerometer sample after it, so the last gyroscope sample gets its partner),
    // aligned by the input buffer.
    void feedSamplesUntil(double t);

    // Drops the pending samples from end on and closes them with a pair interpolated at end.
    void cutSamplesAt(double end);

    bv::SparseConfig config;
    kvtest::ImuFixture fixture;
    std::unique_ptr<World> world;
    std::shared_ptr<Frame> previous;
    std::shared_ptr<Frame> live;
    std::shared_ptr<Frame> holder;
};

} // namespace predictiontest
