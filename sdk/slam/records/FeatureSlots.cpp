/*
 * Changes the geometry of a point or line slot and reports each change. A setter stores the new
 * values first, then notifyChanged hands the slot's handle to its shared listener list, which adds
 * the list's own frameId and calls its callbacks in order. A slot without a list changes silently.
 */
#include "slam/records/FrameParts.h"

namespace bv {
namespace slam {

namespace {

void runListeners(const std::vector<FeatureListenerList::Listener>& listeners,
                  const FeatureRef& ref, const FrameId& frameId)
{
    // The loop keeps iterators into the vector, so a listener must not add to or remove from this
    // list while it runs.
    for (const auto& listener : listeners)
        listener(ref, frameId); // an empty entry throws std::bad_function_call
}

} // namespace

void FeatureListenerList::notifyPoint(const FeatureRef& ref) const
{
    runListeners(pointListeners, ref, frameId);
}

void FeatureListenerList::notifyLine(const FeatureRef& ref) const
{
    runListeners(lineListeners, ref, frameId);
}

void PointFeature::setPosition(const Vector3& position)
{
    m_position = position;
    notifyChanged();
}

void PointFeature::notifyChanged() const
{
    // A local reference keeps the registry alive should a listener replace it.
    if (const std::shared_ptr<FeatureListenerList> list = listeners)
        list->notifyPoint(ref);
}

// Fills the members directly, so no listener runs; a null descriptor leaves the member's default.
LineFeature::LineFeature(int32_t kind_, const FeatureRef& ref_, const Vector3& start,
                         const Vector3& end, const LineDescriptor* descriptor_)
    : kind(kind_), ref(ref_), m_start(start), m_end(end)
{
    if (descriptor_)
        descriptor = *descriptor_;
}

void LineFeature::setEndpoints(const Vector3& start, const Vector3& end)
{
    m_start = start;
    m_end = end;
    notifyChanged();
}

void LineFeature::setSegmentParameters(double first, double second)
{
    m_segmentParameters[0] = first;
    m_segmentParameters[1] = second;
    notifyChanged();
}

void LineFeature::notifyChanged() const
{
    if (const std::shared_ptr<FeatureListenerList> list = listeners)
        list->notifyLine(ref);
}

} // namespace slam
} // namespace bv
