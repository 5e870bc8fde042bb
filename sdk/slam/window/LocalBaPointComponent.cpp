// The point landmark component: its set-up from the World (the frames of the pose component with
// their observations, cameras and point slots) and the visit of its blocks.

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "base/geometry/PoseHelpers.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace bv {
namespace slam {

// Builds the working set of the point adjustment: for the frames of the pose component it collects
// observations, cameras and one landmark per point slot, with positions turned into world
// coordinates. An observation finds its landmark through the host frame id and the slot index, so
// landmark vectors must mirror the slot order. Gathering comes first, since the residuals, the
// block visit and the write-back all work on the landmarks stored here. The solver uses the
// address of each position, so the vectors must not grow or move while a problem refers to them.
const char* const kLocalBaRunMarkerFlag = "localBaRunMarker";

namespace {

// An image pose this close to the identity (entries in single precision) puts the camera at the
// body.
constexpr float kIdentityPoseTolerance = 1e-7f;
constexpr int32_t kDroppedObservation = 1;
constexpr int kPoseEntries = 12;

bool isUsableRef(const FeatureRef& ref)
{
    return ref.frame.isValid() && ref.camera != FeatureRef::kUnsetIndex &&
           ref.detection != FeatureRef::kUnsetIndex && ref.slot != FeatureRef::kUnsetSlot;
}

// Both values are narrowed before they are compared, so differences below single precision do not
// count.
bool nearlyEqualFloat(double a, double b)
{
    const float fa = static_cast<float>(a), fb = static_cast<float>(b);
    if (std::isnan(fa) || std::isnan(fb))
        return std::isnan(fa) && std::isnan(fb);
    return std::fabs(fa - fb) <= kIdentityPoseTolerance;
}

// Whether the pose is the identity: its rotation made orthonormal first, every entry compared in
// single precision, NaN equal to NaN.
bool isIdentityPose(Pose3d pose)
{
    orthonormalizeRotation3dInPlace(pose.m);
    const Pose3d identity = Pose3d::identity();
    for (int i = 0; i < kPoseEntries; ++i)
        if (!nearlyEqualFloat(pose.m[i], identity.m[i]))
            return false;
    return true;
}

void fillIntrinsics(PointBaCamera& camera, const KV::Intrinsics& intrinsics)
{
    camera.intrinsics[0] = intrinsics.fx;
    camera.intrinsics[1] = intrinsics.fy;
    camera.intrinsics[2] = intrinsics.cx;
    camera.intrinsics[3] = intrinsics.cy;
}

void fillExtrinsic(PointBaCamera& camera, const Pose3d& bodyFromCamera)
{
    cameraExtrinsicFromBody(bodyFromCamera, camera.rotation, camera.translation);
}

void gatherCameras(Frame& frame, PointBaFrame& target)
{
    // A frame without image records gets a single camera at index 0 from its own intrinsics.
    // Observations marked with kFrameCamera are later mapped to that index.
    if (frame.cameras.empty()) {
        target.cameras.resize(1);
        PointBaCamera& camera = target.cameras[0];
        fillIntrinsics(camera, frame.primaryIntrinsics);
        camera.setNaNExtrinsic();
        camera.keypoints = frame.detectedKeypoints.keypointPositions();
        return;
    }
    target.cameras.resize(frame.cameras.size());
    for (size_t i = 0; i < frame.cameras.size(); ++i) {
        FrameImageData& image = frame.cameras[i];
        // An image without keypoints keeps its default entry, so later cameras stay at their own
        // index. Its null keypoint pointer makes the residual set-up pass over observations that
        // name it.
        if (image.detectedKeypoints.keypoints.empty())
            continue;
        PointBaCamera& camera = target.cameras[i];
        fillExtrinsic(camera, image.bodyFromCamera);
        fillIntrinsics(camera, image.primaryIntrinsics);
        camera.keypoints = image.detectedKeypoints.keypointPositions();
    }
}

// One landmark per point slot of the frame, in slot order (empty slots keep their place).
void gatherLandmarks(const Frame& frame, bool hostFree, PointBaFrame& target)
{
    target.landmarks.reserve(target.landmarks.size() + frame.pointFeatures.size());
    for (const PointFeature& slot : frame.pointFeatures) {
        PointBaLandmark landmark;
        // An unusable slot still adds a landmark, with an unset ref and NaN position. Dropping it
        // would shift later ones: with slot 1 empty, the point of slot 2 would land at index 1.
        if (isUsableRef(slot.ref)) {
            landmark.ref = slot.ref;
            const Vector3& p = slot.position();
            for (int k = 0; k < 3; ++k)
                landmark.position[k] = frame.pose.r(k, 0) * p[0] + frame.pose.r(k, 1) * p[1] +
                                       frame.pose.r(k, 2) * p[2] + frame.pose.m[9 + k];
            landmark.hostFree = hostFree;
        }
        target.landmarks.push_back(landmark);
    }
    // The frame's pose at gathering is kept with the landmarks, because a host without a pose node
    // has no solver block to take it from.
    const Se3Pose<double> block = toQuaternionTranslation(frame.inversePose);
    std::copy(block.values, block.values + Se3Pose<double>::kSize, target.cameraFromWorld);
}

void eraseDropped(std::vector<PointObservation>& observations)
{
    observations.erase(std::remove_if(observations.begin(), observations.end(),
                                      [](const PointObservation& o) {
                                          return o.provisional == kDroppedObservation;
                                      }),
                       observations.end());
}

} // namespace

bool cameraExtrinsicFromBody(const Pose3d& bodyFromCamera, float* rotation, float* translation)
{
    // Callers recognise this case by the NaN translation, which selects the residual without an
    // extrinsic.
    if (isIdentityPose(bodyFromCamera)) {
        std::fill(rotation, rotation + 4, kPointBaNaNf);
        std::fill(translation, translation + 3, kPointBaNaNf);
        return false;
    }
    const Se3Pose<double> extrinsic = toQuaternionTranslation(bodyFromCamera.inversed());
    float quaternion[4];
    double norm = 0.0;
    for (int i = 0; i < 4; ++i) {
        quaternion[i] = static_cast<float>(extrinsic.values[i]);
        // The norm is taken from the narrowed values, so dividing by it also removes the length
        // error that rounding to single precision brought in.
        norm += double(quaternion[i]) * double(quaternion[i]);
    }
    norm = std::sqrt(norm);
    for (int i = 0; i < 4; ++i)
        rotation[i] = static_cast<float>(quaternion[i] / norm);
    for (int i = 0; i < 3; ++i)
        translation[i] = static_cast<float>(extrinsic.translation()[i]);
    return true;
}

bool isUsableFeatureRef(const FeatureRef& ref)
{
    return isUsableRef(ref);
}

LocalBaPointComponent::LocalBaPointComponent() = default;
LocalBaPointComponent::~LocalBaPointComponent()
{
    // Residuals first: their scaled losses wrap the loss block's losses.
    m_residuals.clear();
    // The scaled losses do not own what they wrap, so this block has to outlive them.
    m_losses.reset();
}

void LocalBaPointComponent::reset()
{
    m_frames.emptyForReuse();
    m_residuals.clear();
    m_losses.reset();
    m_holdFixedHostPoints = false;
}

bool LocalBaPointComponent::gatherFromWorld(const LocalBaComponentList& previous,
                                            LocalBaRequest& request, const SparseConfig& config,
                                            World& world)
{
    m_requestMode = request.requestMode;
    // Points are not held when localBaFixAllPoses is 1, the mode in which prepareProblemData
    // counts every view as a free one.
    m_holdFixedHostPoints = config.localBaFixAllPoses != 1 && config.localBaFixLandmarks;
    const bool markRun =
        m_requestMode == kLocalBaLocalWindow && config.hasFlag(kLocalBaRunMarkerFlag);
    m_frames.emptyForReuse();

    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (poses) {
        for (const auto& entry : poses->nodes()) {
            const FrameId& id = entry.first;
            const LocalBaPoseNode& node = entry.second;
            PointBaFrame& target = m_frames[id];
            std::shared_ptr<Frame> frame;
            if (node.fromFrameTable) {
                frame = world.map.findFrameShared(id);
                if (!frame)
                    continue;
                target.observations.clear();
                // In a follow-up run a fixed frame gives its cameras and landmarks but no
                // observations. It can still host points seen by free frames, yet adds no fixed
                // views.
                if (!(m_requestMode == kLocalBaFollowUp && node.free == 0)) {
                    const auto& byFrame = world.observationIndex.pointGraph->frames();
                    const auto found = byFrame.find(id);
                    if (found != byFrame.end())
                        for (const auto& observation : found->second)
                            target.observations.push_back(observation.second);
                }
            } else {
                const std::shared_ptr<LiveFrameSlot> slot = findFrameSlotAnywhere(world, id);
                if (!slot)
                    continue;
                // This erases from the live slot itself, not from a copy, so the dropped matches
                // are gone for later users of the slot too.
                eraseDropped(slot->matchesA);
                eraseDropped(slot->matchesB);
                frame = slot->frame;
                target.observations.insert(target.observations.end(), slot->matchesA.begin(),
                                           slot->matchesA.end());
                target.observations.insert(target.observations.end(), slot->matchesB.begin(),
                                           slot->matchesB.end());
            }
            gatherCameras(*frame, target);
            gatherLandmarks(*frame, node.free != 0, target);
        }

        if (m_requestMode == kLocalBaFollowUp) {
            // Hosts are collected first and added afterwards, since inserting into m_frames while
            // walking it could upset the iteration. The set also keeps a host seen through many
            // observations from being gathered repeatedly, which would append its landmarks again.
            std::unordered_set<FrameId, FrameIdHash> hosts;
            for (const auto& entry : m_frames) {
                const auto node = poses->nodes().find(entry.first);
                if (node == poses->nodes().end() || node->second.free == 0)
                    continue;
                // If free frame 30 observes a point hosted by frame 12 outside the run, 12 is
                // noted here. Without its landmarks that observation would find no point and be
                // lost.
                for (const PointObservation& o : entry.second.observations)
                    if (!m_frames.count(o.feature.frame))
                        hosts.insert(o.feature.frame);
            }
            for (const FrameId& host : hosts) {
                const std::shared_ptr<Frame> frame = world.map.findFrameShared(host);
                // Only landmarks and the gathered pose are filled in. With no observations, such a
                // host creates no residuals of its own.
                if (frame)
                    gatherLandmarks(*frame, false, m_frames[host]);
            }
        }
    }

    // The marker is appended even when there is no pose component and nothing was gathered.
    if (markRun)
        world.metrics.doubleSeries(kLocalBaRunMarkerFlag).push_back(-1.0);
    return true;
}

void LocalBaPointComponent::visitParameterBlocks(const LocalBaComponentList&,
                                                 const LocalBaBlockVisitor& visitor)
{
    // Held landmarks are left out, so the visitor sees only the positions the solver may change.
    for (auto& entry : m_frames)
        for (PointBaLandmark& landmark : entry.second.landmarks)
            if (!isHeld(landmark))
                visitor.visit(landmark.position);
}

PointBaLandmark* LocalBaPointComponent::landmarkOf(const PointObservation& observation)
{
    const auto host = m_frames.find(observation.feature.frame);
    if (host == m_frames.end())
        return nullptr;
    // The slot comes from the observation and may not fit the host, so a negative or too large one
    // gives null. Callers have to test for that. The pointer goes into the vector and is lost when
    // the vector grows.
    const int64_t slot = observation.feature.slot;
    std::vector<PointBaLandmark>& landmarks = host->second.landmarks;
    if (slot < 0 || static_cast<uint64_t>(slot) >= landmarks.size())
        return nullptr;
    return &landmarks[static_cast<size_t>(slot)];
}

bool LocalBaPointComponent::qualifies(const PointBaLandmark& landmark) const
{
    // Two free views qualify, and so does one free with one fixed. One free view alone does not,
    // nor do three fixed views without a free one. A held point needs just one free view, as its
    // position is not being solved.
    return landmark.freeViews > 1 || (landmark.freeViews == 1 && landmark.fixedViews > 0) ||
           (isHeld(landmark) && landmark.freeViews > 0);
}

} // namespace slam
} // namespace bv
