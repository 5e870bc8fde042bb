/*
 * Trims a mesh in two passes against octrees built over the reference vertices. The first pass
 * tests the vertices one by one and rebuilds the mesh from those near the reference. The second
 * needs the edges of that rebuilt mesh: it floods inwards from open boundaries with a queue, marks
 * what is too far away and removes it in one step at the end.
 */
#include "extrapolation_decimator.h"

#include "point_octree.h"

#include <ntk/mesh/mesh.h>

#include <cmath>
#include <deque>
#include <limits>

namespace marv {

namespace {

// Octree cells are a tenth of the search radius.
constexpr double kCellsPerRadius = 10.0;

// The cell size follows the search radius, so a limit of 0.05 gives cells of 0.005. Without a
// reference mesh the tree is built over no points.
PointOctree referenceOctree(const ntk::Mesh* reference, double radius)
{
    static const std::vector<cv::Point3f> kNoPoints;
    if (!reference)
        return PointOctree(kNoPoints, nullptr, radius / kCellsPerRadius);
    return PointOctree(reference->vertices, &reference->colors, radius / kCellsPerRadius);
}

} // namespace

ExtrapolationDecimator::ExtrapolationDecimator() = default;

ExtrapolationDecimator::~ExtrapolationDecimator() = default;

void ExtrapolationDecimator::refine(ntk::Mesh& mesh)
{
    const float absoluteLimit =
        getParameter("absolute_max_dist_from_reference", kDefaultAbsoluteMaxDistance).toFloat();
    const float boundaryLimit =
        getParameter("max_dist_from_reference_if_boundary", kDefaultBoundaryMaxDistance).toFloat();
    const float range = getParameter("boundary_range", kDefaultBoundaryRange).toFloat();
    const ntk::Mesh* reference = m_reference.get();

    // Pass 1: keep the vertices with a reference vertex within the absolute limit.
    {
        const PointOctree octree = referenceOctree(reference, absoluteLimit);
        ntk::Mesh kept;
        // Maps old vertex numbers to new ones, -1 for dropped vertices. If vertex 1 of 0 to 3
        // goes, the map is 0, -1, 1, 2: face (0, 2, 3) becomes (0, 1, 2), while a face using
        // vertex 1 receives a -1 and is left out.
        std::vector<int> newIndex(mesh.vertices.size(), -1);
        for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
            const int found = octree.firstWithinRadius(mesh.vertices[i], absoluteLimit);
            if (found < 0)
                continue;
            newIndex[i] = static_cast<int>(kept.vertices.size());
            kept.vertices.push_back(mesh.vertices[i]);
            kept.colors.push_back(octree.color(found));
        }
        const int vertexCount = static_cast<int>(mesh.vertices.size());
        for (const ntk::Face& f : mesh.faces) {
            if (!f.isValid() || f[0] >= vertexCount || f[1] >= vertexCount || f[2] >= vertexCount)
                continue;
            const ntk::Face g(newIndex[f[0]], newIndex[f[1]], newIndex[f[2]]);
            if (g.isValid())
                kept.faces.push_back(g);
        }
        mesh.swap(kept);
    }

    // Pass 2: from the open boundaries inwards, remove what lies beyond the boundary limit.
    {
        const PointOctree octree = referenceOctree(reference, boundaryLimit);
        mesh.computeEdges();
        const std::size_t count = mesh.vertices.size();
        // The boundary vertex from which the flood reached a vertex. A value of -1 means not
        // reached yet, so it also serves as the visited mark.
        std::vector<int> origin(count, -1);
        std::vector<char> removed(count, 0);
        std::deque<int> queue;
        for (const ntk::MeshEdge& e : mesh.edges) {
            if (e.firstFace >= 0 && e.secondFace >= 0)
                continue;
            for (int v : {e.firstVertex, e.secondVertex}) {
                queue.push_back(v);
                origin[v] = v;
            }
        }
        while (!queue.empty()) {
            const int v = queue.front();
            queue.pop_front();
            // A vertex close enough to the reference stays and stops the flood, as its neighbours
            // are not queued from here.
            if (octree.firstWithinRadius(mesh.vertices[v], boundaryLimit) >= 0)
                continue;
            removed[v] = 1;
            const cv::Point3f& from = mesh.vertices[origin[v]];
            for (int e : mesh.vertexEdges[v]) {
                const ntk::MeshEdge& edge = mesh.edges[e];
                const int w = edge.firstVertex == v ? edge.secondVertex : edge.firstVertex;
                // The distance is measured straight from the starting boundary vertex, not along
                // the path. With a range of 0.005 and vertices 0.002 apart on a line, the flood
                // reaches those at 0.002 and 0.004 but not the one at 0.006.
                if (origin[w] >= 0 || !(cv::norm(mesh.vertices[w] - from) < range))
                    continue;
                origin[w] = origin[v];
                queue.push_back(w);
            }
        }
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Removed vertices are overwritten with NaN rather than erased, so vertex numbers hold
        // until removeInvalidVertices takes them out together.
        for (std::size_t v = 0; v < count; ++v)
            if (removed[v])
                mesh.vertices[v] = cv::Point3f(nan, nan, nan);
        mesh.removeInvalidVertices();
    }

    mesh.colors.resize(mesh.vertices.size(), cv::Vec3b(255, 255, 255));
    mesh.computeVertexNormals();
}

} // namespace marv
