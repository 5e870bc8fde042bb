// The frame's pose and velocity setters keep the inverse pose, the camera poses and the camera
// velocities in step, and tell the pose listeners of every pose change.

#include "slam/records/Frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

using bv::slam::Frame;
using bv::slam::Vector3;

// Builds the rotation from axis and angle as cos·I + (1 - cos)·a·aᵀ + sin·[a]×. The axis may have
// any length except zero, which would divide by zero and fill the pose with NaN. About z this
// gives r(1, 0) = sin and r(0, 1) = -sin, a turn from x towards y.
Pose3d turnAboutAxis(const Vector3& axis, double angle, const Vector3& translation)
{
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double x = axis[0] / n, y = axis[1] / n, z = axis[2] / n;
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    BVMatrix3<double> r;
    r(0, 0) = t * x * x + c, r(0, 1) = t * x * y - s * z, r(0, 2) = t * x * z + s * y;
    r(1, 0) = t * x * y + s * z, r(1, 1) = t * y * y + c, r(1, 2) = t * y * z - s * x;
    r(2, 0) = t * x * z - s * y, r(2, 1) = t * y * z + s * x, r(2, 2) = t * z * z + c;
    return Pose3d::fromRotationAndTranslation(r, {translation[0], translation[1], translation[2]});
}

// Compares all twelve stored values, rotation and translation, with an absolute tolerance. A NaN
// on either side fails the check, so an unset pose does not slip through.
void expectPoseNear(const Pose3d& a, const Pose3d& b)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], 1e-12) << "value " << i;
}

void expectVectorNear(const Vector3& a, const Vector3& b)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-12) << "component " << i;
}

// A tilted axis and a translation with no zero part, so that a transposed rotation, a swapped
// product or a lost translation changes the values compared.
const Pose3d kPose = turnAboutAxis({0.2, -1.0, 0.4}, 0.7, {1.0, -2.0, 0.5});

TEST(FramePoseSetters, FrameWithoutCamerasStoresPoseInverseAndVelocity)
{
    Frame frame;
    frame.angularVelocity = {0.1, 0.2, 0.3};
    frame.setPose(kPose);
    // The angular velocity and the sensor offset are both non-zero, yet the stored linear velocity
    // must be exactly the one given. The lever arm matters only for camera records, and there are
    // none here.
    frame.setLinearVelocity({1.0, 2.0, 3.0}, turnAboutAxis({0, 0, 1}, 0.1, {0.1, 0.0, 0.0}));
    expectPoseNear(frame.pose, kPose);
    expectPoseNear(frame.inversePose, kPose.inversed());
    // Tests the inverse through the product as well, which does not depend on inversed() being
    // right.
    expectPoseNear(frame.pose * frame.inversePose, Pose3d::identity());
    expectVectorNear(frame.linearVelocity, {1.0, 2.0, 3.0});
    EXPECT_TRUE(frame.cameras.empty());
}

TEST(FramePoseSetters, CamerasFollowPoseTimesExtrinsic)
{
    Frame frame;
    frame.cameras.resize(2);
    frame.cameras[0].bodyFromCamera = turnAboutAxis({1, 0, 0}, 0.3, {0.05, 0.0, 0.0});
    frame.cameras[1].bodyFromCamera = turnAboutAxis({0, 1, 1}, -0.2, {-0.05, 0.01, 0.02});
    frame.setPose(kPose);
    for (const auto& camera : frame.cameras) {
        // The extrinsic is applied on the right: a point goes from camera to body first and then
        // from body to world. The two turns are about different axes, so the reverse order would
        // give another pose.
        const Pose3d expected = kPose * camera.bodyFromCamera;
        expectPoseNear(camera.cameraPose, expected);
        expectPoseNear(camera.inverseCameraPose, expected.inversed());
    }
    // A second move replaces all of them.
    const Pose3d moved = turnAboutAxis({0, 0, 1}, 1.2, {3.0, 0.0, -1.0});
    // The result must come from the new pose and the extrinsic alone. Applying the move on top of
    // the earlier camera pose would fail here.
    frame.setPose(moved);
    expectPoseNear(frame.inversePose, moved.inversed());
    expectPoseNear(frame.cameras[1].cameraPose, moved * frame.cameras[1].bodyFromCamera);
}

