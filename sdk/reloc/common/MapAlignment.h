#pragma once

// Refinement of a relocalised pose against the map: the map's mesh, rendered as depth from the
// pose with the live depth camera, and the live depth aligned onto that rendering by the dense
// aligner over two pyramid levels of five iterations. The keyframe index checks its RANSAC pose
// with it, the forest relocaliser refines its winning hypothesis with it.
//
// Threads: runs on the caller's thread with the map renderer's own GL context made current for
// the call (the caller's binding is restored); that context must not be current elsewhere.

#include "base/geometry/Pose3.h"

#include <memory>

class DepthImage;

namespace bv {

class MeshRendererVboGLES2;
class SharedRendererState;

// Depth farther than this (metres) is not rendered.
constexpr float kMapRenderRange = 5.0f;

// A renderer on a GL context of its own that shares sceneRenderer's objects (its mesh among
// them), held the way the place recognisers keep it; null for no renderer or one that cannot
// share.
std::unique_ptr<SharedRendererState> shareMapRenderer(MeshRendererVboGLES2* sceneRenderer);

// Renders the map held by `map` at depthPose (the depth camera in the map, metres) with depth's
// camera (its distortion left out) into a target of depth's size, and aligns depth (millimetres)
// onto it from the identity. On success correction is the live depth camera in the rendered
// camera, so depthPose * correction is the refined depth camera pose; false when the map has no
// renderer, its context cannot be bound, nothing renders or the alignment fails (correction is
// then left as it was).
bool alignDepthToRenderedMap(const SharedRendererState& map, const DepthImage& depth,
                             const Pose3f& depthPose, Pose3f& correction);

// Whether a correction moves at most maxMetres and turns at most maxDegrees (limits included);
// false for NaN.
bool correctionWithin(const Pose3f& correction, float maxMetres, float maxDegrees);

} // namespace bv
