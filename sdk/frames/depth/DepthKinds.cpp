/*
 * Helpers shared by the raw depth encodings: they size, copy and halve 16-bit raw images, carry
 * calibration along, pick the kind object for a source code and handle tag-length records. The
 * image functions go through allocate, which sets the dimensions that row and the copies rely on.
 * Writing appends records at the buffer's end; reading walks them with a cursor that moves only
 * past a record it has accepted.
 */
#include "frames/depth/DepthKinds.h"

#include "base/serialization/SerializationBuffer.h"
#include "frames/images/Halving.h"

#include <cstddef>

bool RawDepthImage::allocate(int32_t w, int32_t h)
{
    // The sign test comes first because a negative value cast to uint64_t would turn huge; the
    // 64-bit product of two int32_t sizes cannot overflow. Zero sizes pass.
    if (w < 0 || h < 0 || uint64_t(w) * uint64_t(h) > kMaxRawDepthPixels)
        return false;
    if (!pixels.resize(uint64_t(w) * uint64_t(h) * 2, 0))
        return false;
    // Set only once the resize has succeeded, so a refused size leaves the old dimensions in
    // place. 640 × 480 gives 614400 bytes and a stride of 1280.
    width = w;
    height = h;
    stride = int64_t(w) * 2;
    return true;
}

void RawDepthImage::copyFrom(const RawDepthImage& other)
{
    if (!allocate(other.width, other.height))
        return;
    // Row by row, since the source may have a wider stride while the copy is packed.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(row(y), other.row(y), size_t(width) * 2);
}

void RawDepthImage::clear()
{
    pixels.clear();
    width = height = 0;
    stride = 0;
}

void halveDepth16(const RawDepthImage& input, RawDepthImage& output)
{
    // Odd sizes round down: 641 columns give 320, and a one-pixel-wide image gives an empty one.
    if (!output.allocate(input.width / 2, input.height / 2)) {
        output.clear();
        return;
    }
    if (output.width > 0 && output.height > 0)
        decimatePlane2x2(input.pixels.data(), input.width, input.height, input.stride,
                         output.pixels.data(), output.stride, int32_t(sizeof(uint16_t)));
}

void halveDepth16(const DisparityRecord& input, DisparityRecord& output)
{
    if (!output.allocate(input.width / 2, input.height / 2))
        return;
    if (output.width > 0 && output.height > 0)
        decimatePlane2x2(input.disparity.data(), input.width, input.height, input.stride,
                         output.disparity.data(), output.stride, int32_t(sizeof(uint16_t)));
}

void RawDepthImage::fill(uint16_t value)
{
    for (int32_t y = 0; y < height; ++y)
        std::fill(row(y), row(y) + width, value);
}

void copyLeadingBlock(DepthImageMetadata& target, const DepthImageMetadata& source)
{
    // Depends on the member order of DepthImageMetadata: a field placed between these two members
    // is copied too.
    const size_t begin = offsetof(DepthImageMetadata, intrinsics);
    const size_t end = offsetof(DepthImageMetadata, recordedIntrinsics);
    if (&target != &source)
        std::memcpy(reinterpret_cast<uint8_t*>(&target) + begin,
                    reinterpret_cast<const uint8_t*>(&source) + begin, end - begin);
}

KV::Intrinsics halfResolutionIntrinsics(const KV::Intrinsics& in)
{
    KV::Intrinsics half;
    if (!in.isValid())
        return half;
    half = in;
    half.width = in.width / 2;
    half.height = in.height / 2;
    half.fx = in.fx * 0.5f;
    half.fy = in.fy * 0.5f;
    // With pixel centres at half positions, kept pixel 10 has its centre at 10.5, which maps to
    // 5.25 + 0.25 = 5.5, the centre of new pixel 5.
    half.cx = in.cx * 0.5f + 0.25f;
    half.cy = in.cy * 0.5f + 0.25f;
    return half;
}

std::unique_ptr<DepthKind> makeDepthKindForSource(uint8_t depthSource)
{
    switch (depthSource) {
    case kDepthSourceShift:
    case kDepthSourceShiftRecorded:
        return std::make_unique<ShiftDepthKind>();
    case kDepthSourceStereo:
        return std::make_unique<StereoDisparityDepthKind>();
    case kDepthSourceCompactShift:
        return std::make_unique<CompactShiftDepthKind>();
    case kDepthSourceLidar:
        return std::make_unique<bv::AppleLiDARRawDepth>();
    default:
        return nullptr;
    }
}

bool KindRecordCursor::take(uint32_t tag, const uint8_t*& payload, uint64_t& size)
{
    if (m_length - m_position < 8)
        return false;
    uint32_t header[2];
    std::memcpy(header, m_bytes + m_position, 8);
    // Comparing with the bytes left avoids an overflowing sum: with 20 left, a length of 12 fits
    // and 13 does not. A refusal leaves the cursor in place, so another tag can be tried.
    if (header[0] != tag || header[1] > m_length - m_position - 8)
        return false;
    payload = m_bytes + m_position + 8;
    size = header[1];
    m_position += 8 + uint64_t(header[1]);
    return true;
}

bool KindRecordCursor::nextRecordBroken() const
{
    // An exact end is not broken, but 1 to 7 leftover bytes are.
    if (m_length - m_position < 8)
        return m_length != m_position;
    uint32_t header[2];
    std::memcpy(header, m_bytes + m_position, 8);
    return header[1] > m_length - m_position - 8;
}

bool appendKindRecord(bv::SerializationBuffer& buffer, uint32_t tag, const void* bytes,
                      uint64_t length)
{
    if (length > 0x7FFFFFFFu)
        return false;
    const uint32_t header[2] = {tag, uint32_t(length)};
    return buffer.writeBack(header, 8, 0) && (length == 0 || buffer.writeBack(bytes, length, 0));
}
