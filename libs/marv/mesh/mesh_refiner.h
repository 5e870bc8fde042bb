#pragma once

// marv::MeshRefiner: the interface of every parameterised operation on a finished mesh
// (cleaning, decimation, hole filling, cuts, colour inpainting).

#include <ntk/thread/ptr.h>
#include <ntk/utils/parameter_set_manager.h>

namespace ntk {
class Mesh;
}

namespace marv {

class MeshRefiner : public ntk::ParameterSetManager
{
public:
    // Adopts `parameters` (allocated with new), or creates an empty set when it is null.
    explicit MeshRefiner(ntk::ParameterSet* parameters = nullptr);
    ~MeshRefiner() override;

    // Changes the mesh in place, reading its settings from the parameter set at every call.
    virtual void refine(ntk::Mesh& mesh) = 0;

    // Refiners that compare against the reconstructed mesh say so and are given it.
    virtual bool needsReferenceMesh() const { return false; }
    virtual void setReferenceMesh(const ntk::Ptr<ntk::Mesh>&) {}
    // Whether the refiner expects the mesh in the scan's frame rather than the processed frame.
    virtual bool worksInScanFrame() const { return false; }
};

} // namespace marv
