#pragma once

// Where a depth pixel lands in the colour image and which camera point it stands for, as forest
// training and pose estimation sample them. The depth and colour cameras are taken to share one
// optical centre and orientation (the depth is registered to the colour camera or nearly so);
// only their pinhole models and radial distortion (k1, k2) differ.

#include "reloc/forest/ModeSeeker.h"

#include <KV/Intrinsics.h>

namespace bv::reloc {

// Fixed-point iterations of every radial undistortion here.
constexpr int kRadialUndistortIterations = 10;

// The colour pixel (u, v) of depth pixel (x, y): the depth camera's radial distortion removed,
// normalised with the depth camera, the colour camera's radial factor 1 + k1 r² + k2 r⁴ applied
// and projected with the colour camera. True when (u, v) lies inside the colour image.
bool depthPixelToColour(const KV::Intrinsics& depth, const KV::Intrinsics& colour, float x,
                        float y, float& u, float& v);

// The colour camera's point (metres) seen at colour pixel (u, v) at depth d: the pixel centre
// (u + 0.5, v + 0.5) with the radial distortion removed, back-projected to depth d.
ScenePoint colourCameraPoint(const KV::Intrinsics& colour, float u, float v, float d);

} // namespace bv::reloc
