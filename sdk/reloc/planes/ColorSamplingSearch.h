#pragma once

// The per-sample steps of the reference-sampling mode: placing sample points and cutting their
// patches, the full plane-sweep search of a sample's height in another frame, the refinement
// of its candidates in the frames between, the Monte-Carlo variance of a height and the fusion
// of observations into the sample's height bins and the global histogram.

#include "reloc/planes/ColorSamplingHeightMatcher.h"

namespace bv {
namespace planes {

struct ColorSamplingSearch {
    ColorSamplingHeightMatcher& m;

    // Places the samples of a new reference by the configured sampling mode and cuts their
    // patches; samples whose patch would leave the image are dropped.
    void placeSamples(ReferenceKeyframe& reference) const;
    // Full search of every sample of R in F.
    void searchReference(ReferenceKeyframe& R, const SamplingFrame& F) const;
    // Refinement of the unconverged samples of R in F.
    void refineReference(ReferenceKeyframe& R, const SamplingFrame& F) const;
    // The world point of a reference sample on the plane y = h.
    WorldPoint unprojectSample(const ReferenceKeyframe& R, size_t j, float h) const;
};

} // namespace planes
} // namespace bv
