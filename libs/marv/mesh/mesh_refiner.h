#pragma once

// marv::MeshRefiner: the interface of every parameterised operation on a finished mesh
// (cleaning, decimation, hole filling, cuts, colour inpainting), and the way the refine task runs
// one on a scan's meshes.

#include <ntk/thread/ptr.h>
#include <ntk/utils/parameter_set_manager.h>

#include <QString>

namespace ntk {
class Mesh;
class Pose3D;
} // namespace ntk

namespace marv {

// A refiner owns its parameter set and rewrites one mesh in place. It knows nothing of scans or
// tasks; it reads its settings at every refine, with the default given at the read, and reports
// no errors of its own.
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
    // Whether the refiner expects the mesh in the scan's aligned (processed) frame rather than
    // the frame it was scanned in.
    virtual bool needsProcessedFrame() const { return false; }
    // Why the last refine left the mesh unchanged when it could not do its work (running out of
    // memory, say); empty when it did its work or had nothing to do.
    virtual QString lastError() const { return QString(); }
};

// The hub error published when a refiner needs the reconstructed mesh and the scan has none.
extern const char* const kNoReferenceMeshError;

// Runs `refiner` the way the refine task does, on the meshes of one scan:
//  1. `result` becomes a copy of `processedMesh`;
//  2. a refiner that needs a reference gets `reconstructedMesh` (shared); without one the call
//     returns false with kNoReferenceMeshError in `error` and `result` stays the copy;
//  3. a refiner that works in the processed frame gets the copy moved by `scanningToProcessed`
//     (its world-to-camera transform maps scan coordinates to processed ones);
//  4. the task's own parameters are copied into the refiner, then `refine` runs;
//  5. the refined copy is moved back by the inverse transform when step 3 moved it.
// The caller stores `result` as the processed mesh when true is returned. A refiner that reports
// a failure (lastError) makes the call return false with that text.
bool refineScanMesh(MeshRefiner& refiner, const ntk::Mesh& processedMesh,
                    const ntk::Ptr<ntk::Mesh>& reconstructedMesh, const ntk::Pose3D& scanningToProcessed,
                    const ntk::ParameterSet& taskParameters, ntk::Mesh& result, QString* error = nullptr);

} // namespace marv
