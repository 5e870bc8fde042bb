/*
 * Writes and reads two records as tagged fields: a frame's input motion, and a set of line
 * segments with their endpoint depths. Writers reserve the whole size up front, then emit tags in
 * ascending order; readers ask for the same tags in the same order, so both sides must change
 * together. Each reader first empties its value, so nothing from an earlier read survives.
 */
#include "slam/records/FrameElementSerializers.h"

#include "base/geometry/PoseHelpers.h"
#include "base/serialization/SerializerHelper.h"
#include "slam/records/RecordReading.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

namespace bv {
namespace slam {

namespace {

// A failed buffer reports 0 instead of a partial count.
uint64_t writtenSince(const SerializationBuffer& buffer, uint64_t start)
{
    return buffer.failed() ? 0 : buffer.position() - start;
}

} // namespace

uint64_t FrameMotionPredictionSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    SerializerHelper<int> out(buffer);
    out.reserveMore(kFixedSerializedSize);
    out.writeValue(0, m_value.timestamp);
    out.writeObject(1, PoseSerializer(m_value.pose));
    out.writeValue(2, m_value.angularVelocity);
    out.writeValue(3, m_value.linearVelocity);
    return writtenSince(buffer, start);
}

uint64_t FrameMotionPredictionSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    m_value = InputMotion();
    TaggedRecordReader in(source, offset);
    PoseSerializer pose;
    // The || stops at the first failure, so the pose is not asked for without a timestamp; a
    // failure here also skips the velocities, which keep their defaults.
    if (!records::readValue(in, 0, m_value.timestamp, true) ||
        !records::readNested(in, 1, pose, true)) {
        // The pose is all zeros when its record was not reached or is missing, else the pose
        // reader's failure value.
        if (pose.value().hasNaN())
            std::fill_n(m_value.pose.m, 12, 0.0);
        else
            m_value.pose = pose.value();
        return 0;
    }
    m_value.pose = pose.value();
    // The && keeps tag 3 from being asked for after tag 2 failed; its result is dropped, since
    // consumed supplies the return value.
    records::readValue(in, 2, m_value.angularVelocity, true) &&
        records::readValue(in, 3, m_value.linearVelocity, true);
    return records::consumed(in, offset);
}

uint64_t LineSegmentSetSerializer::serializedSize() const
{
    LineSegmentVectorSerializer segments;
    segments.setValue(m_value.segments);
    // One header each for tags 0 and 1. serialize reserves by the same sum, so the two must be
    // kept alike.
    return 2 * kRecordHeaderSize + segments.serializedSize() +
           m_value.endpointDepths.size() * sizeof(DepthPair);
}

uint64_t LineSegmentSetSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    SerializerHelper<int> out(buffer);
    LineSegmentVectorSerializer segments;
    segments.setValue(m_value.segments);
    out.reserveMore(2 * kRecordHeaderSize + segments.serializedSize() +
                    m_value.endpointDepths.size() * sizeof(DepthPair));
    out.writeObject(0, segments);
    out.writeArray(1, m_value.endpointDepths.data(), m_value.endpointDepths.size());
    return writtenSince(buffer, start);
}

uint64_t LineSegmentSetSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    m_value.segments.clear();
    m_value.endpointDepths.clear();
    TaggedRecordReader in(source, offset);
    LineSegmentVectorSerializer segments;
    // The segments are taken over only on success; after a failure the list stays empty.
    if (records::readNested(in, 0, segments, true))
        m_value.segments = segments.takeValue();
    records::readWholeElements(in, 1, m_value.endpointDepths, true);
    return records::consumed(in, offset);
}

} // namespace slam
} // namespace bv
