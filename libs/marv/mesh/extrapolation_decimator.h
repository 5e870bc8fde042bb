#pragma once

// marv::ExtrapolationDecimator: cuts back surface that lies too far from the measured
// (reconstructed) mesh, such as what hole filling invents beyond the data.

#include <marv/mesh/mesh_refiner.h>

namespace marv {

// Parameters (metres), read at every refine:
//   "absolute_max_dist_from_reference" (0.05): pass 1 keeps a vertex only with a reference vertex
//       within this distance (inclusive); kept vertices take that reference vertex's colour;
//   "max_dist_from_reference_if_boundary" (0.01): pass 2 limit near open boundaries;
//   "boundary_range" (0.005): how far from the boundary vertex where it starts pass 2 may spread.
// Pass 1 rebuilds the mesh with positions, colours and faces only. Pass 2 starts at the ends of
// the open boundary edges and removes, spreading along edges, the vertices farther than its limit
// from the reference. The vertex normals are recomputed; missing colours become white.
class ExtrapolationDecimator : public MeshRefiner
{
public:
    static constexpr float kDefaultAbsoluteMaxDistance = 0.05f;
    static constexpr float kDefaultBoundaryMaxDistance = 0.01f;
    static constexpr float kDefaultBoundaryRange = 0.005f;

    ExtrapolationDecimator();
    ~ExtrapolationDecimator() override;

    void refine(ntk::Mesh& mesh) override;
    bool needsReferenceMesh() const override { return true; }
    void setReferenceMesh(const ntk::Ptr<ntk::Mesh>& mesh) override { m_reference = mesh; }

private:
    ntk::Ptr<ntk::Mesh> m_reference;
};

} // namespace marv
