/*
 * Draws the map's landmarks as coloured boxes in chunked meshes, and exports poses, points and
 * lines as flat lists. The two update methods look a feature up in a table that gives the first
 * vertex and chunk of its box, then rewrite that box in place, append a new one, or hide it when
 * the feature is gone. Stored vertex numbers stay valid only while boxes are never removed from a
 * chunk. buildMapMesh runs both updates on an empty drawing and joins the chunks.
 */
#include "slam/world/SparseMapMesh.h"

#include "frames/images/CameraImage.h"
#include "frames/mesh/BigMesh.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/DebugViewRecords.h"
#include "slam/world/LineFeatureTests.h"
#include "slam/world/SparseMapExport.h"
#include "slam/world/World.h"

#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

using Point3 = BigMesh::Point3;

constexpr uint8_t kPointFromDepth = 0;
constexpr int32_t kFirstRigCamera = 0;
constexpr float kFullIntensity = 255.0f;

// The frame's point p in the world: R·p + t in doubles, then floats.
Point3 worldPoint(const Frame& frame, const Vector3& p)
{
    const BVVector3<double> w = frame.pose * BVVector3<double>{p[0], p[1], p[2]};
    return {float(w.x), float(w.y), float(w.z)};
}

// The frame holding the feature the handle names, null when the map does not hold it.
const Frame* hostFrame(const World& world, const FeatureRef& ref)
{
    // The shared handle is dropped on return, so the pointer is good only while the map itself
    // keeps the frame.
    return world.map.findFrameShared(ref.frame).get();
}

// Room for the features an export can append: every slot of the kind held by the map's frames.
// Slots are memory the frames hold already, unlike the live counts their records state.
template <typename SlotsOf>
size_t heldSlots(const World& world, SlotsOf slotsOf)
{
    size_t count = 0;
    world.map.forEachFrame(
        [&](const std::shared_ptr<Frame>& frame) { count += slotsOf(*frame).size(); });
    return count;
}

// The chunk a box is (to be) written in and its first vertex when it exists already.
struct BoxTarget {
    // Points into the chunk list, so a target must be used before that list grows.
    BigMesh* mesh;
    int32_t chunk;
    int32_t firstVertex; // -1: no box yet
};

BoxTarget boxTarget(std::vector<BigMesh>& chunks,
                    const std::unordered_map<FeatureRef, ValuePair, FeatureRefHash>& index,
                    const FeatureRef& ref)
{
    const auto found = index.find(ref);
    if (found == index.end()) {
        // A new box goes to the last chunk, and the first chunk is made on demand. That happens
        // even if the feature then turns out to be missing.
        if (chunks.empty())
            chunks.emplace_back();
        return {&chunks.back(), int32_t(chunks.size()) - 1, -1};
    }
    // An index entry holds the first vertex, then the chunk: {24, 0} is a box starting at vertex
    // 24 of chunk 0. A chunk number outside the list throws instead of writing elsewhere.
    const int32_t chunk = found->second[1];
    if (chunk < 0 || size_t(chunk) >= chunks.size())
        throw std::out_of_range("map mesh: box chunk " + std::to_string(chunk) + " beyond the " +
                                std::to_string(chunks.size()) + " chunks");
    return {&chunks[size_t(chunk)], chunk, found->second[0]};
}

void hideBox(const BoxTarget& target)
{
    // The box keeps its vertices and its table entry and only gets a NaN centre and zero size.
    // Removing it would shift the vertices of later boxes and break their stored numbers. Without
    // a box there is nothing to do.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (target.firstVertex >= 0)
        target.mesh->setBoxAt(target.firstVertex, {nan, nan, nan}, {0, 0, 0}, {0, 0, 0});
}

// The grey of the point's keypoint in its own frame's image; black when the observation, the
// keypoint or the pixel is missing.
Point3 greyOf(const World& world, const Frame& frame, const FeatureRef& ref)
{
    FeatureMatch observation;
    if (!world.observationIndex.pointGraph->findObservation(ref.frame, ref, observation))
        return {0, 0, 0};
    const std::vector<KeyPoint>& keypoints = frame.griddedKeypoints.keypoints;
    const CameraImage* image = frame.primaryImage.get();
    if (observation.keypointIndex < 0 || size_t(observation.keypointIndex) >= keypoints.size() ||
        !image || !image->holdsRows(image->width))
        return {0, 0, 0};
    const KeyPoint& k = keypoints[size_t(observation.keypointIndex)];
    // Tested on the floats before they are truncated, and negated so that a NaN coordinate gives
    // black.
    if (!(k.x >= 0.0f && k.y >= 0.0f && k.x < float(image->width) && k.y < float(image->height)))
        return {0, 0, 0};
    // Truncates to the containing pixel, one byte each: (12.7, 3.2) reads offset 3 * stride + 12.
    // A value of 51 becomes 0.2.
    const float g =
        float(image->pixels.data()[int64_t(k.y) * image->stride + int64_t(k.x)]) / kFullIntensity;
    return {g, g, g};
}

Point3 lineColour(const FeatureRef& ref)
{
    // Uses the same colour function as the segment export, so a line looks alike in both; a
    // channel of 51 becomes 0.2 here.
    const std::array<uint8_t, 3> c = segmentColour(ref.frame.w1, ref.detection);
    return {float(c[0]) / kFullIntensity, float(c[1]) / kFullIntensity,
            float(c[2]) / kFullIntensity};
}

} // namespace

