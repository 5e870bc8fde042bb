#pragma once

// GPU plumbing the dense trackers keep beside their own code: their own copies of the mesh and
// scene renderers on GL contexts that share objects with the source renderers' contexts (a
// tracker renders its reference depth on a thread of its own), and the rendering of the model
// (optionally with the scene mesh) from a camera pose.
//
// A camera pose here is twelve floats: a 3 × 3 rotation column by column, then the translation;
// its view matrix has the rotation's columns as its first three columns and (t, 1) as its fourth.
// Everything runs on the tracker thread that owns the shared contexts.

#include <KV/Matrix4.h>

#include <cstdint>
#include <memory>

struct Pose3f;

namespace bv {

class MeshRendererVboGLES2;
class OpenGLContextWrapper;
class SceneMeshRenderer;

// A tracker's own renderers, made lazily by ensureSharedRenderers. Owns the renderers and the
// contexts made for them, and destroys both (renderers first) when it goes, on the tracker thread.
struct SharedRendererSet
{
    // Out of line, like the destructor: the renderers' types are complete only there.
    SharedRendererSet();
    ~SharedRendererSet();
    SharedRendererSet(const SharedRendererSet&) = delete;
    SharedRendererSet& operator=(const SharedRendererSet&) = delete;

    std::unique_ptr<MeshRendererVboGLES2> meshRenderer; // shares the source renderer's GPU mesh
    OpenGLContextWrapper* meshContext = nullptr;        // meshRenderer's context
    std::unique_ptr<SceneMeshRenderer> sceneRenderer;
    // A context shared with the source scene renderer's, current while sceneRenderer is made and
    // after every later call with the scene.
    OpenGLContextWrapper* sceneContext = nullptr;
};

// Makes the set's mesh renderer (sharing with source, its target sized width × height) when it
// is missing and makes its context current; with withScene, also the scene context and renderer
// when missing, and, when the scene renderer existed already, leaves the scene context current.
// False when a renderer or context could not be made.
bool ensureSharedRenderers(int32_t width, int32_t height, MeshRendererVboGLES2& source,
                           SceneMeshRenderer* sourceScene, bool withScene, SharedRendererSet& set);

// Renders the model seen from pose with projection into renderer's own target (width × height),
// keeping it as the renderer's latest depth; with withScene, first the scene mesh's depth
// (renderSceneDepthAtPose). Makes the renderer's context current and leaves it so.
bool renderReferenceDepth(const KV::Matrix4& projection, int32_t width, int32_t height, const Pose3f& pose,
                          bool withScene, MeshRendererVboGLES2& renderer, SceneMeshRenderer* scene);

// The scene mesh's depth from pose (the scene renderer applies the scene's placement, read under
// the scene's lock) on the scene renderer's context; the calling thread's context is current
// again afterwards, with its depth buffer cleared (colour untouched). The rendering's result.
bool renderSceneDepthAtPose(const KV::Matrix4& projection, const Pose3f& pose, SceneMeshRenderer& scene);

} // namespace bv
