#pragma once

// marv::MeshCleaner: removes duplicate vertices and invalid, duplicate and non-manifold faces.

#include <marv/mesh/mesh_refiner.h>

namespace marv {

// No parameters. Afterwards the mesh has no two vertices within kDuplicateTolerance of each
// other on every axis, no NaN vertex, no face with a repeated or out-of-range index, no two
// faces over the same vertices in the same cyclic order, and no edge used by more than two
// faces (the two largest stay). Faces come out sorted by their vertex indices.
class MeshCleaner : public MeshRefiner
{
public:
    static constexpr float kDuplicateTolerance = 1e-5f;

    MeshCleaner();
    ~MeshCleaner() override;

    void refine(ntk::Mesh& mesh) override;
};

} // namespace marv
