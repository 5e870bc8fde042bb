// Whether a camera record of a multi-camera frame counts as tracked.

#include "slam/records/FrameImageData.h"
#include "slam/records/SparseConfig.h"

#include <cstddef>

namespace bv {
namespace slam {

namespace {

// Point matches that must not be provisional for a camera to count as tracked.
constexpr size_t kMinFirmMatches = 5;

} // namespace

bool FrameImageData::updatePoseUnset(const SparseConfig& config)
{
    size_t firm = 0;
    for (const FeatureMatch& match : matchListA)
        if (match.provisional == 0)
            ++firm;
    const bool tracked = !cameraPose.hasNaN() && matchListA.size() >= config.minTrackedPoints &&
                         firm >= kMinFirmMatches;
    cameraRole = tracked ? kReferenceRole : kDefaultRole;
    return tracked;
}

} // namespace slam
} // namespace bv
