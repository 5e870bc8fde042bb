#pragma once

// Large messages travel as fragments of at most 1024 bytes of their frame, so that they
// interleave with small messages on the same connection; the receiver puts them back together
// per fragmented-message id.

#include "uplink/message_serializer.h"

#include <list>

namespace uplink {

// Cuts the frame of one message into fragments, one per call of next().
class MessageFragmenter
{
public:
    static constexpr size_t kFragmentSize = 1024;

    // Frames `message` into the buffer and arms the fragmenter with the next id.
    void start(Message& message, MessageSerializer& serializer);
    // Fills the next fragment; after the last one the fragmenter is idle again.
    void next(MessageFragment& fragment);
    bool busy() const { return busy_; }
    int32_t sessionId() const { return sessionId_; }
    // Idle, buffer released, current id 0 and session -1; the id counter keeps counting.
    void reset();

private:
    bool busy_ = false;
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    uint16_t currentId_ = 0;
    uint16_t idCounter_ = 0;
    int32_t sessionId_ = -1;
};

// Collects the fragments of messages, several ids at a time.
class FragmentReassembler
{
public:
    enum Result { Failed, Incomplete, Complete };

    // A partial message that has received nothing for this long is dropped.
    static constexpr double kPartialMessageTimeoutSeconds = 10.0;
    // The bytes all partial messages may hold together; beyond it the oldest is dropped.
    static constexpr uint64_t kMaxHeldBytes = 2 * kMaxMessageFrameBytes;

    explicit FragmentReassembler(uint64_t maxHeldBytes = kMaxHeldBytes) : maxHeldBytes_(maxHeldBytes) {}

    // On Complete, `message` receives the whole frame. `nowSeconds` is a monotonic time.
    Result add(const MessageFragment& fragment, std::vector<uint8_t>& message, double nowSeconds);
    Result add(const MessageFragment& fragment, std::vector<uint8_t>& message);

    size_t partialCount() const { return partials_.size(); }
    uint64_t heldBytes() const;

private:
    struct Partial
    {
        uint16_t id = 0;
        uint32_t size = 0;
        std::vector<uint8_t> bytes; // grows as fragments arrive, in order
        double lastUpdate = 0;
    };
    uint64_t maxHeldBytes_;
    std::list<Partial> partials_;
};

} // namespace uplink
