/*
 * Creates map points from keypoints with depth and recomputes a point's descriptor, distance range
 * and normal from the frames that observe it. Both creation overloads pack their source into one
 * `DepthSource` and share a single loop. The update functions read the observation index and look
 * frames up in the map, so the index has to be current before they run. Observations of frames
 * missing from the map add nothing to the descriptor or the normal. Misfitting indices throw
 * `std::out_of_range`, which `updateViewingStatistics` absorbs for the distance range.
 */
#include "slam/backend/MapPointHelpers.h"

#include "features/matching/HammingDistance.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace bv {
namespace slam {
namespace {

constexpr uint32_t kMaskWordBits = 32;
constexpr double kMinSquaredRayLength = 1e-8; // rays under 0.1 mm make no point

// What creation reads of a camera record or of a frame's own camera.
struct DepthSource {
    // The references borrow from the source frame or camera record, so a `DepthSource` must not
    // outlive the call it is built for.
    const KeypointSet& keypoints;
    const KV::Intrinsics& intrinsics;
    const Pose3d& worldFromCamera;
    int32_t camera;
    FrameId frameId;
};

double lengthOf(const Vector3& v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void createFromSource(const MapPointSettings& settings, const World& world, Frame& target,
                      const DepthSource& source,
                      const std::shared_ptr<FeatureListenerList>& listeners,
                      const std::vector<uint32_t>& mask, std::vector<FeatureRef>& created)
{
    const FrameId chainFrame = minImuChainLastFrameId(world);
    const bool isChainFrame = chainFrame.isValid() && chainFrame == source.frameId;
    // The depth limit is lifted only when the source is the last frame of the IMU chain and the
    // settings do not ask for the limit there too.
    const bool depthUnlimited = isChainFrame && !settings.limitChainFrameDepth;
    const double* pose = source.worldFromCamera.m;
    const KV::Intrinsics& k = source.intrinsics;

    // Keypoints detected without a depth image (a colour-only frame in a World set up for colour
    // and depth) carry no depths at all: there is nothing to make points from.
    if (source.keypoints.depths.empty())
        return;
    const size_t count = source.keypoints.keypoints.size();
    for (size_t i = 0; i < count; ++i) {
        // Keypoint 37 is tested at bit 5 of word 1. A mask with too few words throws at the first
        // keypoint it does not cover.
        if (((mask.at(i / kMaskWordBits) >> (i % kMaskWordBits)) & 1u) == 0)
            continue;
        const double depth = source.keypoints.depths.at(i);
        // A depth of zero passes this test; it is dropped further down because its ray has no
        // length.
        if (std::isnan(depth) || !(depthUnlimited || depth <= settings.maxKeypointDepth))
            continue;
        const KeyPoint& keypoint = source.keypoints.keypoints[i];
        // Pinhole back-projection: with fx 500, cx 320, x 420 and a depth of 2 m, the point lies
        // 0.4 m to the side of the optical axis.
        const double xc = (keypoint.x - k.cx) * depth / k.fx;
        const double yc = (keypoint.y - k.cy) * depth / k.fy;
        // From here to the end of the loop body `world` is the point's position and hides the
        // World parameter.
        Vector3 world;
        Vector3 ray;
        for (int r = 0; r < 3; ++r) {
            // The rotation is stored column by column in elements 0 to 8, and the translation
            // follows in 9 to 11. Taking the translation off again leaves the ray from the camera
            // centre in world axes.
            world[r] = pose[r] * xc + pose[r + 3] * yc + pose[r + 6] * depth + pose[9 + r];
            ray[r] = world[r] - pose[9 + r];
        }
        const double rayLength = lengthOf(ray);
        if (rayLength * rayLength < kMinSquaredRayLength)
            continue;
        // A ray of 2 m, a level scale of 2 and a last scale of 4 give a range of 1 to 4 m. The
        // checked access comes first, so an empty scale list throws here before `back()` is
        // reached.
        const double maxDistance =
            rayLength * target.levelScales.at(static_cast<size_t>(keypoint.octave));
        const double minDistance = maxDistance / target.levelScales.back();
        // The descriptor lookup is checked while the arguments are evaluated, so a missing
        // descriptor throws before the point is added.
        const FeatureRef ref = target.addPointFeature(
            source.camera, static_cast<int32_t>(i), 0, world, source.keypoints.descriptors.at(i),
            ray, minDistance, maxDistance);
        created.push_back(ref);
        PointFeature& point = target.pointFeatures[static_cast<size_t>(ref.slot)];
        // The listeners have to be in place before the notification, or this first change would
        // not reach them.
        point.listeners = listeners;
        point.notifyChanged();
    }
}

// The keypoints of a camera record, or the frame's own for kFrameCamera; std::out_of_range for
// any other index outside the records.
const KeypointSet& keypointsOf(const Frame& frame, int32_t camera)
{
    // Tested before the sign check, so that the frame's own camera is accepted whatever value its
    // constant has.
    if (camera == Frame::kFrameCamera)
        return frame.detectedKeypoints;
    if (camera < 0)
        throw std::out_of_range("map point: negative camera index");
    return frame.cameras.at(static_cast<size_t>(camera)).detectedKeypoints;
}

// The point's observations in a stable order (frame, camera, keypoint).
std::vector<Observation> sortedObservations(const World& world, const FeatureRef& ref)
{
    std::vector<Observation> observations;
    for (const auto& entry : world.observationIndex.pointLandmarkObservations(ref))
        observations.push_back(entry.second);
    // The order decides which descriptor wins a tie, so sorting makes that choice independent of
    // how the index iterates.
    std::sort(observations.begin(), observations.end(),
              [](const Observation& a, const Observation& b) {
                  return std::tie(a.frameId.w0, a.frameId.w1, a.cameraIndex, a.keypointIndex) <
                         std::tie(b.frameId.w0, b.frameId.w1, b.cameraIndex, b.keypointIndex);
              });
    return observations;
}

// The observations of a point, none when the index holds none.
std::vector<Observation> observationsOrNone(const World& world, const FeatureRef& ref)
{
    // The count is asked first, so the observation lookup runs only for a point that the index
    // knows.
    if (world.observationIndex.pointGraph->landmarkObservationCount(ref) == 0)
        return {};
    return sortedObservations(world, ref);
}

} // namespace

MapPointSettings MapPointSettings::fromConfig(const SparseConfig& config)
{
    // Only the descriptor mode comes from the configuration; the depth limit and the chain-frame
    // rule keep their defaults.
    MapPointSettings settings;
    settings.descriptorMode = config.descriptor;
    return settings;
}

void createPointLandmarksFromDepth(const MapPointSettings& settings, const World& world,
                                   Frame& target, const Frame::ImageData& source,
                                   const std::shared_ptr<FeatureListenerList>& listeners,
                                   const std::vector<uint32_t>& mask,
                                   std::vector<FeatureRef>& created)
{
    createFromSource(settings, world, target,
                     {source.detectedKeypoints, source.primaryIntrinsics, source.cameraPose,
                      source.cameraIndex, source.frameId},
                     listeners, mask, created);
}

void createPointLandmarksFromDepth(const MapPointSettings& settings, const World& world,
                                   Frame& target, const Frame& source,
                                   const std::shared_ptr<FeatureListenerList>& listeners,
                                   const std::vector<uint32_t>& mask,
                                   std::vector<FeatureRef>& created)
{
    createFromSource(settings, world, target,
                     {source.detectedKeypoints, source.primaryIntrinsics, source.pose,
                      Frame::kFrameCamera, source.id},
                     listeners, mask, created);
}

void computeDistinctiveDescriptor(const MapPointSettings& settings, PointFeature& point,
                                  const World& world)
{
    if (settings.descriptorMode != MapPointSettings::kBinaryDescriptors)
        return;
    // Points into the keypoint sets of the observing frames. The frame handle below is released
    // after each round, so the map has to keep these frames until the winner is copied.
    std::vector<const Descriptor*> descriptors;
    for (const Observation& observation : observationsOrNone(world, point.ref)) {
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(observation.frameId);
        if (!frame)
            continue;
        const KeypointSet& keypoints = keypointsOf(*frame, observation.cameraIndex);
        descriptors.push_back(
            &keypoints.descriptors.at(static_cast<size_t>(observation.keypointIndex)));
    }
    if (descriptors.empty())
        throw std::out_of_range("map point: no observed descriptor");

    const size_t n = descriptors.size();
    // A symmetric table with zeros on its diagonal; each pair is measured once and written to both
    // places.
    std::vector<uint32_t> distances(n * n, 0);
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b) {
            const uint32_t d =
                hammingDistance(descriptors[a]->data(), descriptors[b]->data(), sizeof(Descriptor));
            distances[a * n + b] = d;
            distances[b * n + a] = d;
        }
    size_t best = 0;
    uint32_t bestMedian = 0;
    std::vector<uint32_t> row(n);
    for (size_t a = 0; a < n; ++a) {
        std::copy(distances.begin() + a * n, distances.begin() + (a + 1) * n, row.begin());
        // The row includes the descriptor's zero distance to itself. For four descriptors with
        // distances 0, 10, 20 and 40, index 2 gives 20. A single descriptor has median 0 and wins;
        // with two, both medians are equal and the first wins.
        std::nth_element(row.begin(), row.begin() + n / 2, row.end());
        const uint32_t median = row[n / 2];
        if (a == 0 || median < bestMedian) {
            best = a;
            bestMedian = median;
        }
    }
    point.descriptor = *descriptors[best];
}

void updateMapPointDescriptor(const MapPointSettings& settings, const World& world,
                              const FeatureRef& ref)
{
    if (PointFeature* point = world.map.findPointFeature(ref))
        computeDistinctiveDescriptor(settings, *point, world);
}

void updatePointDepthRange(PointFeature& point, const Frame& frame, const World& world)
{
    const ObservationGraph& graph = *world.observationIndex.pointGraph;
    // This check has to come first, because the `at` below throws for a frame that does not
    // observe the point.
    if (!graph.hasObservation(frame.id, point.ref))
        return;
    const Observation& observation =
        graph.landmarkObservations(point.ref).at(ObservationKey{frame.id, point.ref});
    const KeypointSet& keypoints = keypointsOf(frame, observation.cameraIndex);
    const KeyPoint& keypoint =
        keypoints.keypoints.at(static_cast<size_t>(observation.keypointIndex));
    if (frame.levelScales.empty())
        throw std::out_of_range("map point: the frame has no level scales");
    const double scale = frame.levelScales.at(static_cast<size_t>(keypoint.octave));
    // Uses the length of `position()` as it is, without subtracting a frame centre;
    // `refreshMapPoint` passes the frame named in the point's handle. A length of 3 m, a level
    // scale of 1.5 and a last scale of 3 give 4.5 m and 1.5 m. All checked lookups are done by
    // now, so a throw leaves both values as they were.
    point.valueB = lengthOf(point.position()) * scale;
    point.valueA = point.valueB / frame.levelScales.back();
}

std::pair<double, double> updatePointNormal(PointFeature& point, const World& world)
{
    Vector3 p;
    // Without a world position no direction can be formed, so the old normal is kept and returned.
    if (!world.pointFeatureWorldPosition(point.ref, p))
        return {point.values[0], point.values[1]};
    Vector3 sum = {0.0, 0.0, 0.0};
    for (const Observation& observation : observationsOrNone(world, point.ref)) {
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(observation.frameId);
        if (!frame)
            continue;
        // Measured from the frame's pose even when one of its camera records made the observation.
        const Vector3 direction = {p[0] - frame->pose.m[9], p[1] - frame->pose.m[10],
                                   p[2] - frame->pose.m[11]};
        const double length = lengthOf(direction);
        // Written as a negation so that a NaN length is skipped along with a zero one.
        if (!(length > 0.0))
            continue;
        for (int r = 0; r < 3; ++r)
            sum[r] += direction[r] / length;
    }
    const double length = lengthOf(sum);
    // Directions (1, 0, 0) and (0, 1, 0) give about (0.71, 0.71, 0). Directions that cancel out
    // leave no length to divide by, and the old normal stays.
    if (length > 0.0)
        point.values = {sum[0] / length, sum[1] / length, sum[2] / length};
    return {point.values[0], point.values[1]};
}

std::pair<double, double> updateMapPointNormal(const World& world, const FeatureRef& ref)
{
    PointFeature* point = world.map.findPointFeature(ref);
    if (!point)
        return {0.0, 0.0};
    return updatePointNormal(*point, world);
}

void updateViewingStatistics(PointFeature& point, const Frame& host, const World& world)
{
    // Runs outside the `try`, so the normal is already updated if the distance range fails.
    updatePointNormal(point, world);
    try {
        updatePointDepthRange(point, host, world);
    } catch (const std::out_of_range&) {
        // A saved map or a stale observation may name a keypoint the frame no longer has.
    }
}

void refreshMapPoint(const MapPointSettings& settings, const World& world, const FeatureRef& ref)
{
    // This handle keeps the frame alive, and with it the point it owns, through the three updates.
    const std::shared_ptr<Frame> frame = world.map.findFrameShared(ref.frame);
    if (!frame)
        return;
    PointFeature* point = frame->pointFeature(ref);
    if (!point)
        return;
    // An exception here or in the range update goes to the caller and skips the steps after it,
    // unlike in `updateViewingStatistics`.
    computeDistinctiveDescriptor(settings, *point, world);
    updatePointDepthRange(*point, *frame, world);
    updatePointNormal(*point, world);
}

} // namespace slam
} // namespace bv
