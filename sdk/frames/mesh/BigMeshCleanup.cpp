// Clean-up of a BigMesh: small connected components, unreferenced and duplicate vertices, deleted
// faces.

#include "frames/mesh/BigMesh.h"
#include "frames/mesh/MeshMath.h"

#include <cmath>
#include <numeric>
#include <unordered_map>

namespace bv {

using meshmath::faceInRange;

namespace {

// Vertices closer than this are one vertex after cleanUp.
constexpr float kMergeDistance = 1e-5f;
// Cells beyond this index range (coordinates of about 1e10 units) are not merged.
constexpr double kMaxMergeCell = 1e15;


// Follows parents up to the vertex that is its own parent, pointing every visited vertex at its
// grandparent on the way. This shortens later searches without changing which root is found.
int32_t findComponentRoot(std::vector<int32_t>& parent, int32_t v)
{
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

} // namespace

// Faces belong together when they share a vertex index; equal positions under different indices do
// not connect. The largest component stays whatever its size, others must pass both limits. With
// ratio 0.01 and a largest piece of 50000 faces, one of 400 goes and one of 600 stays. Vertices
// are left in place for removeUnreferencedVertices.
void BigMesh::removeSmallComponents(float ratio, int32_t minFaces)
{
    const int32_t count = vertexCount();
    std::vector<int32_t> parent(vertices.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (const Face& f : faces) {
        if (!faceInRange(f, count))
            continue;
        // `a` stays a root throughout the inner loop, because other roots are hung under it and
        // never the reverse, so it is looked up once.
        const int32_t a = findComponentRoot(parent, f[0]);
        for (int k = 1; k < 3; ++k) {
            const int32_t b = findComponentRoot(parent, f[k]);
            if (a != b)
                parent[b] = a;
        }
    }
    std::vector<int32_t> facesOfRoot(vertices.size(), 0);
    for (const Face& f : faces)
        if (faceInRange(f, count))
            ++facesOfRoot[findComponentRoot(parent, f[0])];
    // The largest component is the first (in face order) of the largest count.
    int32_t largestRoot = -1;
    int32_t largestCount = 0;
    for (const Face& f : faces) {
        if (!faceInRange(f, count))
            continue;
        const int32_t root = findComponentRoot(parent, f[0]);
        if (facesOfRoot[root] > largestCount) {
            largestCount = facesOfRoot[root];
            largestRoot = root;
        }
    }
    // Faces with bad indices keep their 1 and are left for compact to drop.
    std::vector<uint8_t> keep(faces.size(), 1);
    bool removed = false;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (!faceInRange(faces[i], count))
            continue;
        const int32_t root = findComponentRoot(parent, faces[i][0]);
        const int32_t n = facesOfRoot[root];
        const bool kept = root == largestRoot ||
                          (double(n) > double(ratio) * double(largestCount) && n >= minFaces);
        keep[i] = kept ? 1 : 0;
        removed = removed || !kept;
    }
    if (removed)
        keepFaces(keep);
}

// A pure point cloud returns untouched, NaN points included, whereas cleanUp, which calls compact
// directly, drops those.
void BigMesh::removeUnreferencedVertices()
{
    if (faces.empty() && lines.empty())
        return;
    compact(nullptr);
}

void BigMesh::cleanUp()
{
    // Each vertex maps to the first earlier vertex within kMergeDistance, looked up in a grid of
    // kMergeDistance cells (the 27 cells around it).
    std::vector<int32_t> mergedInto(vertices.size());
    std::iota(mergedInto.begin(), mergedInto.end(), 0);
    std::unordered_multimap<uint64_t, int32_t> cells;
    cells.reserve(vertices.size());
    // Different cells may share a key. That only adds candidates, which the distance test rejects.
    // Negative cell indices wrap as unsigned values, which is well defined.
    const auto cellKey = [](int64_t x, int64_t y, int64_t z) {
        return (uint64_t(x) * 73856093u) ^ (uint64_t(y) * 19349663u) ^ (uint64_t(z) * 83492791u);
    };
    const double invCell = 1.0 / double(kMergeDistance);
    const float mergeSquared = kMergeDistance * kMergeDistance;
    bool merged = false;
    for (size_t i = 0; i < vertices.size(); ++i) {
        const Point3& p = vertices[i];
        const double cx = std::floor(double(p.x) * invCell);
        const double cy = std::floor(double(p.y) * invCell);
        const double cz = std::floor(double(p.z) * invCell);
        // The bound also keeps the conversions to int64_t below within range.
        if (!(std::fabs(cx) < kMaxMergeCell && std::fabs(cy) < kMaxMergeCell &&
              std::fabs(cz) < kMaxMergeCell))
            continue; // NaN, infinite or far out: left alone
        const int64_t ix = int64_t(cx), iy = int64_t(cy), iz = int64_t(cz);
        int32_t target = -1;
        // One cell in each direction is enough because a cell is as wide as the merge distance.
        // The search stops at the first cell with a match; inside it the lowest index wins, so the
        // order of entries in the map does not matter.
        for (int64_t dx = -1; dx <= 1 && target < 0; ++dx)
            for (int64_t dy = -1; dy <= 1 && target < 0; ++dy)
                for (int64_t dz = -1; dz <= 1 && target < 0; ++dz) {
                    const auto range = cells.equal_range(cellKey(ix + dx, iy + dy, iz + dz));
                    for (auto it = range.first; it != range.second; ++it) {
                        const Point3& q = vertices[it->second];
                        const float ex = q.x - p.x, ey = q.y - p.y, ez = q.z - p.z;
                        if (ex * ex + ey * ey + ez * ez < mergeSquared &&
                            (target < 0 || it->second < target))
                            target = it->second;
                    }
                }
        if (target >= 0) {
            mergedInto[i] = target;
            merged = true;
        } else {
            // Only vertices that were not merged enter the grid. Every target therefore maps to
            // itself, and mergedInto never has to be followed twice.
            cells.emplace(cellKey(ix, iy, iz), int32_t(i));
        }
    }
    const int32_t count = vertexCount();
    for (Face& f : faces) {
        if (!faceInRange(f, count))
            continue;
        for (int32_t& v : f)
            v = mergedInto[v];
        // A triangle with two corners merged has no area left. The negative index marks it as
        // deleted, and compact removes it.
        if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2])
            f[0] = -1;
    }
    // Lines are packed in place: `out` never runs ahead of the line being read. Those with a bad
    // end, or with both ends merged into one vertex, disappear.
    size_t out = 0;
    for (const Line& l : lines) {
        if (l[0] < 0 || l[0] >= count || l[1] < 0 || l[1] >= count)
            continue;
        const Line mapped = {mergedInto[l[0]], mergedInto[l[1]]};
        if (mapped[0] != mapped[1])
            lines[out++] = mapped;
    }
    lines.resize(out);
    if (merged)
        discardPatches();
    compact(nullptr);
}

