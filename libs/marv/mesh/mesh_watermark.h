#pragma once

// marv::MeshWatermark: the refiner behind the "watermark" command. No marking is defined for the
// program's models yet, so it leaves the mesh exactly as it is.

#include <marv/mesh/mesh_refiner.h>

namespace marv {

class MeshWatermark : public MeshRefiner
{
public:
    MeshWatermark();
    ~MeshWatermark() override;

    // Leaves `mesh` unchanged.
    void refine(ntk::Mesh& mesh) override;
};

} // namespace marv
