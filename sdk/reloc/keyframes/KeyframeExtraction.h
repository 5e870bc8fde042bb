#pragma once

// What keyframe insertion and queries share: the ORB extractor's parameters from the index
// settings, and the 3 × 3 marks painted on debug images.

#include "features/orb/OrbFeatureExtractor.h"
#include "reloc/keyframes/KeyframeIndex.h"

#include <cstdint>

class CameraImage;

namespace bv {

// Feature count and the spatial-filter and gravity settings from the index settings; pyramid
// scale 1.2 over 8 levels, edge margin 31, first level 0, 2 points per comparison, Harris
// scores, patch size 31.
OrbFeatureExtractor::Parameters keyframeExtractorParameters(const KeyframeIndex::IndexSettings& settings);

// Paints colour (a four-byte pixel as stored) on the 3 × 3 block around the pixel (x, y)
// truncated to integers; pixels outside the image, and images that are not four bytes a pixel
// with room for their rows, are skipped.
void paintDebugMark(CameraImage& image, float x, float y, uint32_t colour);

} // namespace bv
