#pragma once

// The library's view into a public KV::OpenGLMesh: its GPU mesh data.

namespace KV {
class OpenGLMesh;
}

namespace bv {

class KVGPUMeshData;

// Null once the mesh's GPU data is gone.
KVGPUMeshData* gpuMeshDataOf(const KV::OpenGLMesh& mesh);

} // namespace bv
