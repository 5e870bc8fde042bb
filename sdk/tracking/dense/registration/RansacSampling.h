#pragma once

// The pieces both RANSAC registrations share: drawing three distinct correspondences, the
// Umeyama fit of a point subset and the 3-D inlier test.

#include "tracking/dense/registration/RigidRansac.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class MTRand;

namespace ransac {

// Every run starts its generator from this seed.
constexpr uint32_t kSeed = 0;

// Three distinct indices in [0, n).
std::array<size_t, 3> drawTriple(MTRand& random, size_t n);
// The least-squares transform taking the chosen sources onto their targets.
RansacTransform fitTransform(const std::vector<RansacPoint3>& source,
                             const std::vector<RansacPoint3>& target,
                             const std::vector<size_t>& indices, bool withScale);
// The correspondences other than the drawn triple that T maps within threshold of their
// targets: their indices and a mask over all correspondences.
void collectInliers(const std::vector<RansacPoint3>& source,
                    const std::vector<RansacPoint3>& target, const RansacTransform& t,
                    const std::array<size_t, 3>& drawn, float threshold,
                    std::vector<size_t>& inliers, std::vector<bool>& mask);
// The refit set: the inliers and the drawn triple, so that the fit is never made from fewer than
// three pairs (one or two pairs leave the rotation undetermined).
std::vector<size_t> refitSet(const std::vector<size_t>& inliers,
                             const std::array<size_t, 3>& drawn);

} // namespace ransac
