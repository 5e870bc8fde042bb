#include "mesh_refiner.h"

#include <ntk/geometry/pose_3d.h>
#include <ntk/mesh/mesh.h>

namespace marv {

const char* const kNoReferenceMeshError = "No reconstructed mesh to use as a reference.";

MeshRefiner::MeshRefiner(ntk::ParameterSet* parameters) : ntk::ParameterSetManager(parameters) {}

MeshRefiner::~MeshRefiner() = default;

bool refineScanMesh(MeshRefiner& refiner, const ntk::Mesh& processedMesh,
                    const ntk::Ptr<ntk::Mesh>& reconstructedMesh, const ntk::Pose3D& scanningToProcessed,
                    const ntk::ParameterSet& taskParameters, ntk::Mesh& result, QString* error)
{
    result = processedMesh;
    if (refiner.needsReferenceMesh()) {
        if (!reconstructedMesh) {
            if (error)
                *error = QString::fromUtf8(kNoReferenceMeshError);
            return false;
        }
        refiner.setReferenceMesh(reconstructedMesh);
    }
    const bool moved = refiner.needsProcessedFrame();
    if (moved)
        result.applyTransform(scanningToProcessed);
    refiner.setParameters(taskParameters);
    refiner.refine(result);
    if (moved)
        result.applyTransform(scanningToProcessed.inverted());
    const QString failure = refiner.lastError();
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return false;
    }
    return true;
}

} // namespace marv
