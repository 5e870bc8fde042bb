#include "slam/records/Frame.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace bv {
namespace slam {

namespace {

Vector3 rotate(const Pose3d& pose, const Vector3& v)
{
    return {pose.m[0] * v[0] + pose.m[3] * v[1] + pose.m[6] * v[2],
            pose.m[1] * v[0] + pose.m[4] * v[1] + pose.m[7] * v[2],
            pose.m[2] * v[0] + pose.m[5] * v[1] + pose.m[8] * v[2]};
}

Vector3 cross(const Vector3& a, const Vector3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

} // namespace

Frame::Frame(const Frame& other) : FrameFields(other), std::enable_shared_from_this<Frame>()
{
    adoptCameraRecords();
}

Frame::Frame(Frame&& other) noexcept
    : FrameFields(std::move(other)), std::enable_shared_from_this<Frame>()
{
    adoptCameraRecords();
}

Frame& Frame::operator=(const Frame& other)
{
    if (this != &other) {
        FrameFields::operator=(other);
        adoptCameraRecords();
    }
    return *this;
}

Frame& Frame::operator=(Frame&& other) noexcept
{
    if (this != &other) {
        FrameFields::operator=(std::move(other));
        adoptCameraRecords();
    }
    return *this;
}

void Frame::adoptCameraRecords()
{
    for (auto& camera : cameras)
        camera.owner = this;
}

void Frame::setPose(const Pose3d& worldFromBody)
{
    pose = worldFromBody;
    inversePose = worldFromBody.inversed();
    for (auto& camera : cameras) {
        camera.cameraPose = pose * camera.bodyFromCamera;
        camera.inverseCameraPose = camera.cameraPose.inversed();
    }
    if (!poseListeners)
        return;
    // A copy of the list keeps it alive should a listener replace it.
    const std::shared_ptr<PoseListenerList> listeners = poseListeners;
    const std::shared_ptr<Frame> self = weak_from_this().lock();
    for (const auto& listener : *listeners)
        if (listener)
            listener(self);
}

void Frame::setLinearVelocity(const Vector3& velocity)
{
    linearVelocity = velocity;
    for (auto& camera : cameras)
        camera.linearVelocity = sensorVelocityInWorld(camera.bodyFromCamera.inversed());
}

Vector3 Frame::angularVelocityInWorld() const { return rotate(pose, angularVelocity); }

Vector3 Frame::sensorVelocityInWorld(const Pose3d& sensorPose) const
{
    const Pose3d sensorInBody = sensorPose.inversed();
    const Vector3 leverArm = {sensorInBody.m[9], sensorInBody.m[10], sensorInBody.m[11]};
    const Vector3 spin = cross(angularVelocityInWorld(), rotate(pose, leverArm));
    return {linearVelocity[0] + spin[0], linearVelocity[1] + spin[1],
            linearVelocity[2] + spin[2]};
}

int32_t Frame::referenceCameraIndex() const
{
    if (cameras.empty())
        return kFrameCamera;
    for (size_t i = cameras.size(); i-- > 0;)
        if (cameras[i].cameraRole == FrameImageData::kReferenceRole)
            return static_cast<int32_t>(i);
    return -1;
}

KeypointSet& Frame::detectedKeypointsOfCamera(int32_t camera)
{
    if (camera == kFrameCamera)
        return detectedKeypoints;
    if (camera < 0 || static_cast<size_t>(camera) >= cameras.size())
        throw std::out_of_range("camera index " + std::to_string(camera) + " outside the frame's " +
                                std::to_string(cameras.size()) + " camera records");
    return cameras[static_cast<size_t>(camera)].detectedKeypoints;
}

} // namespace slam
} // namespace bv
