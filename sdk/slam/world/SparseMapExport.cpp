/*
 * Exports parts of the sparse map as plain arrays. For the geometry, landmark handles are gathered
 * from the observation graphs into sets, resolved to the slots of their host frames, moved to
 * world coordinates and kept when they lie in front of the live frame's cameras. For the keypoint
 * clouds, two thin wrappers call one template that emits the matched keypoints first and then the
 * remaining ones with a depth, with descriptor rows in that same order. The World is only read.
 */
#include "slam/world/SparseMapExport.h"

#include "frames/images/CameraImage.h"
#include "frames/images/ImageMetadata.h"
#include "slam/records/Frame.h"
#include "slam/records/FrameImageData.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LineFeatureTests.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

namespace bv {
namespace slam {

namespace {

// Nearer than this in front of a camera, a point counts as behind it.
constexpr double kMinimumDepth = 0.002;
// Line observations that establish a line when the back end matches lines itself.
constexpr uint64_t kBackEndLineObservations = 5;
constexpr size_t kCandidateBuckets = 8;
constexpr size_t kDescriptorBytes = 32;

using RefSet = std::unordered_set<FeatureRef, FeatureRefHash>;

// The exported points and segments follow the iteration order of these sets, which depends on the
// bucket layout, so other numbers here can reorder the output. The load factor is set first
// because reserve derives the bucket count from it.
RefSet candidateSet()
{
    RefSet set;
    set.max_load_factor(1.0f);
    set.reserve(kCandidateBuckets);
    return set;
}

// The landmarks of frame's observations whose status word is 0.
void insertObservedLandmarks(const ObservationGraph& graph, const FrameId& frame, RefSet& out)
{
    // A frame without an entry in the graph adds nothing. A landmark seen by several keyframes is
    // kept once, since out is a set.
    const auto found = graph.frames().find(frame);
    if (found == graph.frames().end())
        return;
    for (const auto& entry : found->second)
        if (entry.second.outlier == 0)
            out.insert(entry.second.feature);
}

// Camera-from-world poses of the live frame's cameras, each flagged usable when free of NaN.
struct TestCamera {
    Pose3d cameraFromWorld;
    // Read only when the frame has camera records; the single-camera branch of inFront does not
    // consult it.
    bool usable;
};

std::vector<TestCamera> liveCameras(const Frame& live, bool& single)
{
    std::vector<TestCamera> cameras;
    // When single is true the list has exactly one entry, which inFront reads as cameras[0].
    single = live.cameras.empty();
    if (single) {
        cameras.push_back({live.inversePose, !live.inversePose.hasNaN()});
        return cameras;
    }
    for (const FrameImageData& record : live.cameras) {
        // Camera to body, then body to world, and the product inverted to map world points into
        // this camera.
        const Pose3d cameraFromWorld = (live.pose * record.bodyFromCamera).inversed();
        cameras.push_back({cameraFromWorld, !cameraFromWorld.hasNaN()});
    }
    return cameras;
}

double depthIn(const Pose3d& cameraFromWorld, const BVVector3<double>& x)
{
    // The matrix is stored by columns: m[2], m[5] and m[8] are the third row of the rotation and
    // m[11] is the z translation. With no rotation and a z translation of 1, a point at z = 3 has
    // depth 4.
    const double* m = cameraFromWorld.m;
    return m[2] * x.x + m[5] * x.y + m[8] * x.z + m[11];
}

// One camera: in front unless nearer than the minimum (a NaN depth is in front). Several: in
// front of the first usable camera that sees any of the points at the minimum or beyond.
bool inFront(const std::vector<TestCamera>& cameras, bool single,
             std::initializer_list<BVVector3<double>> xs)
{
    if (single) {
        // The negated comparison is what lets a NaN depth pass; written as >= it would drop the
        // point. One point is enough, so a segment with ends at depths -1 and 0.5 is kept whole.
        for (const auto& x : xs)
            if (!(depthIn(cameras[0].cameraFromWorld, x) < kMinimumDepth))
                return true;
        return false;
    }
    for (const TestCamera& camera : cameras) {
        if (!camera.usable)
            continue;
        for (const auto& x : xs)
            if (depthIn(camera.cameraFromWorld, x) >= kMinimumDepth)
                return true;
    }
    return false;
}

// Landmark positions are relative to their host frame, so the result follows the host's current
// pose.
BVVector3<double> toWorld(const Frame& host, const Vector3& body)
{
    return host.pose * BVVector3<double>{body[0], body[1], body[2]};
}

bool lineEstablishedForExport(const SparseConfig& config, const World& world, const LineFeature& line)
{
    if (!config.lineMatchBackEndStage)
        return isLineFeatureEstablished(config, world, line);
    // The back end's own line matching: five observations, and the same parameter limit.
    const uint64_t count = world.observationIndex.lineGraph->landmarkObservationCount(line.ref);
    // Works on a copy, so the caller's configuration stays as it is. The minimum is zeroed to
    // leave the observation count to the test below: a line with four observations is refused, one
    // with five goes on to the remaining checks.
    SparseConfig countFree = config;
    countFree.minLineObservations() = 0;
    return count >= kBackEndLineObservations && isLineFeatureEstablished(countFree, world, line);
}

// Source is a Frame or a FrameImageData; the template needs only the keypoint set, intrinsics and
// metadata they both have. Points are appended while descriptors hold this call's rows alone, so
// when points was not empty on entry, row i belongs to the point at the old size plus i.
template <typename Source>
void extractKeypointCloud(const World& world, const Frame& frame, const Source& source, int32_t cameraIndex,
                          const Pose3d& sourcePose, const std::vector<FeatureMatch>& matches,
                          std::vector<std::array<float, 3>>& points, PixelImage& descriptors,
                          ImageMetadata& metadata, Pose3f& pose)
{
    const KeypointSet& set = source.detectedKeypoints;
    // Must precede all writes, so that a source with nothing to give leaves every output
    // untouched.
    if (set.keypoints.empty() || set.descriptors.empty() || sourcePose.hasNaN())
        return;
    const KV::Intrinsics& intrinsics = source.primaryIntrinsics;
    metadata = source.primaryMetadata;
    // The metadata's own intrinsics give way to those used for the unprojection below, so the
    // points project back to the same pixels.
    metadata.intrinsics = intrinsics;
    pose = sourcePose.toFloat();

    // Marks keypoints already emitted through a match, so that the depth pass does not emit them
    // again.
    std::vector<bool> taken(set.keypoints.size(), false);
    std::vector<size_t> chosen;
    chosen.reserve(set.depths.size() + matches.size());
    points.reserve(points.size() + set.depths.size() + matches.size());
    for (const FeatureMatch& match : matches) {
        if (match.cameraIndex != cameraIndex)
            continue;
        // The index is used unchecked: a match of this camera must name a keypoint of this set.
        const size_t k = size_t(match.keypointIndex);
        taken[k] = true;
        // The lookup's result is not tested, so each match of this camera yields a point and a
        // descriptor row. If the lookup writes nothing, the coordinates stay NaN.
        Vector3 position = kNaNVector3;
        world.landmarkPositionInCamera(match.feature, frame, cameraIndex, position);
        points.push_back({float(position[0]), float(position[1]), float(position[2])});
        chosen.push_back(k);
    }
    // Depths may be fewer than keypoints; the keypoints beyond them have no measurement and are
    // left out.
    for (size_t i = 0; i < set.depths.size() && i < set.keypoints.size(); ++i) {
        if (taken[i])
            continue;
        const float d = float(set.depths[i]);
        if (std::isnan(d))
            continue;
        const KeyPoint& k = set.keypoints[i];
        chosen.push_back(i);
        // With x 420, cx 320, fx 500 and depth 2, the point lies 100 * 2 / 500 = 0.4 to the side.
        points.push_back({(k.x - intrinsics.cx) * d / intrinsics.fx, (k.y - intrinsics.cy) * d / intrinsics.fy, d});
    }
    const int32_t rows = int32_t(chosen.size());
    // A buffer that already has the right size is reused. Rows are written 32 bytes apart, with no
    // padding between them.
    if (descriptors.width != int32_t(kDescriptorBytes) || descriptors.height != rows)
        descriptors.allocate(int32_t(kDescriptorBytes), rows, 1);
    for (size_t row = 0; row < chosen.size(); ++row)
        std::memcpy(descriptors.pixels.data() + row * kDescriptorBytes, set.descriptors[chosen[row]].data(),
                    kDescriptorBytes);
}

} // namespace

std::array<uint8_t, 3> segmentColour(uint64_t frameIndex, int32_t keypointIndex)
{
    const int32_t f = int32_t(frameIndex & 0xFF);
    const int32_t s = int32_t(uint32_t(keypointIndex) & 0xFF);
    // The remainder of a negative number is negative in C++, hence the added 256. For f = 1 and s
    // = 2 the first channel is 102 - 107 = -5, which becomes 251; the others are 17 and -231,
    // which becomes 25.
    auto wrap = [](int32_t v) { return uint8_t(((v % 256) + 256) % 256); };
    return {wrap(51 * s - 107 * f), wrap(51 * f - 17 * s), wrap(-107 * s - 17 * f)};
}

void collectSparseMapGeometry(const World& world, const SparseConfig& config, int32_t minPointObservations,
                              std::vector<std::array<float, 3>>& points,
                              std::vector<std::array<float, 6>>& segments, bool filterLines,
                              std::vector<std::array<uint8_t, 3>>* colours)
{
    points.clear();
    segments.clear();
    // The shared handles copied here and below keep the slot and its frame alive for the whole
    // call.
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    const std::shared_ptr<Frame> live = slot->frame;
    bool single = false;
    const std::vector<TestCamera> cameras = liveCameras(*live, single);

    // Point candidates come from the local keyframes only, whereas the lines further down are
    // gathered from every frame of the map.
    RefSet pointCandidates = candidateSet();
    for (const FrameId& keyframe : world.localKeyframeIds)
        insertObservedLandmarks(*world.observationIndex.pointGraph, keyframe, pointCandidates);
    for (const FeatureRef& ref : pointCandidates) {
        const std::shared_ptr<Frame> host = world.map.findFrameShared(ref.frame);
        if (!host || ref.slot < 0 || size_t(ref.slot) >= host->pointFeatures.size())
            continue;
        const PointFeature& point = host->pointFeatures[size_t(ref.slot)];
        // The slot may hold another landmark than the handle names, so the stored handle is
        // compared before the point is used.
        if (!(point.ref == ref) || point.trackedCount < minPointObservations)
            continue;
        const BVVector3<double> x = toWorld(*host, point.position());
        if (inFront(cameras, single, {x}))
            points.push_back({float(x.x), float(x.y), float(x.z)});
    }

    RefSet lineCandidates = candidateSet();
    world.map.forEachFrame([&](const std::shared_ptr<Frame>& keyframe) {
        insertObservedLandmarks(*world.observationIndex.lineGraph, keyframe->id, lineCandidates);
    });
    for (const FeatureRef& ref : lineCandidates) {
        const std::shared_ptr<Frame> host = world.map.findFrameShared(ref.frame);
        if (!host || ref.slot < 0 || size_t(ref.slot) >= host->lineFeatures.size())
            continue;
        const LineFeature& line = host->lineFeatures[size_t(ref.slot)];
        if (!(line.ref == ref))
            continue;
        // With the filter on, a line passes when it is established, or when it is of kind 0 and
        // the configuration keeps those. With it off, neither test is made.
        if (filterLines && !lineEstablishedForExport(config, world, line) &&
            !(line.kind == 0 && config.keepKindZeroLines))
            continue;
        const BVVector3<double> a = toWorld(*host, line.start());
        const BVVector3<double> b = toWorld(*host, line.end());
        if (!inFront(cameras, single, {a, b}))
            continue;
        segments.push_back({float(a.x), float(a.y), float(a.z), float(b.x), float(b.y), float(b.z)});
        // Added only along with a segment, so a list passed in empty stays in step with segments.
        if (colours)
            colours->push_back(segmentColour(ref.frame.w1, ref.detection));
    }
}

void extractCameraKeypointCloud(const World& world, const Frame& frame, const FrameImageData& record,
                                const std::vector<FeatureMatch>& matches,
                                std::vector<std::array<float, 3>>& points, PixelImage& descriptors,
                                ImageMetadata& metadata, Pose3f& pose)
{
    extractKeypointCloud(world, frame, record, record.cameraIndex, frame.pose, matches, points, descriptors,
                         metadata, pose);
}

void extractFrameKeypointCloud(const World& world, const Frame& frame,
                               const std::vector<FeatureMatch>& matches,
                               std::vector<std::array<float, 3>>& points, PixelImage& descriptors,
                               ImageMetadata& metadata, Pose3f& pose)
{
    extractKeypointCloud(world, frame, frame, FeatureRef::kFrameCamera, frame.pose, matches, points,
                         descriptors, metadata, pose);
}

} // namespace slam
} // namespace bv
