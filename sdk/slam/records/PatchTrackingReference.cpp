#include "slam/records/PatchTrackingReference.h"

namespace bv {
namespace slam {

PatchTrackingReference::PatchTrackingReference() : pyramids(kInitialBuckets)
{
    pyramids.max_load_factor(kMaxLoadFactor);
}

std::shared_ptr<PatchTrackingReference> PatchTrackingReference::create()
{
    return std::make_shared<PatchTrackingReference>();
}

} // namespace slam
} // namespace bv
