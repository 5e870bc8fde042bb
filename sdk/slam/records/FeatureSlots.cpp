#include "slam/records/FrameParts.h"

namespace bv {
namespace slam {

void FeatureListenerList::notify(const FeatureRef& ref) const
{
    for (const auto& callback : callbacks)
        callback(ref, context); // an empty entry throws std::bad_function_call
}

void PointFeature::setPosition(const Vector3& position)
{
    m_position = position;
    notifyChanged();
}

void PointFeature::notifyChanged() const
{
    // A local reference keeps the list alive should a callback replace it.
    if (const std::shared_ptr<FeatureListenerList> list = listeners)
        list->notify(ref);
}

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
        list->notify(ref);
}

} // namespace slam
} // namespace bv
