/*
 * Moves mesh data between a Mesh and the pointer-and-count containers of the channel. Going out, a
 * container is pointed at the arrays of the mesh's part 0, with nothing copied; coming in, the
 * container's arrays go to the mesh's own copy functions. Adding segments leaves the vertex,
 * normal and index fields alone, so one container can carry both.
 */
#include "xr/channel/XRMeshes.h"

#include <vector>

namespace KV {

MeshSharedMemoryContainer meshContainer(const Mesh& mesh, bool withIndices)
{
    MeshSharedMemoryContainer container;
    if (mesh.numberOfMeshes() == 0)
        return container;
    container.numVertices = mesh.numberOfMeshVertices(0);
    container.vertices = const_cast<float*>(mesh.meshVertices(0));
    if (mesh.hasPerVertexNormals(0)) {
        container.numNormals = container.numVertices;
        container.normals = const_cast<float*>(mesh.meshPerVertexNormals(0));
    }
    if (withIndices && mesh.meshFaces(0)) {
        container.numIndices = mesh.numberOfMeshFaces(0);
        container.indices = reinterpret_cast<uint32_t*>(const_cast<int32_t*>(mesh.meshFaces(0)));
    }
    return container;
}

void addVertexPairsAsSegments(const Mesh& mesh, MeshSharedMemoryContainer& container)
{
    if (mesh.numberOfMeshes() == 0 || !mesh.meshVertices(0))
        return;
    // Integer division: 7 vertices give 3 segments.
    container.numLineSegments = mesh.numberOfMeshVertices(0) / 2;
    // Two points of three floats a segment: the vertex array read pair by pair.
    container.lineSegments = const_cast<float*>(mesh.meshVertices(0));
}

bool meshFromContainer(const MeshSharedMemoryContainer& container, Mesh& mesh, bool withNormals)
{
    // Normals whose count differs from the vertex count are dropped and the vertices still go in,
    // so the copy is not given a normal array of another length.
    const bool normals = withNormals && container.normals && container.numNormals == container.numVertices;
    // Null indices make an empty range whatever numIndices holds, and the mesh then gets no faces;
    // 12 indices make 4 faces.
    std::vector<int32_t> faces(container.indices, container.indices + (container.indices ? container.numIndices : 0));
    return mesh.copyFromRawData(container.numVertices, container.vertices, normals ? container.normals : nullptr,
                                nullptr, nullptr, int32_t(faces.size() / 3), faces.empty() ? nullptr : faces.data());
}

bool linesFromContainer(const MeshSharedMemoryContainer& container, Mesh& mesh)
{
    return mesh.copyLinesFromRawData(container.numLineSegments, container.lineSegments);
}

} // namespace KV
