/*
 * Refines a depth camera pose by rendering the map's mesh as a depth image from that pose and
 * aligning the live depth onto it. A renderer sharing the scene's mesh is made first and then
 * handed to each alignment, which renders, releases its target and builds one pyramid per image
 * for the aligner. The correction can then be tested against motion limits, a separate step that
 * the alignment does not take itself.
 */
#include "reloc/common/MapAlignment.h"

#include "frames/images/DepthImage.h"
#include "mapping/places/SharedRendererState.h"
#include "reloc/keyframes/KeyframeGeometry.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/dense/alignment/DenseAligner.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"

#include <cmath>
#include <vector>

namespace bv {

namespace {

// One entry per pyramid level, so its length has to stay equal to kLevels, which sets how many
// levels both frames are built with.
const std::vector<int32_t> kIterationsPerLevel = {5, 5};
constexpr int32_t kLevels = 2;
// Aligner inputs: the tight motion limits, a fifth of the live pixels (at least 2,000), no
// undistortion, the plain kernel, no conditioning tests and at least 15 % of the warped pixels
// consistent with the rendered surface.
constexpr bool kTightLimits = true;
constexpr float kSampleFraction = 0.2f;
constexpr int32_t kMinSamples = 2000;
constexpr float kMinConsistentFraction = 0.15f;

} // namespace

std::unique_ptr<SharedRendererState> shareMapRenderer(MeshRendererVboGLES2* sceneRenderer)
{
    if (!sceneRenderer)
        return nullptr;
    auto state = std::make_unique<SharedRendererState>(SharedRendererSettings::engineDefaults(),
                                                       SharedRendererParameter::engineDefaults());
    if (!state->attachSharedRenderer(sceneRenderer))
        return nullptr;
    return state;
}

bool alignDepthToRenderedMap(const SharedRendererState& map, const DepthImage& depth,
                             const Pose3f& depthPose, Pose3f& correction)
{
    if (!map.renderer() || depth.width < 1 || depth.height < 1 || depthPose.hasNaN())
        return false;
    // Works on a copy, so the distortion is cleared for the rendering alone and the live image's
    // metadata keeps its values.
    KV::Intrinsics intrinsics = depth.metadata.intrinsics;
    intrinsics.setZeroDistortion();

    ScopedGLContext guard(map.context());
    if (!guard.bound())
        return false;
    DepthImage rendered;
    bool renderedOk = false;
    {
        RenderTarget target;
        if (target.create(depth.width, depth.height, 1, 0, 1))
            renderedOk = map.renderer()->renderDepthFromPose(&target, depth, intrinsics, depthPose,
                                                             kMapRenderRange, rendered);
        // GL objects can only be deleted while their context is current, so the target is released
        // here, under the guard and after a failed rendering too.
        target.releaseGL();
    }
    if (!renderedOk)
        return false;
    // The aligner works in the live sensor's shift space: the map's depth takes its conversion.
    rendered.shiftModel = depth.shiftModel;
    rendered.pixelSizeFactor = depth.pixelSizeFactor;
    rendered.depthOffset = depth.depthOffset;
    DenseAligner aligner(kIterationsPerLevel);
    DenseTrackingFrame reference, live;
    const DepthImage noShifts;
    reference.build(noShifts, rendered, rendered, kLevels);
    live.build(noShifts, depth, depth, kLevels);
    return aligner.align(live, reference, correction, Pose3f::identity(), kTightLimits, kSampleFraction,
                         kMinSamples, false, 0, 0.0f, 0.0f, kMinConsistentFraction, 0.0f);
}

bool correctionWithin(const Pose3f& correction, float maxMetres, float maxDegrees)
{
    if (correction.hasNaN())
        return false;
    const BVVector3<float> t = correction.translation();
    // The squares are summed in double: a translation of (0.03, 0.04, 0) gives 0.05 m, which
    // passes a limit of 0.1 m.
    const double shift = std::sqrt(double(t.x) * t.x + double(t.y) * t.y + double(t.z) * t.z);
    return shift <= double(maxMetres) && rotationAngleDegrees(correction) <= double(maxDegrees);
}

} // namespace bv
