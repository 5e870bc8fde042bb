#pragma once

// Framing of the sensor control protocol. Every message, in either direction, is the schema's
// 32-bit `magic` word (least significant byte first) followed by one unpacked Cap'n Proto message
// in the standard stream encoding. The control endpoint is read as a byte stream: the reader scans
// for the magic word, then consumes the whole message before looking for the next one.

#include "driver/control/bv_client.capnp.h"

#include <capnp/message.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The control interface's bulk pipe pair. Both functions return 0 on success and a non-zero error
// otherwise; a read may return fewer bytes than asked (0 bytes means nothing arrived in time).
struct KCControlTransport
{
    void* context = nullptr;
    int (*read)(void* context, void* data, std::uint32_t length, std::uint32_t* got) = nullptr;
    int (*write)(void* context, const void* data, std::uint32_t length) = nullptr;
};

namespace bv::control {

// Reader limits of a received message.
inline constexpr std::uint64_t kTraversalLimitWords = 0x800000;
inline constexpr int kNestingLimit = 64;
// More segments than this cannot come from the firmware's builder; such a table is corrupt.
inline constexpr std::uint32_t kMaxSegments = 512;
// First segment of every message builder, in words.
inline constexpr unsigned kFirstSegmentWords = 1024;

// Results of the reading side.
enum class ReadResult
{
    Ok,
    Failed,      // a bulk read failed, or the message was cut, too large or malformed
    Interrupted, // the running flag was cleared while scanning
};

// Scans byte by byte for the magic word. A byte that breaks a partial match restarts it at 1 when
// it equals the first magic byte. Between bytes the running flag (when given) is checked. `error`
// receives the failing read's error.
ReadResult findStartOfMsg(const KCControlTransport& transport, const std::atomic<bool>* running,
                          int* error = nullptr);

// One message read from the stream: its words, and the reader over them.
class ReceivedMessage
{
public:
    // Reads the segment table and every segment. Segment counts above kMaxSegments or totals above
    // kTraversalLimitWords fail before anything is allocated for them.
    ReadResult read(const KCControlTransport& transport, const std::atomic<bool>* running);
    // The reader; valid while this object lives. Readers throw kj::Exception on malformed content.
    capnp::MessageReader& reader();
    std::uint64_t wordCount() const { return m_wordCount; }

private:
    bool setSegments(const std::vector<std::uint32_t>& sizes);
    // Zeroed storage for `count` words. capnp::word cannot be copied under every compiler, so the
    // words live in a plain array rather than a vector.
    void allocateWords(std::uint64_t count);

    std::unique_ptr<capnp::word[]> m_words;
    std::uint64_t m_wordCount = 0;
    std::vector<kj::ArrayPtr<const capnp::word>> m_segments;
    std::unique_ptr<capnp::MessageReader> m_reader;
};

// Writes the magic word (one bulk write), then the message (each write of the stream is one bulk
// write), then the payload when given. Returns 0, or 1 for a failed magic write, 2 for a failed
// message write, 3 for a failed payload write.
int writeFramed(const KCControlTransport& transport, capnp::MessageBuilder& message,
                const void* payload = nullptr, std::size_t payloadLength = 0);

// Name of a `Request` union member, of a `Response` union member and of an `Error` or
// `Notification` enumerant ("<msgtype not set>" / "?" when out of range).
const char* requestMemberName(std::uint16_t which);
const char* responseMemberName(std::uint16_t which);
const char* errorName(std::uint16_t error);
const char* notificationName(std::uint16_t type);

} // namespace bv::control