// Drops unusable faces, then vertices that are NaN or unreferenced, and renumbers the rest in
// their old order. Of five vertices where 1 is NaN and 3 is unreferenced, the map reads 0, -1, 1,
// -1, 2. oldToNew may be null; otherwise it is filled even when nothing was dropped.
void BigMesh::compact(std::vector<int32_t>* oldToNew)
{
    const int32_t count = vertexCount();
    std::vector<uint8_t> usable(vertices.size(), 0);
    for (size_t v = 0; v < vertices.size(); ++v) {
        const Point3& p = vertices[v];
        usable[v] = !(std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z));
    }
    // Faces survive when not deleted and every vertex they name exists and is usable.
    std::vector<uint8_t> keepFace(faces.size(), 0);
    bool facesDropped = false;
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face& f = faces[i];
        keepFace[i] = faceInRange(f, count) && usable[f[0]] && usable[f[1]] && usable[f[2]];
        facesDropped = facesDropped || !keepFace[i];
    }
    if (facesDropped)
        keepFaces(keepFace);

    // Evaluated after the faces were filtered, and those left hold only valid indices, so the
    // loops below use them unchecked. With neither faces nor lines, every vertex that is not NaN
    // stays.
    const bool keepLoose = faces.empty() && lines.empty();
    std::vector<uint8_t> referenced(vertices.size(), keepLoose ? 1 : 0);
    for (const Face& f : faces)
        for (int32_t v : f)
            referenced[v] = 1;
    // A line counts only when both ends are usable; otherwise it keeps neither end alive.
    for (const Line& l : lines)
        if (l[0] >= 0 && l[0] < count && l[1] >= 0 && l[1] < count && usable[l[0]] && usable[l[1]])
            referenced[l[0]] = referenced[l[1]] = 1;

    std::vector<int32_t> map(vertices.size(), -1);
    int32_t next = 0;
    for (size_t v = 0; v < vertices.size(); ++v)
        if (usable[v] && referenced[v])
            map[v] = next++;
    if (next != count) {
        // Attributes move before the vertices because the size check needs the old vertex count.
        // An attribute of another size is not held per vertex and is left alone. Copying forward
        // in place works since map[v] never exceeds v, so no value is overwritten before it is
        // read.
        forEachVertexAttribute([&](auto& attribute) {
            if (attribute.size() != vertices.size())
                return;
            for (size_t v = 0; v < attribute.size(); ++v)
                if (map[v] >= 0)
                    attribute[size_t(map[v])] = attribute[v];
            attribute.resize(size_t(next));
        });
        for (size_t v = 0; v < vertices.size(); ++v)
            if (map[v] >= 0)
                vertices[size_t(map[v])] = vertices[v];
        vertices.resize(size_t(next));
        for (Face& f : faces)
            for (int32_t& v : f)
                v = map[v];
        // `count` is still the old vertex count here, as the line indices are old ones until they
        // are mapped.
        size_t out = 0;
        for (const Line& l : lines)
            if (l[0] >= 0 && l[0] < count && l[1] >= 0 && l[1] < count && map[l[0]] >= 0 &&
                map[l[1]] >= 0)
                lines[out++] = {map[l[0]], map[l[1]]};
        lines.resize(out);
        dropTopologyCaches();
        discardPatches();
    }
    if (oldToNew)
        *oldToNew = std::move(map);
}

} // namespace bv
