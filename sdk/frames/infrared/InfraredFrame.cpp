/*
 * Implements the defaults of the infrared metadata and the KV::InfraredFrame handle, which owns
 * one That object whose payload may be absent. The getters test the payload first and answer
 * without it with -1, a null pointer, NaN or default intrinsics. The metadata keeps its intrinsics
 * as raw bytes, so they are reached through a pair of copying accessors.
 */
#include "frames/infrared/InfraredFrameData.h"

#include "frames/codecs/PngFiles.h"
#include "frames/depth/DepthImageMetadata.h"

#include <cstring>
#include <limits>
#include <vector>

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The sensor's samples have 10 bits; PNG files get them at the top of 16 bits.
constexpr int kSampleShift = 6;
} // namespace

InfraredFrameMetadata::InfraredFrameMetadata() : timestamp(kNaN), exposureDuration(kNaN), arrivalTimestamp(kNaN)
{
    // Stores a default record, so that intrinsics() has defined bytes to read before anyone sets
    // them.
    setIntrinsics(KV::Intrinsics());
}

KV::Intrinsics InfraredFrameMetadata::intrinsics() const
{
    KV::Intrinsics out;
    // Returns a copy; changing it has no effect on the metadata until it is passed to
    // setIntrinsics.
    std::memcpy(static_cast<void*>(&out), intrinsicsBytes, sizeof(out));
    return out;
}

void InfraredFrameMetadata::setIntrinsics(const KV::Intrinsics& intrinsics)
{
    std::memcpy(intrinsicsBytes, static_cast<const void*>(&intrinsics), sizeof(intrinsics));
}

InfraredFrameData::InfraredFrameData()
{
    for (float& v : cameraPose)
        v = std::numeric_limits<float>::quiet_NaN();
}

namespace KV {

InfraredFrame::InfraredFrame() : m_that(new That) {}
// Takes ownership of that, which the destructor deletes, so it must come from new and have no
// other owner. Null is replaced by a new That, which is why the other methods dereference m_that
// unchecked.
InfraredFrame::InfraredFrame(That* that) : m_that(that ? that : new That) {}
InfraredFrame::InfraredFrame(const InfraredFrame& other) : m_that(new That(*other.m_that)) {}
InfraredFrame& InfraredFrame::operator=(const InfraredFrame& other)
{
    // Assigns into the existing That, so each frame keeps its own and no object is deleted twice.
    if (this != &other)
        *m_that = *other.m_that;
    return *this;
}
InfraredFrame::~InfraredFrame() { delete m_that; }

bool InfraredFrame::isValid() const { return bool(m_that->payload); }

int InfraredFrame::width() const
{
    // Taken from the metadata's intrinsics, not from the pixel image, whose own width and height
    // saveImageToPngFile uses.
    return m_that->payload ? m_that->payload->metadata.intrinsics().width : -1;
}

int InfraredFrame::height() const
{
    return m_that->payload ? m_that->payload->metadata.intrinsics().height : -1;
}

const uint16_t* InfraredFrame::data() const
{
    if (!m_that->payload || m_that->payload->image.pixels.empty())
        return nullptr;
    // The pointer refers to the payload's own buffer, and rows lie image.stride bytes apart, which
    // may be more than two bytes per pixel.
    return reinterpret_cast<const uint16_t*>(m_that->payload->image.pixels.data());
}

Intrinsics InfraredFrame::intrinsics() const
{
    return m_that->payload ? m_that->payload->metadata.intrinsics() : Intrinsics();
}

double InfraredFrame::timestamp() const
{
    if (!m_that->payload)
        return kNaN;
    const InfraredFrameMetadata& m = m_that->payload->metadata;
    // Returns the middle of the exposure computed for the frame's timing kind, not the stored
    // timestamp.
    return computeInfraredFrameTiming(m.timingKind, m.timestamp, m.exposureDuration).midExposure;
}

double InfraredFrame::arrivalTimestamp() const
{
    return m_that->payload ? m_that->payload->metadata.arrivalTimestamp : kNaN;
}

bool InfraredFrame::saveImageToPngFile(const std::string& path) const
{
    if (!m_that->payload)
        return false;
    const PixelImage& image = m_that->payload->image;
    const int64_t rowBytes = int64_t(image.width) * 2;
    // Testing the height first keeps image.height - 1 from going negative before the unsigned
    // cast. The last row needs no padding: 640×480 with stride 1344 needs 1344 * 479 + 1280 =
    // 645056 bytes.
    if (image.width <= 0 || image.height <= 0 || image.stride < rowBytes ||
        image.pixels.size() < uint64_t(image.stride) * uint64_t(image.height - 1) + uint64_t(rowBytes))
        return false;
    // The copy is packed, so rowBytes and not image.stride is its row length when it is saved.
    std::vector<uint16_t> shifted(size_t(image.width) * size_t(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
        const uint16_t* row =
            reinterpret_cast<const uint16_t*>(image.pixels.data() + int64_t(y) * image.stride);
        // The largest 10-bit sample, 1023, becomes 1023 * 64 = 65472; bits above the tenth would
        // be cut off by the cast.
        for (int32_t x = 0; x < image.width; ++x)
            shifted[size_t(y) * image.width + x] = uint16_t(row[x] << kSampleShift);
    }
    return savePngFromUint16Image(shifted.data(), image.width, image.height, rowBytes, path);
}

} // namespace KV