int32_t SparseMapDrawing::updatePointBox(const FeatureRef& ref, const World& world,
                                         const SparseConfig& config)
{
    // The chunk number is returned on every path, also when the box was hidden or never drawn.
    const BoxTarget target = boxTarget(meshLists[kPointChunks], featureTableA, ref);
    const Frame* frame = hostFrame(world, ref);
    const PointFeature* point = frame ? frame->pointFeature(ref) : nullptr;
    if (!point) {
        hideBox(target);
        return target.chunk;
    }
    const Point3 centre = worldPoint(*frame, point->position());
    float size = kPointBoxSize;
    Point3 colour;
    // The first matching case wins. Grey mode overrides the other colours and also changes the box
    // size; otherwise a point with flag 0 is red even if camera 0 saw it, and green is left for
    // other points of camera 0 or the frame's own camera.
    if (config.greyMapPointColours) {
        colour = greyOf(world, *frame, ref);
        size = kGreyPointBoxSize;
    } else if (point->flag == kPointFromDepth) {
        colour = {1, 0, 0};
    } else if (ref.camera == kFirstRigCamera || ref.camera == Frame::kFrameCamera) {
        colour = {0, 1, 0};
    } else {
        colour = {0, 0, 0};
    }
    if (target.firstVertex >= 0) {
        target.mesh->setBoxAt(target.firstVertex, centre, {size, size, size}, colour);
    } else {
        // The vertex count must be read before addBox, as it is the number the new box's first
        // vertex will get.
        featureTableA[ref] = {target.mesh->vertexCount(), target.chunk};
        target.mesh->addBox(centre, {size, size, size}, colour);
    }
    return target.chunk;
}

int32_t SparseMapDrawing::updateLineBox(const FeatureRef& ref, const World& world,
                                        const SparseConfig& config)
{
    const BoxTarget target = boxTarget(meshLists[kLineChunks], featureTableB, ref);
    const Frame* frame = hostFrame(world, ref);
    const LineFeature* line = frame ? frame->lineFeature(ref) : nullptr;
    if (!line) {
        hideBox(target);
        return target.chunk;
    }
    // A line that is not established is left alone: it gets no new box, and a box drawn earlier
    // keeps its last shape and place.
    if (!isLineFeatureEstablished(config, world, *line))
        return target.chunk;
    const Point3 p0 = worldPoint(*frame, line->start());
    const Point3 p1 = worldPoint(*frame, line->end());
    const Point3 colour = lineColour(ref);
    if (target.firstVertex >= 0) {
        target.mesh->setSegmentBoxAt(target.firstVertex, p0, p1, colour, kLineBoxWidth);
    } else {
        // As for points, the entry is recorded before the segment is added, while the vertex count
        // still names its first vertex.
        featureTableB[ref] = {target.mesh->vertexCount(), target.chunk};
        target.mesh->addSegment(p0, p1, colour, kLineBoxWidth);
    }
    return target.chunk;
}

// Appends to poses without clearing it, unlike the point and line exports below.
void exportKeyframePoses(const World& world, std::vector<Pose3f>& poses)
{
    world.map.forEachFrame(
        [&poses](const std::shared_ptr<Frame>& frame) { poses.push_back(frame->pose.toFloat()); });
}

void exportMapPoints(const World& world, std::vector<MapPoint>& points,
                     std::vector<FeatureRef>* refs)
{
    points.clear();
    // An upper bound, since features without a host frame are skipped; the list therefore never
    // reallocates while it is filled.
    points.reserve(
        heldSlots(world, [](const Frame& f) -> const auto& { return f.pointFeatures; }));
    if (refs)
        refs->clear();
    world.map.forEachPointFeature([&](const PointFeature* slot) {
        const Frame* frame = hostFrame(world, slot->ref);
        if (!frame)
            return;
        const Point3 p = worldPoint(*frame, slot->position());
        points.push_back({p.x, p.y, p.z});
        // Pushed only after its point, so refs[i] names the feature of points[i].
        if (refs)
            refs->push_back(slot->ref);
    });
}

void exportMapLines(const World& world, const SparseConfig& config, bool establishedOnly,
                    std::vector<MapLine>& lines, std::vector<FeatureRef>* refs)
{
    lines.clear();
    lines.reserve(
        heldSlots(world, [](const Frame& f) -> const auto& { return f.lineFeatures; }));
    if (refs)
        refs->clear();
    world.map.forEachLineFeature([&](const LineFeature* slot) {
        // With establishedOnly false the configuration has no influence and each line with a host
        // frame is exported.
        if (establishedOnly && !isLineFeatureEstablished(config, world, *slot))
            return;
        const Frame* frame = hostFrame(world, slot->ref);
        if (!frame)
            return;
        const Point3 a = worldPoint(*frame, slot->start());
        const Point3 b = worldPoint(*frame, slot->end());
        lines.push_back({a.x, a.y, a.z, b.x, b.y, b.z});
        if (refs)
            refs->push_back(slot->ref);
    });
}

void buildMapMesh(const World& world, const SparseConfig& config, BigMesh& mesh)
{
    // A local drawing starts with empty tables, so the result does not depend on boxes drawn
    // before. Lines that are not established are absent, because updateLineBox gives them no box.
    SparseMapDrawing drawing;
    world.map.forEachPointFeature(
        [&](const PointFeature* slot) { drawing.updatePointBox(slot->ref, world, config); });
    world.map.forEachLineFeature(
        [&](const LineFeature* slot) { drawing.updateLineBox(slot->ref, world, config); });
    // Chunks are appended to whatever mesh already holds, with all points ahead of all lines.
    for (const BigMesh& chunk : drawing.meshLists[SparseMapDrawing::kPointChunks])
        mesh.append(chunk);
    for (const BigMesh& chunk : drawing.meshLists[SparseMapDrawing::kLineChunks])
        mesh.append(chunk);
}

} // namespace slam
} // namespace bv
