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

constexpr size_t kRotationValues = 9;
constexpr size_t kTranslationOffset = 9;

struct Translation {
    double values[3];
};
struct Rotation {
    double values[kRotationValues];
};

// Largest deviation of RᵀR from the identity that counts as orthonormal already: such a
// rotation is written as it is, so that a pose read back is written again with the same bytes.
constexpr double kOrthonormalTolerance = 8 * std::numeric_limits<double>::epsilon();

bool isOrthonormal(const double* r)
{
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            double dot = 0;
            for (int k = 0; k < 3; ++k)
                dot += r[k + 3 * a] * r[k + 3 * b];
            if (!(std::abs(dot - (a == b ? 1.0 : 0.0)) <= kOrthonormalTolerance))
                return false;
        }
    const double det = r[0] * (r[4] * r[8] - r[7] * r[5]) - r[3] * (r[1] * r[8] - r[7] * r[2]) +
                       r[6] * (r[1] * r[5] - r[4] * r[2]);
    return det > 0;
}

uint64_t writtenSince(const SerializationBuffer& buffer, uint64_t start)
{
    return buffer.failed() ? 0 : buffer.position() - start;
}

} // namespace

uint64_t PoseSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    SerializerHelper<int> out(buffer);
    Translation translation;
    Rotation rotation;
    std::copy_n(m_value.m + kTranslationOffset, 3, translation.values);
    std::copy_n(m_value.m, kRotationValues, rotation.values);
    if (!isOrthonormal(rotation.values))
        orthonormalizeRotation3dInPlace(rotation.values);
    out.reserveMore(kFixedSerializedSize);
    out.writeValue(0, translation);
    out.writeValue(1, rotation);
    return writtenSince(buffer, start);
}

uint64_t PoseSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader in(source, offset);
    Translation translation;
    Rotation rotation;
    const bool translationRead = records::readValue(in, 0, translation, true);
    if (translationRead)
        std::copy_n(translation.values, 3, m_value.m + kTranslationOffset);
    else
        std::fill_n(m_value.m + kTranslationOffset, 3, 0.0);
    if (translationRead && records::readValue(in, 1, rotation, true))
        std::copy_n(rotation.values, kRotationValues, m_value.m);
    else
        std::fill_n(m_value.m, kRotationValues, 0.0);
    return records::consumed(in, offset);
}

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
    records::readValue(in, 2, m_value.angularVelocity, true) &&
        records::readValue(in, 3, m_value.linearVelocity, true);
    return records::consumed(in, offset);
}

uint64_t LineSegmentSetSerializer::serializedSize() const
{
    LineSegmentVectorSerializer segments;
    segments.setValue(m_value.segments);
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
    if (records::readNested(in, 0, segments, true))
        m_value.segments = segments.takeValue();
    records::readWholeElements(in, 1, m_value.endpointDepths, true);
    return records::consumed(in, offset);
}

} // namespace slam
} // namespace bv
