/*
 * Maps a request identifier to its channel kind, the kind to its pair of buffers, and the
 * identifier to the bound of its reply. The header functions encode and decode the 12 bytes ahead
 * of a payload, and the tag offset is computed from the size they carry. Nothing here keeps state,
 * so both ends get the same answers.
 */
#include "xr/channel/XRIPCProtocol.h"

#include <cstring>

namespace KV {

namespace {

constexpr uint64_t kSmall = 1024;
constexpr uint64_t kFrames = 2931712;
constexpr uint64_t kMaps = 10485760;
constexpr uint64_t kRoomLayoutReply = 32768;
constexpr uint64_t kInternalStateReply = 4096;

const XRIPCBufferSpec kBuffers[kXRIPCBufferCount] = {
    {"XRService_a", kSmall, true, false},  {"XRService_b", kSmall, false, false},
    {"XRService_c", kSmall, true, false},  {"XRService_d", kSmall, false, false},
    {"XRService_e", kFrames, true, false}, {"XRService_f", kFrames, false, false},
    {"XRService_g", kMaps, true, false},   {"XRService_h", kMaps, false, false},
    {"XRClient_i", kSmall, true, true},    {"XRClient_j", kSmall, false, true},
    {"XRClient_k", kSmall, true, true},    {"XRClient_l", kSmall, false, true},
    {"XRClient_m", kFrames, true, true},   {"XRClient_n", kFrames, false, true},
    {"XRClient_o", kMaps, true, true},     {"XRClient_p", kMaps, false, true},
};

} // namespace

bool isValid(XRIPCReturnTypeId type) { return int32_t(type) >= 0 && int32_t(type) < 16; }

// The index is not checked: it must be 0 to 15, so a -1 from the two lookups below must not reach
// it.
const XRIPCBufferSpec& xripcBuffer(int index) { return kBuffers[index]; }

int xripcChannelKind(int32_t requestId)
{
    switch (requestId) {
    case 9:
        return 2;
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
    case 18: case 19: case 20: case 22: case 23:
        return 3;
    case 14: case 15: case 16:
        return 4;
    case 10: case 11: case 12: case 13: case 17: case 21:
        return 5;
    default:
        return 1;
    }
}

// Pairs follow the table's order: kind 5 gives 6 for the request and 7 for the reply. The reserved
// entries, 8 to 15, are never returned.
int xripcRequestBuffer(int kind) { return kind >= 2 && kind <= 5 ? 2 * (kind - 2) : -1; }
int xripcReplyBuffer(int kind) { return kind >= 2 && kind <= 5 ? 2 * (kind - 2) + 1 : -1; }

uint64_t xripcMaxMessageSize(int32_t requestId)
{
    if (requestId < 0 || requestId > kXRIPCLastRequestId)
        return 0;
    switch (requestId) {
    case 10: case 11: case 12:
        return kMaps;
    case 13:
        return kRoomLayoutReply;
    case 14: case 15: case 16:
        return kFrames;
    // Travels on kind 3, whose buffers are nominally 1,024 bytes; the reply relies on each buffer
    // spanning at least a 4,096-byte page.
    case 22:
        return kInternalStateReply;
    default:
        return kSmall;
    }
}

uint64_t writeXRIPCHeader(uint8_t*& cursor, int32_t id, uint64_t size)
{
    if (cursor) {
        std::memcpy(cursor, &id, 4);
        std::memcpy(cursor + 4, &size, 8);
        cursor += kXRIPCHeaderBytes;
    }
    return kXRIPCHeaderBytes;
}

bool readXRIPCHeader(const uint8_t* bytes, uint64_t available, XRIPCFrameHeader& header)
{
    if (!bytes || available < kXRIPCHeaderBytes)
        return false;
    std::memcpy(&header.id, bytes, 4);
    std::memcpy(&header.size, bytes + 4, 8);
    return true;
}

uint64_t xripcTagOffset(uint64_t size, uint64_t room)
{
    // Subtracting from the room, once it is known to hold 28 bytes, keeps a huge size from
    // wrapping a sum. With a room of 4,096, a size of 4,068 puts the tag at 4,080, ending exactly
    // at the limit, while 4,069 gives 0. No real offset is below 12, so 0 is unambiguous.
    if (room < kXRIPCHeaderBytes + kXRIPCTagBytes || size > room - kXRIPCHeaderBytes - kXRIPCTagBytes)
        return 0;
    return kXRIPCHeaderBytes + size;
}

} // namespace KV
