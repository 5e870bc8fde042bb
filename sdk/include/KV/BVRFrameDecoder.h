#pragma once

// Decodes the frame packets of a BVR recording for a program that reads the file with a reader
// of its own: colour packets (ids 21, iOS colour, and 29, sensor visible colour) through the
// library's colour decoder, and depth packets (id 20) of every depth kind the library records,
// converted to millimetres by the kind's own conversion. Each colour stream keeps its decoder
// state from one frame to the next, as the library's recording reader keeps it, so H.264 and
// H.265 streams decode frame after frame; a decoder that reads a file again from its start is
// reset first. One decoder serves one reader on one thread at a time.
//
// Damaged payloads are refused (false), never thrown out of the decoder; a video frame that
// cannot be decoded (no keyframe yet, a gap) leaves its stream waiting for the next keyframe.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Export.h>

#include <cstdint>

namespace KV {

class KV_EXPORT BVRFrameDecoder
{
public:
    // Packet ids this decoder takes.
    static constexpr int32_t kIOSColorPacket = 21;
    static constexpr int32_t kDepthPacket = 20;
    static constexpr int32_t kVisibleColorPacket = 29;

    BVRFrameDecoder();
    ~BVRFrameDecoder();
    BVRFrameDecoder(const BVRFrameDecoder&) = delete;
    BVRFrameDecoder& operator=(const BVRFrameDecoder&) = delete;

    // Decodes the payload of a colour packet (kIOSColorPacket or kVisibleColorPacket) with that
    // stream's decoder state into frame, whose rgbData then holds the picture. A frame recorded
    // without a colour kind gets its stream's (0 for iOS colour, 2 for visible colour). False,
    // and frame left as it was, for another id or a payload that does not decode whole.
    bool decodeColorPacket(int32_t packetId, const uint8_t* payload, uint64_t size,
                           ColorFrame& frame);
    // Reads the payload of a depth packet into frame, with its depth in millimetres computed
    // (depthInMillimeters; NaN where the kind measured nothing). False, frame left as it was, for
    // a payload the library refuses, one that makes no valid frame (isValid) or whose depth cannot
    // be converted.
    bool decodeDepthPacket(const uint8_t* payload, uint64_t size, DepthFrame& frame);
    // Both colour streams start again, as for a newly opened file.
    void reset();

private:
    struct That;
    That* m_that;
};

} // namespace KV
