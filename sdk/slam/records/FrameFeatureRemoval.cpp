/*
 * Empties a frame's point or line feature slot and queues its index for reuse; a handle that no
 * longer resolves changes nothing.
 */
#include "slam/records/Frame.h"

namespace bv {
namespace slam {

void Frame::removePointFeature(const FeatureRef& ref)
{
    PointFeature* slot = pointFeature(ref);
    if (!slot)
        return;
    --pointFeatureCount;
    // Runs before the reset, while the slot still holds the feature being removed.
    slot->notifyChanged();
    *slot = PointFeature();
    freePointSlots.push_back(static_cast<int32_t>(ref.slot));
}

void Frame::removeLineFeature(const FeatureRef& ref)
{
    LineFeature* slot = lineFeature(ref);
    if (!slot)
        return;
    --lineFeatureCount;
    slot->notifyChanged();
    constexpr Vector3 kZero = {0.0, 0.0, 0.0};
    *slot = LineFeature();
    slot->assignEndpoints(kZero, kZero);
    freeLineSlots.push_back(static_cast<int32_t>(ref.slot));
}

} // namespace slam
} // namespace bv
