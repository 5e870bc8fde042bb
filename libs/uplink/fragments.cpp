/*
 * Splits a serialized message into numbered pieces on the sending side and joins such pieces on
 * the receiving side. The sender calls start() once and then next() while busy() holds; each
 * fragment carries the message id, the total size and its own offset. The receiver passes
 * fragments to add(), which keeps one partial message per id and hands over the whole frame when
 * the last byte arrives. Fragments of different messages may be mixed, but those of one message
 * must arrive in order.
 */
#include "uplink/fragments.h"

#include "uplink/log.h"

#include <algorithm>
#include <chrono>

namespace uplink {

// Any message still being cut is dropped by the reset. Ids count up from 0 and wrap from 65535
// back to 0. If the serializer writes no bytes, the fragmenter stays idle and next() must not be
// called.
void MessageFragmenter::start(Message& message, MessageSerializer& serializer)
{
    reset();
    currentId_ = idCounter_++;
    BufferOutputStream stream(buffer_);
    serializer.writeMessage(message, stream);
    sessionId_ = message.sessionId;
    busy_ = !buffer_.empty();
}

void MessageFragmenter::next(MessageFragment& fragment)
{
    // The last fragment takes what is left: a frame of 2500 bytes goes out as 1024, 1024 and 452
    // bytes at offsets 0, 1024 and 2048.
    const size_t length = std::min(kFragmentSize, buffer_.size() - offset_);
    fragment.fragmentedMessageId = currentId_;
    fragment.fragmentedMessageSize = uint32_t(buffer_.size());
    fragment.fragmentOffset = uint32_t(offset_);
    fragment.fragmentSize = uint32_t(length);
    fragment.fragmentData.assign(buffer_.begin() + ptrdiff_t(offset_),
                                 buffer_.begin() + ptrdiff_t(offset_ + length));
    fragment.sessionId = sessionId_;
    offset_ += length;
    if (offset_ >= buffer_.size()) {
        busy_ = false;
        // Swapping with an empty vector gives the memory back, while clear() would keep the
        // capacity of the largest message so far.
        std::vector<uint8_t>().swap(buffer_);
        offset_ = 0;
    }
}

void MessageFragmenter::reset()
{
    busy_ = false;
    std::vector<uint8_t>().swap(buffer_);
    offset_ = 0;
    currentId_ = 0;
    sessionId_ = -1;
}

uint64_t FragmentReassembler::heldBytes() const
{
    uint64_t held = 0;
    for (const Partial& p : partials_)
        held += p.bytes.size();
    return held;
}

FragmentReassembler::Result FragmentReassembler::add(const MessageFragment& fragment,
                                                      std::vector<uint8_t>& message)
{
    using namespace std::chrono;
    // A steady clock does not jump when the wall clock is set, which would expire partial messages
    // too early or too late.
    const double now = duration<double>(steady_clock::now().time_since_epoch()).count();
    return add(fragment, message, now);
}

FragmentReassembler::Result FragmentReassembler::add(const MessageFragment& fragment,
                                                      std::vector<uint8_t>& message, double now)
{
    const uint16_t id = fragment.fragmentedMessageId;
    const uint32_t total = fragment.fragmentedMessageSize;
    // In 64 bits, so that an offset and size that wrap around 32 bits cannot pass.
    if (uint64_t(fragment.fragmentOffset) + fragment.fragmentSize > total) {
        uplinkLogf(UplinkLogLevel_Error,
                   "Message fragment %u has a fragmentOffset=%u and fragmentSize=%u that exceeds "
                   "the range of the total fragmentedMessageSize=%u",
                   unsigned(id), fragment.fragmentOffset, fragment.fragmentSize, total);
        return Failed;
    }
    if (total > kMaxMessageFrameBytes) {
        uplinkLogf(UplinkLogLevel_Error, "Message fragment %u announces %u bytes, beyond the limit of %llu",
                   unsigned(id), total, static_cast<unsigned long long>(kMaxMessageFrameBytes));
        return Failed;
    }

    // Expiry runs before the lookup, so a stale partial message cannot swallow the first fragment
    // of a new one that reuses its id. It happens just when a fragment comes in; there is no
    // timer.
    for (auto it = partials_.begin(); it != partials_.end();) {
        if (now - it->lastUpdate > kPartialMessageTimeoutSeconds) {
            uplinkLogf(UplinkLogLevel_Warning, "fragmented message %u expired after %u of %u bytes",
                       unsigned(it->id), unsigned(it->bytes.size()), it->size);
            it = partials_.erase(it);
        } else {
            ++it;
        }
    }

    auto partial = std::find_if(partials_.begin(), partials_.end(),
                                [id](const Partial& p) { return p.id == id; });
    if (partial == partials_.end()) {
        // New entries go to the back, so the list is ordered by when messages started, not by
        // their last fragment. The eviction below relies on this order.
        partials_.push_back(Partial());
        partial = std::prev(partials_.end());
        partial->id = id;
        partial->size = total;
        partial->lastUpdate = now;
    }
    if (total != partial->size) {
        uplinkLogf(UplinkLogLevel_Warning, "fragmentMessage %u messageSize=%u does not match previous messageSize=%u",
                   unsigned(id), total, partial->size);
        return Failed;
    }
    // The bytes held so far are the only offset accepted: with 1024 bytes stored, offset 1024
    // fits, while a repeated 0 or a skipped-to 2048 fails. The stored bytes and lastUpdate stay as
    // they were, so the expected fragment can still follow.
    if (fragment.fragmentOffset != partial->bytes.size()) {
        uplinkLogf(UplinkLogLevel_Warning,
                   "Received fragment out of order.  Message fragment %u has offset of %u but we "
                   "expected the next offset to be %ld",
                   unsigned(id), fragment.fragmentOffset, long(partial->bytes.size()));
        return Failed;
    }
    // The range check above used the declared size, so it holds for the appended bytes only if
    // both sizes agree.
    if (fragment.fragmentSize != fragment.fragmentData.size()) {
        uplinkLogf(UplinkLogLevel_Warning,
                   "the fragment %u says it has data size %u but really it's fragmentData is size %ld",
                   unsigned(id), fragment.fragmentSize, long(fragment.fragmentData.size()));
        return Failed;
    }

    // Keep the bytes held by all partial messages bounded: the oldest others make room.
    uint64_t held = heldBytes();
    // The message being extended is skipped, so it may pass a small limit on its own once the
    // others are gone. Erasing from a std::list leaves the iterator `partial` valid.
    for (auto it = partials_.begin(); held + fragment.fragmentSize > maxHeldBytes_ && it != partials_.end();) {
        if (it == partial) {
            ++it;
            continue;
        }
        uplinkLogf(UplinkLogLevel_Warning, "fragmented message %u dropped to bound the memory of partial messages",
                   unsigned(it->id));
        held -= it->bytes.size();
        it = partials_.erase(it);
    }

    partial->bytes.insert(partial->bytes.end(), fragment.fragmentData.begin(), fragment.fragmentData.end());
    partial->lastUpdate = now;
    if (partial->bytes.size() < partial->size)
        return Incomplete;
    // The swap hands over the frame without copying it; what the caller's vector held before is
    // freed with the entry. An announced total of 0 gets here at once with an empty frame.
    message.swap(partial->bytes);
    partials_.erase(partial);
    return Complete;
}

} // namespace uplink
