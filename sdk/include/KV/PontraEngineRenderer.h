#pragma once

// The mixed-reality renderer: draws meshes uploaded with KV::OpenGLMesh into the calling thread's
// current OpenGL context, in a rendering mode that the mesh's attributes may change (a mesh
// without texture coordinates asked for its texture is drawn lit grey, for instance). A mesh can
// be coloured from the live colour camera, its brightness compensated for the camera's exposure.
//
// Use: construct anywhere; initialize with the library's GL context current (see
// KV/OpenGLContext.h); draw with that context (or one sharing with it) current, on one thread.
// The renderer leaves blending, depth testing, face culling and the active texture unit with its
// 2D texture as it found them, and program 0 current. Destruction makes the context of
// initialize current for the moment to free the GL objects.

#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <cstdint>
#include <string>

namespace KV {

class ColorFrame;
class OpenGLMesh;

class KV_EXPORT PontraEngineRenderer
{
public:
    enum RenderingMode : int32_t {
        RenderingModeXRay = 0,            // silhouettes bright, faces seen head-on dark
        RenderingModePerVertexColor = 1,  // per-vertex colours shaded by facing
        RenderingModeTexture = 2,         // the mesh's texture
        RenderingModeChildren = 3,        // each child mesh, not the mesh itself
        RenderingModeLitTexture = 4,      // the texture shaded by facing
        RenderingModeLitGray = 5,         // grey shaded by facing
        RenderingModeDepthOnly = 6,       // the depth buffer only
        RenderingModeCurrentProgram = 7,  // the geometry with the caller's current program
        RenderingModeLiveColor = 8,       // the live camera's colour, exposure compensated
    };

    PontraEngineRenderer();
    ~PontraEngineRenderer();
    PontraEngineRenderer(const PontraEngineRenderer&) = delete;
    PontraEngineRenderer& operator=(const PontraEngineRenderer&) = delete;

    // Makes the GL resources in the current context of the library; false when none is current.
    // A second call keeps the first resources and returns true.
    bool initialize();
    bool isInitialized() const;

    // Draws mesh seen through projection × modelView (column-major; the mesh's model matrix is
    // applied first); alpha below 0.999 blends. Nothing happens before initialize.
    void renderMesh(const Matrix4& projection, const Matrix4& modelView, RenderingMode mode, const OpenGLMesh& mesh,
                    float alpha = 1.0f);

    // Colours mesh from the live colour camera from now on: the frame's image becomes its colour
    // texture and its exposure gain model the one compensated (the texture mode then draws as
    // RenderingModeLiveColor). False, with the mesh unchanged, for an invalid frame or before
    // initialize. Call it again with each new frame.
    bool setMeshLiveColor(const OpenGLMesh& mesh, const ColorFrame& frame);
    // Whether mesh is coloured from the live camera.
    bool hasLiveColor(const OpenGLMesh& mesh) const;

    // A short text sign: the text (printable ASCII, one line) is written centred into a 1024 × 256
    // canvas in colour (RGBA, 0..1), which is then shown as a quad facing the camera, centred on
    // position (world, metres), size metres wide and a quarter of that high, seen through
    // projection × view (column-major). Leaves the GL state as it found it. Nothing happens
    // before initialize.
    void renderHUDSign(const Matrix4& projection, const Matrix4& view, const Vector3<float>& position,
                       const std::string& text, const Vector4& colour, float size);

    struct That;
    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
