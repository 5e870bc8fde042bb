#pragma once

// The square intensity patches that the reference modes of the plane-height matcher compare:
// cutting a sample's patch out of its reference image, and its cost against another image into
// which a plane homography warps it.

#include "reloc/planes/PlaneHeightGeometry.h"
#include "tracking/dense/variants/planes/HistogramDistances.h"

#include <vector>

namespace bv {
namespace planes {

// Cuts the patchSize × patchSize patch of the sample at centre (pixel-centre coordinates): the
// positions (x − half + c, y − half + r) row by row, half = trunc(patchSize / 2), and the grey
// values of the pixels they fall in. False, leaving both lists empty, when the patch would reach
// past the image (NaN positions too).
bool cutPatch(const CameraImage& image, PixelPoint centre, int32_t patchSize, std::vector<float>& values,
              std::vector<PixelPoint>& positions);

// The patch's cost in target through H: NaN when a corner (centre ± half) or any patch position
// maps where a bilinear sample would leave the target; otherwise the distance between the patch
// values and the bilinear samples at the mapped positions, divided by their count for the
// absolute-difference kinds (0 and 1).
float warpedPatchCost(const CameraImage& target, const PlaneHomography& H, PixelPoint centre, int32_t patchSize,
                      const std::vector<PixelPoint>& positions, const std::vector<float>& values,
                      HistogramDistance distance, int32_t costFunction);

} // namespace planes
} // namespace bv
