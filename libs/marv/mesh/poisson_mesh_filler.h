#pragma once

// marv::PoissonMeshFiller: turns a scanned model with holes (or a bare point cloud with normals)
// into a hole-free triangle surface rebuilt from its vertices and vertex normals.

#include <marv/mesh/mesh_refiner.h>

namespace marv {

// Parameters, read at every refine:
//   "fill_holes_strategy"  "opened_hull": the surface may stay open where it meets the
//                          reconstruction cube; anything else ("closed_hull", "compact", none):
//                          the surface closes inside the cube
//   "poisson_depth"        grid depth (default 8): 2^depth nodes per axis, capped at
//                          kMaxGridResolution
class PoissonMeshFiller : public MeshRefiner
{
public:
    static constexpr int kDefaultDepth = 8;
    static constexpr int kMaxGridResolution = 64;

    PoissonMeshFiller();
    ~PoissonMeshFiller() override;

    // Drops vertices without a finite position and a finite, non-zero normal, then replaces the
    // mesh by the reconstructed surface (no colours). A mesh with too few usable vertices is left
    // unchanged, with a warning.
    void refine(ntk::Mesh& mesh) override;
};

} // namespace marv
