#pragma once

// What both ends of the XR channel agree on: the sixteen buffers, the four channels, request and
// return-type identifiers, frame layouts and size bounds. A request or reply frame is a 32-bit
// identifier, a 64-bit payload size and the payload, little-endian and unpadded.

#include <cstdint>

namespace KV {

enum class XRIPCRequestId : int32_t {
    Start = 0,
    Stop = 1,
    Reset = 2,
    IsRunning = 3,
    SetTrackerPaused = 4,
    // 5 and 6 are never sent.
    ReadLastWorldPose = 7,
    PredictWorldPose = 8,
    UltraLowLatencyPredictWorldPose = 9,
    GetSparseMap = 10,
    GetGlobalSparseLineMap = 11,
    GetDenseMap = 12,
    GetRoomLayout = 13,
    ReadLastVisibleFrame = 14,
    ReadLastDepthFrame = 15,
    ReadLastStereoPair = 16,
    ReadOpenVRTrackingStatus = 17,
    SetNumericalProperty = 18,
    GetNumericalProperty = 19,
    GetCurrentMetrics = 20,
    SetDynamicOptions = 21,
    GetCurrentPontraEngineInternalState = 22,
    ResetPlaneDetection = 23,
};

enum class XRIPCReturnTypeId : int32_t {
    DataNotWritten = 0, // status (32 bits), text length (64 bits), the text
    NoPayload = 1,
    Bool = 2,       // one byte, 0 or 1
    FloatArray = 3, // count (32 bits), the floats
    // 4 and 6 are never written.
    Pose = 5, // raw KV::XRPose
    MeshPair = 7,
    SparseMesh = 8,
    DenseMesh = 9,
    ColorFrame = 10,
    DepthFrame = 11,
    MultiColorFrame = 12,
    OpenVRTrackingStatus = 13,
    PerformanceMetrics = 14,
    PontraEngineInternalState = 15,
};

// Return types below 16 are valid.
bool isValid(XRIPCReturnTypeId type);

constexpr int kXRIPCBufferCount = 16;
// The identifier and the payload size ahead of every frame.
constexpr uint64_t kXRIPCHeaderBytes = 12;
// Every request frame is written through a view of this many bytes, on every channel.
constexpr uint64_t kXRIPCMaxRequestSize = 4096;
constexpr int32_t kXRIPCLastRequestId = 23;
// Each wait on a semaphore or mutex lasts at most this long; loops pause between attempts.
constexpr uint32_t kXRIPCAttemptMs = 100;
constexpr uint32_t kXRIPCPauseMs = 1;
// How long a client waits for the service to take its request and answer it: a service that is
// alive but silent fails the call instead of holding the caller. A service that answers in
// milliseconds on a quiet machine can take seconds on one loaded many times over, so the bounds
// are far beyond any answer of a working service. Map replies (channel kind 5) are built from the
// whole map and get longer, and a start (which may load a scene and set the engine up) longer
// still.
constexpr uint32_t kXRIPCReplyTimeoutMs = 10000;
constexpr uint32_t kXRIPCMapReplyTimeoutMs = 30000;
constexpr uint32_t kXRIPCStartReplyTimeoutMs = 60000;
// How long the service waits to write a reply while a client holds the reply buffer.
constexpr uint32_t kXRIPCReplyWriteTimeoutMs = 10000;

struct XRIPCBufferSpec {
    const char* name;     // e.g. "XRService_a"
    uint64_t size;        // nominal bytes (every buffer spans at least a 4,096-byte page)
    bool writtenByClient; // else by the service
    bool reserved;        // created and opened, never used by a request
};

const XRIPCBufferSpec& xripcBuffer(int index);

// 2 to 5 for the valid identifiers, 1 for those above 23 (and below 0).
int xripcChannelKind(int32_t requestId);
// The request and reply buffers of a channel kind (2 to 5); -1 for any other kind.
int xripcRequestBuffer(int kind);
int xripcReplyBuffer(int kind);
// The bound of a reply frame of a request, header included; 0 for identifiers above 23.
uint64_t xripcMaxMessageSize(int32_t requestId);

struct XRIPCFrameHeader {
    int32_t id = -1;   // request identifier or return type
    uint64_t size = 0; // payload bytes
};

// Writes a header (12 bytes) and advances; with a null cursor only returns 12.
uint64_t writeXRIPCHeader(uint8_t*& cursor, int32_t id, uint64_t size);
// Reads a header from `available` bytes; false when fewer than 12.
bool readXRIPCHeader(const uint8_t* bytes, uint64_t available, XRIPCFrameHeader& header);

// The tag that follows a request's arguments and that the service echoes after its reply's
// payload, so that a client tells its reply from one to a request it gave up on. Readers that
// know no tag read only what the size fields announce, so a tag is invisible to them. A tag is
// written only where it fits: within the 4,096-byte request view after the arguments, within the
// request's reply bound after the payload the size field announces.
struct XRIPCTag {
    static constexpr uint32_t kMagic = 0x7173564B; // "KVsq"
    uint32_t magic = 0;
    uint32_t process = 0;
    uint64_t sequence = 0;
    bool present() const { return magic == kMagic; }
    bool operator==(const XRIPCTag& other) const
    {
        return magic == other.magic && process == other.process && sequence == other.sequence;
    }
};
constexpr uint64_t kXRIPCTagBytes = 16;
static_assert(sizeof(XRIPCTag) == kXRIPCTagBytes, "the tag has no padding");

// The tag's offset behind a frame whose size field holds `size`, or 0 when no tag fits in `room`.
uint64_t xripcTagOffset(uint64_t size, uint64_t room);

} // namespace KV