TEST(FramePoseSetters, ListenersRunOncePerSetInOrder)
{
    auto frame = std::make_shared<Frame>();
    std::vector<int> calls;
    frame->poseListeners = std::make_shared<bv::slam::PoseListenerList>();
    // The frame is captured by reference. Capturing the shared pointer by value would make the
    // frame own a listener that owns the frame, and neither would be freed.
    frame->poseListeners->push_back([&](const std::shared_ptr<Frame>& f) {
        EXPECT_EQ(f, frame);
        // The listener sees the new pose already in step.
        expectPoseNear(f->pose * f->inversePose, Pose3d::identity());
        calls.push_back(1);
    });
    frame->poseListeners->push_back([&](const std::shared_ptr<Frame>&) { calls.push_back(2); });
    frame->setPose(kPose);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    // Listeners cannot take a call to mean that the pose differs from the one before.
    frame->setPose(kPose); // the same value still counts as a move
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2}));
    // Velocity changes do not notify.
    frame->setLinearVelocity({0.0, 0.0, 1.0}, Pose3d::identity());
    EXPECT_EQ(calls.size(), 4u);
}

TEST(FramePoseSetters, EmptyListenerRaises)
{
    Frame frame;
    int calls = 0;
    frame.poseListeners = std::make_shared<bv::slam::PoseListenerList>();
    frame.poseListeners->push_back([&](const std::shared_ptr<Frame>&) { ++calls; });
    // Calling an empty std::function throws std::bad_function_call. It is placed second so that
    // the count shows the listener before it did run.
    frame.poseListeners->push_back(bv::slam::PoseListener());
    // The exception reaches the caller of setPose, so a throwing listener stops the ones after it
    // but does not undo the move.
    EXPECT_THROW(frame.setPose(kPose), std::bad_function_call);
    EXPECT_EQ(calls, 1);
    // The pose was stored before the listeners ran.
    expectPoseNear(frame.inversePose, kPose.inversed());
}

// Checks the rigid body rule for the velocity of a point away from the body origin. Both camera
// records must get the same value, that of the sensor pose passed in, even though their own
// extrinsics differ.
TEST(FramePoseSetters, CameraVelocityIsTheSensorPointVelocity)
{
    Frame frame;
    frame.cameras.resize(2);
    frame.cameras[1].bodyFromCamera = turnAboutAxis({0, 1, 0}, 0.5, {0.2, 0.0, 0.0});
    frame.setPose(kPose);
    const Vector3 velocity = {0.5, -1.0, 2.0};
    // Maps body to sensor coordinates. That is why the sensor's position in the body is read
    // further down from the translation of its inverse.
    const Pose3d sensorPose = turnAboutAxis({1, 1, 0}, 0.4, {0.1, -0.2, 0.3});

    struct Row {
        const char* name;
        Vector3 angularVelocity;
        Pose3d sensorPose;
        // Marks the rows where the added term vanishes, because either the rotation or the lever
        // arm is zero.
        bool expectBodyVelocity;
    };
    const Row rows[] = {
        {"no rotation", {0.0, 0.0, 0.0}, sensorPose, true},
        {"sensor at the body origin", {0.3, -0.4, 1.1}, Pose3d::identity(), true},
        {"rotating with a lever arm", {0.3, -0.4, 1.1}, sensorPose, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Has to be set before setLinearVelocity, which works out the camera velocities from it
        // during the call.
        frame.angularVelocity = row.angularVelocity;
        frame.setLinearVelocity(velocity, row.sensorPose);
        expectVectorNear(frame.linearVelocity, velocity);
        Vector3 expected = velocity;
        if (!row.expectBodyVelocity) {
            // velocity + (R·ω) × (R·c), c the sensor's position in the body.
            const Pose3d rotationOnly = Pose3d::fromRotationAndTranslation(kPose.rotation(),
                                                                           {0.0, 0.0, 0.0});
            // Multiplying by the full pose would add the frame's position to the angular velocity
            // and the lever arm. Both are directions with a length, so only the rotation may act
            // on them.
            const BVVector3<double> w = rotationOnly * BVVector3<double>{
                row.angularVelocity[0], row.angularVelocity[1], row.angularVelocity[2]};
            const BVVector3<double> c = row.sensorPose.inversed().translation();
            const BVVector3<double> a = rotationOnly * c;
            expected = {velocity[0] + w.y * a.z - w.z * a.y, velocity[1] + w.z * a.x - w.x * a.z,
                        velocity[2] + w.x * a.y - w.y * a.x};
            // Makes sure the lever arm has a visible effect. If the cross product were near zero,
            // this row would pass even when the term was left out.
            EXPECT_GT(std::abs(expected[0] - velocity[0]), 1e-3);
        }
        for (const auto& camera : frame.cameras)
            expectVectorNear(camera.linearVelocity, expected);
    }
}

} // namespace
