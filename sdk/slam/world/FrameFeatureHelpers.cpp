/*
 * Builds inputs for feature work on a frame: a stereo frame synthesised from one image and its
 * depth, images mapped through a table, depth registered to a camera, and pixel hints from
 * landmarks the live frame already matches. The depth functions form a chain in which
 * makeDepthBlock defers depthFrameForCamera, which calls registerDepthInto only when the depth is
 * not yet on that camera's grid. Hint collection may run the World's pose predictor, so a scope
 * guard puts the live pose and its source back afterwards.
 */
#include "slam/world/FrameFeatureHelpers.h"

#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "slam/records/Frame.h"
#include "slam/records/PatchAlignment.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

constexpr double kCentimetresToMetres = 0.01;

BVVector3<double> toVector(const Vector3& v) { return {v[0], v[1], v[2]}; }

// Puts the live frame's pose and the slot's pose source back when the hint collection ends.
class PredictionRestore
{
public:
    // Reads the pose through slot.frame, so the slot must hold a frame and the guard must be built
    // before the predictor runs. Being a destructor, the restore also happens when the predictor
    // throws.
    PredictionRestore(LiveFrameSlot& slot) : m_slot(slot), m_pose(slot.frame->pose), m_source(slot.poseSource) {}
    ~PredictionRestore()
    {
        m_slot.frame->setPose(m_pose);
        m_slot.poseSource = m_source;
    }
    PredictionRestore(const PredictionRestore&) = delete;
    PredictionRestore& operator=(const PredictionRestore&) = delete;

private:
    LiveFrameSlot& m_slot;
    Pose3d m_pose;
    int32_t m_source;
};

} // namespace

bool makeVirtualStereoFrame(std::shared_ptr<Frame>& out, Frame& source)
{
    const std::shared_ptr<CameraImage>& image =
        source.primarySourceImage ? source.primarySourceImage : source.primaryImage;
    if (!source.depthFrame || !image)
        return false;
    auto frame = std::make_shared<Frame>();
    frame->setFromStereoImages(source.id, image, image);
    source.depthFrame->prepareMillimeters();
    const double baselineCm = source.depthFrame->metadata.shiftModel.cmosAndEmitterDistance;
    const double baseline = baselineCm * kCentimetresToMetres;
    // A camera sitting to the right sees points shifted left, hence the negative x. A 5 cm
    // baseline gives -0.05 here and in the matrix translation below, and the two must agree.
    frame->secondaryExtrinsics = {float(-baseline), 0, 0, 0, 0, 0, 1};
    frame->secondaryFromPrimary = Pose3d::identity();
    frame->secondaryFromPrimary.m[9] = -baseline;
    frame->detectedKeypoints = source.detectedKeypoints;
    frame->griddedKeypoints = source.griddedKeypoints;
    frame->featureGrid = source.featureGrid;
    frame->levelScales = source.levelScales;
    frame->setGravityInBody(source.gravityDirection);

    KeypointSet& set = frame->detectedKeypoints;
    // Starting from a copy keeps both lists index-aligned: entry i is the same feature in both
    // images. Keypoints without depth are therefore blanked in place rather than erased.
    set.secondaryKeypoints = set.keypoints;
    const double focal = source.primaryIntrinsics.fx;
    for (size_t i = 0; i < set.secondaryKeypoints.size(); ++i) {
        // The depth list may be shorter than the keypoint list; the missing entries count as NaN.
        // With baseline 0.05 m, focal 500 px and depth 2 m the keypoint moves left by 0.05 * 500 /
        // 2 = 12.5 px.
        const double depth = i < source.detectedKeypoints.depths.size() ? source.detectedKeypoints.depths[i]
                                                                          : std::nan("");
        if (std::isnan(depth))
            set.secondaryKeypoints[i] = KeyPoint();
        else
            set.secondaryKeypoints[i].x -= float(baseline * focal / depth);
    }
    out = std::move(frame);
    return true;
}

void applyLookupTable(const std::vector<uint8_t>& table, const CameraImage& source,
                      std::shared_ptr<CameraImage>& target)
{
    if (!target)
        target = remapThroughTable(source, table.data(), table.size());
}

void registerDepthInto(DepthFrameData& depth, DepthFrameData& registered,
                       const KV::Intrinsics& intrinsics, int32_t camera)
{
    depth.registerDepthMetadata(registered, intrinsics, camera);
    registered.metadata.intrinsics = registered.metadata.recordedIntrinsics;
}

