#pragma once

// The messages between the remote inference client and its service. One message is a list of
// frames (ZeroMQ message parts): a header frame, then one frame per tensor holding its elements
// packed in little-endian order, in the order the header lists the tensors.
//
// Header, little-endian: "KVIF", version (u16, 1), kind (u8: 1 request, 2 reply, 3 failure),
// a zero byte, the request id (u64; a reply and a failure repeat their request's), the task
// (text), the fields (u32 count, then key and value texts: a request's options; a failure's
// "error"), the tensors (u32 count, then for each its name (text), element type (u8: 0 unsigned
// 8-bit, 1 32-bit float), rank (u8) and rank dimensions (i64, outermost first)). A text is a u32
// byte count and its bytes. Nothing may follow the last tensor.
//
// Decoding checks every count, length and size against the limits below before it is used;
// anything else is refused with a message saying what was wrong.

#include "slam/records/InferenceRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bv {
namespace inference {

enum class MessageKind : uint8_t { Request = 1, Reply = 2, Failure = 3 };

struct InferenceMessage {
    MessageKind kind = MessageKind::Request;
    uint64_t id = 0;
    std::string task;
    InferenceOptions fields;
    InferenceTensors tensors;
};

// The field of a failure that holds the service's reason.
extern const char* const kFailureField;

// Limits of a decoded message.
constexpr uint32_t kMaxTextBytes = 64 * 1024;
constexpr uint32_t kMaxFields = 256;
constexpr uint32_t kMaxTensors = 64;
constexpr uint8_t kMaxRank = 8;
// Largest tensor, and largest message part a client receives (bytes).
constexpr int64_t kMaxTensorBytes = int64_t(1) << 30;

// A frame to decode: bytes owned by someone else.
struct FrameView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The frames of a message. Throws std::invalid_argument for a tensor whose bytes do not hold its
// shape, a rank, count or text above the limits.
std::vector<std::vector<uint8_t>> encodeMessage(const InferenceMessage& message);
// The header frame alone (for the reply cache's key).
std::vector<uint8_t> encodeHeader(const InferenceMessage& message);

// Decodes the frames of one message into out; false, with the reason in error, when they do not
// form a well-made message.
bool decodeMessage(const std::vector<FrameView>& frames, InferenceMessage& out, std::string& error);

} // namespace inference
} // namespace bv
