/*
 * Builds the small world that the neighbourhood tests query: frames, landmark references,
 * observations and match lists. The free functions make plain values, and the LocalMap methods
 * enter them in one shared World. addKeyframe registers a frame in both the map and the
 * observation index; see and seeLine then add observations by keyframe number, without creating or
 * checking the frame. The live frame goes into its own slot and is entered in neither the map nor
 * the index.
 */
#include "local_map_fixture.h"

// The bodies of the fixture in local_map_fixture.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

Pose3d local_map::poseAt(double x, double y, double z, double yawDegrees)
{
    constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
    const double a = yawDegrees * kRadiansPerDegree;
    Pose3d pose = Pose3d::identity();
    // The rotation entries come before the translation in m[9] to m[11]. A yaw of 90 degrees gives
    // m[2] = -1 and m[6] = 1, with m[0] and m[8] zero up to rounding.
    pose.m[0] = std::cos(a);
    pose.m[2] = -std::sin(a);
    pose.m[6] = std::sin(a);
    pose.m[8] = std::cos(a);
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

bv::slam::FeatureRef local_map::landmark(int64_t slot)
{
    FeatureRef ref;
    // Landmarks share the frame id {9, 9}, which kf cannot produce, as its ids begin with 2; the
    // slot tells them apart.
    ref.frame = FrameId{9, 9};
    ref.camera = 0;
    ref.detection = static_cast<int32_t>(slot);
    ref.slot = slot;
    return ref;
}

bv::slam::FrameImageData local_map::cameraRecord(const FrameId& owner, int32_t index, int32_t role,
                                                 const Pose3d& bodyFromCamera)
{
    bv::slam::FrameImageData record;
    record.frameId = owner;
    record.cameraIndex = index;
    record.cameraRole = role;
    record.cameraKind = 3;
    record.primaryIntrinsics = KV::Intrinsics(640, 480, 500.f, 500.f, 320.f, 240.f, 0.f, 0.f,
                                              0.f, 0.f, 0.f);
    record.bodyFromCamera = bodyFromCamera;
    return record;
}

std::shared_ptr<bv::slam::Frame> local_map::LocalMap::addKeyframe(uint64_t index, const Pose3d& pose,
                                                                  std::vector<bv::slam::FrameImageData> cameras)
{
    auto frame = std::make_shared<Frame>();
    frame->id = kf(index);
    frame->cameras = std::move(cameras);
    // The owner is set after the move, on the records the frame now holds, and is a plain pointer
    // that does not keep the frame alive.
    for (auto& record : frame->cameras)
        record.owner = frame.get();
    frame->setPose(pose);
    world.map.insert(frame);
    world.observationIndex.addFrame(frame->id);
    return frame;
}

void local_map::LocalMap::see(int64_t l, std::initializer_list<uint64_t> keyframes, int32_t camera)
{
    for (uint64_t k : keyframes) {
        FeatureMatch o;
        o.frameId = kf(k);
        o.feature = landmark(l);
        o.cameraIndex = camera;
        // The landmark number doubles as the keypoint index: see(7, {1, 2}) records keypoint 7 in
        // frames {2, 1} and {2, 2}.
        o.keypointIndex = static_cast<int32_t>(l);
        world.observationIndex.addPointObservation(o);
    }
}

void local_map::LocalMap::seeLine(int64_t l, std::initializer_list<uint64_t> keyframes)
{
    for (uint64_t k : keyframes) {
        FeatureMatch o;
        o.frameId = kf(k);
        o.feature = landmark(l);
        o.cameraIndex = FeatureRef::kFrameCamera;
        o.keypointIndex = static_cast<int32_t>(l);
        world.observationIndex.addLineObservation(o);
    }
}

std::vector<bv::slam::FeatureMatch> local_map::LocalMap::matches(std::initializer_list<int64_t> landmarks)
{
    std::vector<FeatureMatch> out;
    for (int64_t l : landmarks) {
        FeatureMatch m;
        m.feature = landmark(l);
        out.push_back(m);
    }
    return out;
}

std::shared_ptr<bv::slam::Frame> local_map::LocalMap::makeLiveFrame(const Pose3d& pose,
                                                                    std::vector<bv::slam::FrameImageData> cameras)
{
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    auto frame = std::make_shared<Frame>();
    // The id begins with 2 like those of the keyframes, so index 1000 must stay free of keyframes.
    frame->id = FrameId{2, 1000};
    frame->cameras = std::move(cameras);
    for (auto& record : frame->cameras)
        record.owner = frame.get();
    frame->setPose(pose);
    world.liveFrameSlot->frame = frame;
    return frame;
}
