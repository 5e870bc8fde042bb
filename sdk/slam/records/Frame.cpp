/*
 * Keeps a frame's derived state in step with its pose and velocity, and resolves and adds feature
 * slots. setPose recomputes the inverse and the camera poses before listeners run; the velocity
 * setters convert between body and sensor through the current pose and angular velocity, so both
 * must be up to date when they are called. Lines are stored in body coordinates and named by
 * handles, which still resolve after the slot array grows. Copies and moves point the camera
 * records at their new frame.
 */
#include "slam/records/Frame.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace bv {
namespace slam {

namespace {

// The rotation lies in m column by column, the translation in m[9] to m[11]: v = (1, 0, 0) gives
// (m[0], m[1], m[2]). Directions and velocities need this alone, since they must not be shifted.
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

Vector3 transformPoint(const Pose3d& pose, const Vector3& p)
{
    const Vector3 r = rotate(pose, p);
    return {r[0] + pose.m[9], r[1] + pose.m[10], r[2] + pose.m[11]};
}

// The slot a handle names in slots, null when it does not resolve.
template <typename Slot>
Slot* resolveSlot(std::vector<Slot>& slots, const FeatureRef& ref)
{
    if (ref.slot < 0 || static_cast<uint64_t>(ref.slot) >= slots.size())
        return nullptr;
    Slot& slot = slots[static_cast<size_t>(ref.slot)];
    return slot.ref == ref ? &slot : nullptr;
}

} // namespace

std::shared_ptr<Frame> makeSharedFrame() { return std::make_shared<Frame>(); }

Frame::Frame() : FrameFields(), std::enable_shared_from_this<Frame>() {}

// The shared_from_this base starts empty, so the copy does not inherit the source's shared pointer
// identity; its own is set when a shared pointer takes it.
Frame::Frame(const Frame& other) : FrameFields(other), std::enable_shared_from_this<Frame>()
{
    adoptCameraRecords();
}

Frame::Frame(Frame&& other) noexcept
    : FrameFields(std::move(other)), std::enable_shared_from_this<Frame>()
{
    adoptCameraRecords();
}

Frame::~Frame() = default;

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

// Covers the records present at the call, so it must run again after records are added or
// replaced.
void Frame::adoptCameraRecords()
{
    for (auto& camera : cameras)
        camera.owner = this;
}

void Frame::setPose(const Pose3d& worldFromBody)
{
    pose = worldFromBody;
    inversePose = worldFromBody.inversed();
    // The new pose is already stored here and the listeners come last, so a callback sees the pose
    // and the camera poses derived from it agree.
    for (auto& camera : cameras) {
        camera.cameraPose = pose * camera.bodyFromCamera;
        camera.inverseCameraPose = camera.cameraPose.inversed();
    }
    notifyChanged();
}

void Frame::notifyChanged()
{
    if (!poseListeners)
        return;
    // A copy of the list keeps it alive should a listener replace it.
    const std::shared_ptr<PoseListenerList> listeners = poseListeners;
    // lock gives an empty pointer for a frame that no shared pointer holds, where shared_from_this
    // would throw.
    const std::shared_ptr<Frame> self = weak_from_this().lock();
    for (const auto& listener : *listeners)
        listener(self);
}

void Frame::setLinearVelocity(const Vector3& velocity, const Pose3d& sensorPose)
{
    linearVelocity = velocity;
    if (cameras.empty())
        return;
    // Reads the linearVelocity stored just above, so the order matters.
    const Vector3 cameraVelocity = sensorVelocityInWorld(sensorPose);
    for (auto& camera : cameras)
        camera.linearVelocity = cameraVelocity;
}

void Frame::setLinearVelocityFromCamera(const Vector3& velocity, const Pose3d& sensorPose)
{
    const Pose3d sensorInBody = sensorPose.inversed();
    const Vector3 leverArm = {sensorInBody.m[9], sensorInBody.m[10], sensorInBody.m[11]};
    // A sensor at the body origin moves with the body, whatever the angular velocity (also when
    // it is unset).
    const bool atOrigin = leverArm[0] == 0.0 && leverArm[1] == 0.0 && leverArm[2] == 0.0;
    // Zero times NaN is NaN, so without this case an unset angular velocity would spoil the result
    // even for a zero lever arm.
    const Vector3 spin = atOrigin ? Vector3{0.0, 0.0, 0.0}
                                  : cross(angularVelocityInWorld(), rotate(pose, leverArm));
    linearVelocity = {velocity[0] - spin[0], velocity[1] - spin[1], velocity[2] - spin[2]};
    for (auto& camera : cameras)
        camera.linearVelocity = velocity;
}

Vector3 Frame::angularVelocityInWorld() const { return rotate(pose, angularVelocity); }

Pose3f Frame::selectedCameraExtrinsics() const
{
    if (selectedCamera < 0 || static_cast<size_t>(selectedCamera) >= cameraExtrinsics.size())
        return Pose3f();
    const StoredExtrinsics& e = cameraExtrinsics[static_cast<size_t>(selectedCamera)];
    return Pose3f::fromTranslationAndQuaternion({e[0], e[1], e[2]}, {e[3], e[4], e[5], e[6]});
}

Pose3d Frame::cameraPoseFromExtrinsics() const
{
    return pose * selectedCameraExtrinsics().toPose3d();
}

int32_t Frame::leadingCameraKind() const
{
    return cameras.empty() ? cameraKind : cameras.front().cameraKind;
}

// With an identity pose, angular velocity (0, 0, 1), lever arm (1, 0, 0) and body velocity (2, 0,
// 0), spin is (0, 1, 0) and the result (2, 1, 0).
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
    // Counts down with an unsigned index: the test reads i before the decrement, so three records
    // are visited as 2, 1, 0 and the body never sees a wrapped index.
    for (size_t i = cameras.size(); i-- > 0;)
        if (cameras[i].cameraRole == FrameImageData::kReferenceRole)
            return static_cast<int32_t>(i);
    return -1;
}

