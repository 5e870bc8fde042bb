#include "mesh_cleaner.h"

#include <ntk/mesh/mesh.h>

namespace marv {

MeshCleaner::MeshCleaner() = default;

MeshCleaner::~MeshCleaner() = default;

void MeshCleaner::refine(ntk::Mesh& mesh)
{
    mesh.removeDuplicateVertices(kDuplicateTolerance);
    mesh.removeNanVertices();
    mesh.removeInvalidFaces();
    // Copies go before the non-manifold pass: a copied face would count as one more face on each
    // of its edges, and that pass could then drop a genuine neighbour instead of the copy.
    mesh.removeDuplicateFaces();
    mesh.removeNonManifoldFaces();
    mesh.removeInvalidFaces();
}

} // namespace marv
