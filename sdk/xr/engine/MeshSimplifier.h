#pragma once

// Reduces a triangle mesh in place to a target number of triangles by repeated edge collapse,
// cheapest first by the quadric error metric of Garland and Heckbert: every vertex carries the
// sum of the squared-distance quadrics of its triangles' planes (weighted by area) and, on the
// border, of planes standing on the border edges; collapsing an edge puts the merged vertex where
// the summed quadric is least. A collapse is refused when it would turn a neighbouring triangle
// over (flip test) or, with the border kept, change the surface's topology (link test); edges
// whose collapse leaves thin triangles cost more (quality penalty), degenerate ones come last.
//
// The scene export makes its coarse mesh with it. It runs on the caller's thread and reports to
// the process-wide progress reporter when one of kind kMeshSimplificationProgressKind is
// installed; cancelling it there ends the run early with a compact (smaller) mesh.

#include <cstdint>
#include <functional>
#include <memory>

namespace bv {

class BigMesh;

// The progress reporter kind the simplifier reports to (ProgressReporter::kind()).
inline constexpr const char* kMeshSimplificationProgressKind = "meshSimplification";

class MeshSimplifier
{
public:
    // Weight of an edge's collapse cost by the edge's length (in the mesh's unit).
    using EdgeWeight = std::function<float(float edgeLength)>;

    MeshSimplifier();
    virtual ~MeshSimplifier();
    MeshSimplifier(const MeshSimplifier&) = delete;
    MeshSimplifier& operator=(const MeshSimplifier&) = delete;

    // Collapses edges of mesh until it has at most targetTriangles triangles (0 or less: until no
    // valid collapse is left), then compacts it (deleted triangles and merged vertices removed,
    // the rest renumbered; per-vertex colours and the like follow their vertices). With
    // preserveBoundary the border edges are held in place strongly and collapses must pass the
    // link test. Per-vertex normals, when the mesh had them, and the triangle normals are
    // recomputed; texture coordinates are dropped (a collapse crosses texture charts), and so are
    // faces that name a vertex twice. An empty weight throws std::bad_function_call before the
    // mesh is touched.
    virtual void simplify(BigMesh& mesh, int32_t targetTriangles, bool preserveBoundary, EdgeWeight weight);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace bv
