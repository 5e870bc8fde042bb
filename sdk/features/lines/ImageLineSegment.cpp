/*
 * Keeps a segment's two endpoints together with the unit direction and length computed from them,
 * and turns segments into tagged records and back. Writing start or end directly leaves the
 * derived values stale until updateDerived() runs; setEndpoints() does both. The records hold the
 * points and the optional side profile, so reading sets the points first and then derives the
 * rest.
 */
#include "features/lines/ImageLineSegment.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace bv {

namespace {

// NaN is unequal even to itself, so an unset value has to be tested with std::isnan, not with ==.
constexpr float kUnset = std::numeric_limits<float>::quiet_NaN();

enum SegmentRecord : uint32_t { kStartRecord = 0, kEndRecord = 1, kSideDataRecord = 2 };

} // namespace

ImageLineSegment::ImageLineSegment()
    : start{kUnset, kUnset}, end{kUnset, kUnset}, direction{kUnset, kUnset}, length(kUnset)
{
}

ImageLineSegment::ImageLineSegment(Point start_, Point end_) : ImageLineSegment()
{
    setEndpoints(start_, end_);
}

ImageLineSegment::ImageLineSegment(const ImageLineSegment& other)
    : start(other.start), end(other.end), direction(other.direction), length(other.length),
      sideData(other.sideData ? std::make_unique<SideData>(*other.sideData) : nullptr)
{
}

ImageLineSegment& ImageLineSegment::operator=(const ImageLineSegment& other)
{
    if (this != &other) {
        start = other.start;
        end = other.end;
        direction = other.direction;
        length = other.length;
        // The new profile is built before the old one is released; a source without one clears the
        // target's.
        sideData = other.sideData ? std::make_unique<SideData>(*other.sideData) : nullptr;
    }
    return *this;
}

void ImageLineSegment::setEndpoints(Point start_, Point end_)
{
    start = start_;
    end = end_;
    updateDerived();
}

void ImageLineSegment::updateDerived()
{
    const float dx = end.x - start.x;
    const float dy = end.y - start.y;
    length = std::sqrt(dx * dx + dy * dy);
    // From (0, 0) to (3, 4) the length is 5 and the direction (0.6, 0.8). Coinciding points give 0
    // / 0, hence the NaN direction with length 0.
    direction = {dx / length, dy / length};
}

ImageLineSegment ImageLineSegment::reversed() const
{
    ImageLineSegment segment(end, start);
    if (sideData) {
        // Reversing negates the direction and with it the offset that defines the first side, so
        // (0.8, -0.6) becomes (-0.8, 0.6), the former second side. Means and matrices must be
        // exchanged together.
        segment.sideData = std::make_unique<SideData>();
        std::memcpy(segment.sideData->firstMean, sideData->secondMean, sizeof(sideData->firstMean));
        std::memcpy(segment.sideData->secondMean, sideData->firstMean, sizeof(sideData->firstMean));
        std::memcpy(segment.sideData->firstMatrix, sideData->secondMatrix,
                    sizeof(sideData->firstMatrix));
        std::memcpy(segment.sideData->secondMatrix, sideData->firstMatrix,
                    sizeof(sideData->firstMatrix));
    }
    return segment;
}

uint64_t ImageLineSegmentSerializer::serializedSize() const
{
    return m_value.sideData ? kSizeWithSideData : kSizeWithoutSideData;
}

uint64_t ImageLineSegmentSerializer::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t begin = buffer.position();
    // The argument is the total size wanted, counted from the buffer's start, not the number of
    // bytes to add.
    buffer.reserve(begin + serializedSize());
    if (!bv::writeRecordBlock(buffer, kStartRecord, &m_value.start, sizeof(m_value.start)) ||
        !bv::writeRecordBlock(buffer, kEndRecord, &m_value.end, sizeof(m_value.end)))
        return 0;
    if (m_value.sideData && !bv::writeRecordBlock(buffer, kSideDataRecord, m_value.sideData.get(),
                                                  sizeof(SegmentSideProfile)))
        return 0;
    return buffer.failed() ? 0 : buffer.position() - begin;
}

uint64_t ImageLineSegmentSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    m_value = ImageLineSegment();
    TaggedRecordReader reader(source, offset);
    ImageLineSegment::Point point{};
    bool ok = reader.readValue(kStartRecord, point);
    if (ok)
        m_value.start = point;
    ok = ok && reader.readValue(kEndRecord, point);
    if (ok)
        m_value.end = point;
    // Done before the failure check so that the derived values agree with whatever points were
    // read; the NaN of a missing point passes into both.
    m_value.updateDerived();
    if (!ok)
        return 0;
    if (reader.nextTagIs(kSideDataRecord)) {
        // A profile record shorter than the profile is refused rather than read past its end;
        // a longer one gives its first 96 bytes.
        SegmentSideProfile profile{};
        if (!reader.readValue(kSideDataRecord, profile))
            return 0;
        m_value.sideData = std::make_unique<SegmentSideProfile>(profile);
    }
    return reader.position() - offset;
}

} // namespace bv
