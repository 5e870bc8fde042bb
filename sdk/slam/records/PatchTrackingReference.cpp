/*
 * Sets up an empty patch-tracking record and maps a patch source mode to one of its candidate
 * lists, returned as a pointer into the record itself, valid only while the record lives.
 */
#include "slam/records/PatchTrackingReference.h"

namespace bv {
namespace slam {

PatchTrackingReference::PatchTrackingReference() : pyramids(kInitialBuckets)
{
    // With eight initial buckets, at least eight camera pyramids fit before a rehash.
    pyramids.max_load_factor(kMaxLoadFactor);
}

std::shared_ptr<PatchTrackingReference> PatchTrackingReference::create()
{
    return std::make_shared<PatchTrackingReference>();
}

std::vector<PatchCandidate>* PatchTrackingReference::candidatesForMode(int32_t patchSourceMode)
{
    switch (patchSourceMode) {
    case 0:
    case 1:
    case 4:
        return &fullResolutionCandidates;
    case 2:
        return &levelCandidates;
    case 3:
        return &coarseCandidates;
    default:
        return nullptr;
    }
}

} // namespace slam
} // namespace bv
