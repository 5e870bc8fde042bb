#pragma once

// Meshes in and out of the channel's mesh containers. A container filled from a mesh borrows the
// mesh's arrays, so the mesh must outlive it and stay unchanged.

#include <KV/FrameContainers.h>
#include <KV/Mesh.h>

namespace KV {

// The mesh's vertices, with its normals when it holds them per vertex and its triangle indices
// when asked.
MeshSharedMemoryContainer meshContainer(const Mesh& mesh, bool withIndices);
// Line segments from the mesh's vertices taken as consecutive pairs (an odd last vertex is left
// out), put into `container`.
void addVertexPairsAsSegments(const Mesh& mesh, MeshSharedMemoryContainer& container);

// Replaces the mesh by the container's vertices (with normals when there is one per vertex) and
// triangles; false, with the mesh empty, when the indices do not fit the vertices.
bool meshFromContainer(const MeshSharedMemoryContainer& container, Mesh& mesh, bool withNormals);
// Replaces the mesh by the container's line segments.
bool linesFromContainer(const MeshSharedMemoryContainer& container, Mesh& mesh);

} // namespace KV
