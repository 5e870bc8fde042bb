/*
 * Turns the payloads of single recorded packets into public ColorFrame and DepthFrame values. A
 * colour packet goes through one of two decoder states, picked by its packet id and kept between
 * calls until reset(); a depth packet needs no state. Both decode calls report failure by
 * returning false and leave the caller's frame as it was.
 */
#include <KV/BVRFrameDecoder.h>

#include "base/Log.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "recording/BVRFileReader.h"

#include <exception>

// Each colour stream has its own state, so interleaved packets of the two streams do not disturb
// each other's decoding.
struct KV::BVRFrameDecoder::That {
    ColorDecoderState iosColor;
    ColorDecoderState visibleColor;
};

namespace KV {

BVRFrameDecoder::BVRFrameDecoder() : m_that(new That) {}

BVRFrameDecoder::~BVRFrameDecoder() { delete m_that; }

void BVRFrameDecoder::reset()
{
    m_that->iosColor = ColorDecoderState();
    m_that->visibleColor = ColorDecoderState();
}

bool BVRFrameDecoder::decodeColorPacket(int32_t packetId, const uint8_t* payload, uint64_t size,
                                        ColorFrame& frame)
{
    // An id of neither stream gives null and is refused below.
    ColorDecoderState* state = packetId == kIOSColorPacket       ? &m_that->iosColor
                               : packetId == kVisibleColorPacket ? &m_that->visibleColor
                                                                 : nullptr;
    if (!state || !payload)
        return false;
    // Exceptions derived from std::exception end here as a logged false, so a damaged payload does
    // not unwind into the caller.
    try {
        std::shared_ptr<ColorFrameData> decoded =
            decodeRecordedColorPacket(packetId, payload, size, state);
        if (!decoded)
            return false;
        frame = ColorFrame(new ColorFrame::That(std::move(decoded)));
        return true;
    } catch (const std::exception& error) {
        BV_LOG_ERROR("Could not decode colour packet %d: %s", packetId, error.what());
        return false;
    }
}

bool BVRFrameDecoder::decodeDepthPacket(const uint8_t* payload, uint64_t size, DepthFrame& frame)
{
    if (!payload)
        return false;
    try {
        std::shared_ptr<DepthFrameData> decoded = readRecordedDepthPacket(payload, size);
        // A frame the public frame would answer neutrally for (no usable intrinsics, a shift
        // frame without its model) is refused.
        if (!decoded || !decoded->metadata.isValid() || !decoded->prepareMillimeters())
            return false;
        frame = DepthFrame(new DepthFrame::That(std::move(decoded)));
        return true;
    } catch (const std::exception& error) {
        BV_LOG_ERROR("Could not decode depth packet: %s", error.what());
        return false;
    }
}

} // namespace KV
