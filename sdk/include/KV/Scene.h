#pragma once

// The scene a program tracks against and maps into: a mesh of the surroundings (the scene mesh)
// kept on the GPU of a GL context for the trackers' depth renders. Made by the program with one
// of its library GL contexts; the scene makes that context current only for the moment it needs
// it and restores the calling thread's context.

#include <KV/Export.h>

#include <cstdint>

namespace KV {

class Mesh;
class OpenGLContext;

class KV_EXPORT Scene
{
public:
    struct That;

    // A scene bound to context (may be null: the mesh is then kept but never uploaded); flags
    // are reserved (pass 0).
    explicit Scene(OpenGLContext* context, uint32_t flags = 0);
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Copies mesh into the scene and uploads it; false, with the scene unchanged, for a mesh
    // without vertices.
    bool setSceneMesh(const Mesh& mesh);
    // Marks the scene as holding no model to render.
    void clear();
    // Whether the scene holds a model, and whether it reached the GPU.
    bool hasSceneMesh() const;
    bool isSceneMeshUploaded() const;
    // Meshes stored so far.
    int32_t sceneMeshUpdateCount() const;

    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
