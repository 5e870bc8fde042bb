#pragma once

// marv::PoissonMeshFiller: turns a scanned model with holes (or a bare point cloud with normals)
// into a hole-free triangle surface rebuilt from its vertices and vertex normals by screened
// Poisson reconstruction.

#include <marv/mesh/mesh_refiner.h>

namespace marv {

// Parameters, read at every refine:
//   "fill_holes_strategy"  "closed_hull": Dirichlet boundary, plain Poisson (the surface closes
//                          inside the reconstruction cube); "opened_hull": Neumann boundary with
//                          screening (it may stay open at the cube); anything else, absent
//                          included ("compact"): Dirichlet boundary with screening
//   "poisson_depth"        octree depth (default 8; higher keeps more detail), limited to
//                          kMaxDepth
//   "poisson_memory_limit_mb"  memory the reconstruction may hold (default: half of the
//                          physical memory)
// The result has vertices, faces and unit vertex normals computed from the new faces; colours
// and every other attribute are gone. A mesh without vertices, or without vertex normals and
// faces to compute them from, is left unchanged; so is the mesh when the reconstruction runs out
// of memory, and lastError() then says so.
class PoissonMeshFiller : public MeshRefiner
{
public:
    static constexpr int kDefaultDepth = 8;
    static constexpr int kMaxDepth = 16;
    // Vertices closer than this on every axis merge before the reconstruction (metres).
    static constexpr float kMergeTolerance = 0.0005f;

    PoissonMeshFiller();
    ~PoissonMeshFiller() override;

    void refine(ntk::Mesh& mesh) override;
    QString lastError() const override { return m_error; }

    // The reconstruction's input from a mesh: vertex normals from the faces when the mesh has
    // none, then vertices within kMergeTolerance merged and NaN vertices dropped.
    static void prepareInput(ntk::Mesh& mesh);
    // The strategy a value of "fill_holes_strategy" selects (exact, case-sensitive names).
    static int strategyFor(const QVariant& value);

private:
    QString m_error;
};

// Gives every vertex of `target` the colour of the nearest vertex of `source`. Nothing happens
// when the source has no colour per vertex; the target's colour list is sized to its vertices
// first (new entries black).
void transferNearestVertexColors(const ntk::Mesh& source, ntk::Mesh& target);

} // namespace marv
