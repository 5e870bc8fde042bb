/*
 * Builds indexed triangle meshes from regular vertex layouts and counts how faces share edges.
 * Each generator pushes its vertices in a fixed order and then computes face indices from that
 * order with a small lambda, so the vertex loops and the index formula must change together. The
 * edge counts let a test tell closed, open and non-manifold meshes apart.
 */
#include "MeshShapes.h"

#include <algorithm>
#include <cmath>

namespace testsupport {

ntk::Mesh uvSphere(float radius, const cv::Point3f& centre, int rings, int segments, bool colored)
{
    ntk::Mesh mesh;
    // `n` is a unit direction and serves for both position and colour. Each channel runs from 7
    // (component -1) to 247 (component 1), so the cast to a byte cannot overflow.
    const auto addVertex = [&](const cv::Point3f& n) {
        mesh.vertices.push_back(centre + n * radius);
        if (colored)
            mesh.colors.push_back(cv::Vec3b(static_cast<unsigned char>(127 + 120 * n.x),
                                            static_cast<unsigned char>(127 + 120 * n.y),
                                            static_cast<unsigned char>(127 + 120 * n.z)));
    };
    addVertex(cv::Point3f(0, 1, 0));
    // Both poles are left out, since a ring there would collapse to a point. With 4 rings, theta
    // takes 45, 90 and 135 degrees.
    for (int i = 1; i < rings; ++i) {
        const float theta = float(M_PI) * float(i) / float(rings);
        for (int j = 0; j < segments; ++j) {
            const float phi = 2.f * float(M_PI) * float(j) / float(segments);
            addVertex(cv::Point3f(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)));
        }
    }
    addVertex(cv::Point3f(0, -1, 0));
    const int south = static_cast<int>(mesh.vertices.size()) - 1;
    // Index 0 is the north pole, hence the 1. The modulo closes the seam: with 8 segments, ring(2,
    // 8) is 9, the same vertex as ring(2, 0).
    const auto ring = [segments](int i, int j) { return 1 + (i - 1) * segments + (j % segments); };
    // Outward winding: with y up and phi turning from +x towards +z, (north, next, current).
    for (int j = 0; j < segments; ++j)
        mesh.faces.emplace_back(0, ring(1, j + 1), ring(1, j));
    // Two triangles per quad between neighbouring rings; with 2 rings this loop does nothing and
    // the two caps share the single ring.
    for (int i = 1; i + 1 < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            mesh.faces.emplace_back(ring(i, j), ring(i, j + 1), ring(i + 1, j));
            mesh.faces.emplace_back(ring(i, j + 1), ring(i + 1, j + 1), ring(i + 1, j));
        }
    }
    for (int j = 0; j < segments; ++j)
        mesh.faces.emplace_back(south, ring(rings - 1, j), ring(rings - 1, j + 1));
    return mesh;
}

ntk::Mesh flatGrid(int cells, float cellSize)
{
    ntk::Mesh mesh;
    for (int r = 0; r <= cells; ++r)
        for (int c = 0; c <= cells; ++c)
            mesh.vertices.emplace_back(c * cellSize, r * cellSize, 0.f);
    // Each row holds cells + 1 vertices: with 2 cells, at(1, 2) is 5.
    const auto at = [cells](int r, int c) { return r * (cells + 1) + c; };
    for (int r = 0; r < cells; ++r) {
        for (int c = 0; c < cells; ++c) {
            // Both triangles share the diagonal and run counter-clockwise seen from +z.
            mesh.faces.emplace_back(at(r, c), at(r, c + 1), at(r + 1, c + 1));
            mesh.faces.emplace_back(at(r, c), at(r + 1, c + 1), at(r + 1, c));
        }
    }
    return mesh;
}

ntk::Mesh tube(float radius, float y0, float y1, int segments, int rows, bool inward)
{
    ntk::Mesh mesh;
    // Includes both end rings but adds no caps, so the edges at either end belong to one face.
    for (int r = 0; r <= rows; ++r) {
        const float y = y0 + (y1 - y0) * float(r) / float(rows);
        for (int j = 0; j < segments; ++j) {
            const float phi = 2.f * float(M_PI) * float(j) / float(segments);
            mesh.vertices.emplace_back(radius * std::cos(phi), y, radius * std::sin(phi));
        }
    }
    const auto at = [segments](int r, int j) { return r * segments + (j % segments); };
    for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < segments; ++j) {
            // Rows climb in y when y0 < y1, while the sphere's rings descend, so the index order
            // that faces outward there faces inward here. Passing y0 > y1 would flip both cases.
            if (inward) {
                mesh.faces.emplace_back(at(r, j), at(r, j + 1), at(r + 1, j));
                mesh.faces.emplace_back(at(r, j + 1), at(r + 1, j + 1), at(r + 1, j));
            } else {
                mesh.faces.emplace_back(at(r, j), at(r + 1, j), at(r, j + 1));
                mesh.faces.emplace_back(at(r, j + 1), at(r + 1, j), at(r + 1, j + 1));
            }
        }
    }
    return mesh;
}

std::map<std::pair<int, int>, int> edgeFaceCounts(const ntk::Mesh& mesh)
{
    std::map<std::pair<int, int>, int> counts;
    for (const ntk::Face& f : mesh.faces) {
        for (int k = 0; k < 3; ++k) {
            // Neighbouring faces usually cross a shared edge in opposite directions; sorting the
            // ends puts 3-7 and 7-3 under one key.
            const int a = f[k], b = f[(k + 1) % 3];
            ++counts[{std::min(a, b), std::max(a, b)}];
        }
    }
    return counts;
}

int maxFacesPerEdge(const ntk::Mesh& mesh)
{
    int most = 0;
    for (const auto& entry : edgeFaceCounts(mesh))
        most = std::max(most, entry.second);
    return most;
}

} // namespace testsupport