std::shared_ptr<DepthFrameData> depthFrameForCamera(const std::shared_ptr<DepthFrameData>& depth,
                                                    const ImageMetadata& camera)
{
    // Here the caller gets the same object it passed in, not a copy, so changes to the result
    // would also reach the captured depth.
    if (!depth || depth->metadata.isRegisteredTo(camera.cameraKind))
        return depth;
    auto registered = std::make_shared<DepthFrameData>();
    registerDepthInto(*depth, *registered, camera.intrinsics, camera.cameraKind);
    return registered;
}

std::function<void()> makeDepthBlock(std::shared_ptr<DepthFrameData> depth,
                                     const ImageMetadata& camera,
                                     std::shared_ptr<std::shared_ptr<DepthFrameData>> out)
{
    // The metadata is captured by value and both pointers are owned by the closure, so the block
    // can run after the caller's variables are gone.
    return [depth = std::move(depth), camera, out = std::move(out)] {
        *out = depthFrameForCamera(depth, camera);
    };
}

void collectTrackedFeatureHints(const SparseConfig& config, World& world,
                                TrackedFeatureHints& hints, int32_t camera)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return;
    LiveFrameSlot& slot = *world.liveFrameSlot;
    Frame& live = *slot.frame;
    // Declared at function scope so that a predicted pose stays in place until the last landmark
    // is projected; it remains empty when the frame has its own pose.
    std::unique_ptr<PredictionRestore> restore;
    if (live.pose.hasNaN()) {
        restore.reset(new PredictionRestore(slot));
        world.posePredictor(config, &world, false);
    }
    const bool own = camera == Frame::kFrameCamera;
    const Frame::ImageData* record = own ? nullptr : &live.cameras.at(size_t(camera));
    const Pose3d& cameraFromWorld = own ? live.inversePose : record->inverseCameraPose;
    const KV::Intrinsics& intrinsics = own ? live.primaryIntrinsics : record->primaryIntrinsics;
    const std::vector<KeyPoint>& keypoints =
        own ? live.detectedKeypoints.keypoints : record->detectedKeypoints.keypoints;

    // Hints are appended to what the lists already hold, so calls for several cameras can
    // accumulate. The match count is an upper bound, as the loop skips some.
    hints.keypoints.reserve(hints.keypoints.size() + slot.matchesA.size());
    hints.positions.reserve(hints.positions.size() + slot.matchesA.size());
    hints.descriptors.reserve(hints.descriptors.size() + slot.matchesA.size());
    for (const FeatureMatch& match : slot.matchesA) {
        if (match.cameraIndex != camera || match.outlier == 1)
            continue;
        // Holding the host by shared_ptr keeps the frame alive while the raw point pointer into it
        // is used.
        const std::shared_ptr<Frame> host = world.findFrame(match.feature.frame);
        const PointFeature* point = host ? host->pointFeature(match.feature) : nullptr;
        if (!point)
            continue;
        // The position is stored in the host's body coordinates, so it goes to world through the
        // host pose first and then into the camera.
        const BVVector3<double> p = cameraFromWorld * (host->pose * toVector(point->position()));
        // The depth test is written negated so that a NaN depth is rejected too. The distance test
        // is separate: x = 5, z = 9 passes on depth, but 25 + 81 = 106 exceeds 100.
        if (!(p.z >= kHintMinDepth && p.z <= kHintMaxDepth) ||
            p.x * p.x + p.y * p.y + p.z * p.z > kHintMaxDistance * kHintMaxDistance)
            continue;
        const double u = intrinsics.fx * p.x / p.z + intrinsics.cx;
        const double v = intrinsics.fy * p.y / p.z + intrinsics.cy;
        // Also negated, which drops NaN pixels. The last column and row count as inside: a width
        // of 640 accepts u up to 639.
        if (!(u >= 0 && u <= intrinsics.width - 1 && v >= 0 && v <= intrinsics.height - 1))
            continue;
        hints.positions.push_back({float(u), float(v)});
        hints.keypoints.push_back(keypoints.at(size_t(match.keypointIndex)));
        hints.descriptors.push_back(point->descriptor);
    }
}

} // namespace slam
} // namespace bv
