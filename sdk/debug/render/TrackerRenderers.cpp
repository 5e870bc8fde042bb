/*
 * Builds a tracker's private mesh and scene renderers on first use and draws reference depth with
 * renderers passed in by the caller. Later calls to ensureSharedRenderers reuse what the set holds
 * and merely switch contexts. Rendering takes the optional scene pass first, on the scene
 * renderer's context, then returns to the mesh renderer's context for the model. Which context is
 * current on return therefore matters to callers.
 */
#include "debug/render/TrackerRenderers.h"

#include "base/geometry/Pose3.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/renderer/SceneMeshRenderer.h"

#include <GL/glew.h>

#include <cmath>

namespace bv {

namespace {

// Far value and probe pixel of the scene depth rendering.
constexpr float kSceneFarValue = 10.0f;
constexpr int32_t kSceneProbeX = 1;
constexpr int32_t kSceneProbeY = 0;

} // namespace

SharedRendererSet::SharedRendererSet() = default;

SharedRendererSet::~SharedRendererSet()
{
    OpenGLContextWrapper* meshContext = this->meshContext;
    // The renderer goes before its context, which its GL objects depend on.
    meshRenderer.reset();
    destroyGLContext(meshContext);
    if (sceneRenderer) {
        // Read before the reset, because the pointer is reachable only through the renderer; this
        // context is separate from sceneContext.
        OpenGLContextWrapper* ownContext = sceneRenderer->context();
        sceneRenderer.reset();
        destroyGLContext(ownContext);
    }
    destroyGLContext(sceneContext);
}

bool ensureSharedRenderers(int32_t width, int32_t height, MeshRendererVboGLES2& source,
                           SceneMeshRenderer* sourceScene, bool withScene, SharedRendererSet& set)
{
    if (!set.meshRenderer) {
        std::unique_ptr<MeshRendererVboGLES2> made = source.createSharing();
        if (!made)
            return false;
        set.meshRenderer = std::move(made);
        set.meshContext = set.meshRenderer->context();
        if (!makeGLContextCurrent(set.meshContext))
            return false;
        // The size is applied only when the renderer is made; later calls with another width or
        // height leave the target alone here.
        set.meshRenderer->renderTarget().resize(width, height, RenderTarget::RgbaTexture);
    } else if (!makeGLContextCurrent(set.meshContext)) {
        return false;
    }
    if (!withScene || !sourceScene)
        return true;
    if (!set.sceneContext) {
        set.sceneContext = createSharedGLContext(sourceScene->context());
        if (!set.sceneContext)
            return false;
    }
    if (!set.sceneRenderer) {
        // Binds the scene context just for the creation, so this first call ends with the mesh
        // context current again.
        ScopedGLContext scope(set.sceneContext);
        if (!scope.bound())
            return false;
        set.sceneRenderer = sourceScene->createSharing();
        return set.sceneRenderer != nullptr;
    }
    return makeGLContextCurrent(set.sceneContext);
}

bool renderReferenceDepth(const KV::Matrix4& projection, int32_t width, int32_t height, const Pose3f& pose,
                          bool withScene, MeshRendererVboGLES2& renderer, SceneMeshRenderer* scene)
{
    // A NaN pose is refused before any context switch or drawing.
    if (pose.hasNaN() || !makeGLContextCurrent(renderer.context()))
        return false;
    // The scene pass comes first because it ends by clearing the depth buffer of the context
    // current here; its result does not affect the return value.
    if (withScene && scene)
        renderSceneDepthAtPose(projection, pose, *scene);
    // renderFromPose draws into the renderer's own target, cleared, and ends it on every way out.
    return renderer.renderFromPose(projection, matrixOfPose(pose), width, height, nullptr);
}

bool renderSceneDepthAtPose(const KV::Matrix4& projection, const Pose3f& pose, SceneMeshRenderer& scene)
{
    bool rendered = false;
    {
        // The inner block ends this scope before the clear below, which must act on the caller's
        // context and not the scene's.
        ScopedGLContext scope(scene.context());
        if (!scope.bound())
            return false;
        // Receives the depth at pixel (1, 0), which is then dropped; only success is reported.
        float depth = NAN;
        rendered = scene.renderDepthFromPose(projection, matrixOfPose(pose), kSceneFarValue, &depth, kSceneProbeX,
                                             kSceneProbeY);
    }
    // The calling thread may have had no context before the scope, and glClear needs one.
    if (currentGLContext())
        glClear(GL_DEPTH_BUFFER_BIT);
    return rendered;
}

} // namespace bv