PointFeature* Frame::pointFeature(const FeatureRef& ref) { return resolveSlot(pointFeatures, ref); }

const PointFeature* Frame::pointFeature(const FeatureRef& ref) const
{
    return const_cast<Frame*>(this)->pointFeature(ref);
}

LineFeature* Frame::lineFeature(const FeatureRef& ref) { return resolveSlot(lineFeatures, ref); }

const LineFeature* Frame::lineFeature(const FeatureRef& ref) const
{
    return const_cast<Frame*>(this)->lineFeature(ref);
}

FeatureRef Frame::addLineFeature(int32_t camera, int32_t detection, int32_t kind,
                                 const Vector3& startWorld, const Vector3& endWorld,
                                 const LineDescriptor* descriptor)
{
    const Vector3 start = transformPoint(inversePose, startWorld);
    const Vector3 end = transformPoint(inversePose, endWorld);
    FeatureRef ref;
    ref.frame = id;
    ref.camera = camera;
    ref.detection = detection;
    // A free-list entry outside the slot array (a damaged saved frame) is dropped, not used.
    while (!freeLineSlots.empty()) {
        // With six slots and a free list of {4, 9}, 9 is popped and dropped, then 4 is popped and
        // reused; a list with no usable entry falls through to the append.
        const int32_t index = freeLineSlots.back();
        freeLineSlots.pop_back();
        if (index < 0 || static_cast<size_t>(index) >= lineFeatures.size())
            continue;
        ref.slot = index;
        // Overwriting releases the slot's old listener list and sample points.
        lineFeatures[static_cast<size_t>(index)] = LineFeature(kind, ref, start, end, descriptor);
        ++lineFeatureCount;
        return ref;
    }
    // The index is taken before the append. Growth may move the slots, so pointers from
    // lineFeature must not be kept across this call; handles still resolve.
    ref.slot = static_cast<int64_t>(lineFeatures.size());
    lineFeatures.emplace_back(kind, ref, start, end, descriptor);
    ++lineFeatureCount;
    return ref;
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
