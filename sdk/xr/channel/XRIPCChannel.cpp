/*
 * Carries requests and replies between client processes and the service over pairs of shared
 * memory buffers, one request and one reply buffer for a channel kind. A sender builds the whole
 * frame in private memory and copies it into the mapping under a guard; a receiver checks the
 * header against the bytes really mapped and copies the frame out before anyone reads it. Requests
 * carry a tag that the service remembers in awaitRequest and echoes in sendReply, which lets the
 * client drop answers to requests it gave up on. initialize must succeed before any transfer, and
 * release returns the channel to its closed state.
 */
#include "xr/channel/XRIPCChannel.h"

#include "xr/ipc/XRLog.h"

#include "ipc/GuardedCopy.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace KV {

namespace {

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kXRIPCPauseMs)); }

// A stop test that turns true once `ms` have passed from now.
XRIPCChannel::ShouldStop stopAfter(uint32_t ms)
{
    // The deadline is fixed when the test is made, not when it is first asked, and the steady
    // clock keeps it independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return [deadline] { return std::chrono::steady_clock::now() >= deadline; };
}

// Unique among the requests of every client process: the process and a count of its requests.
XRIPCTag nextTag()
{
    // One counter serves all channels of the process. It is incremented before use, so the first
    // tag carries 1.
    static std::atomic<uint64_t> sequence{0};
    XRIPCTag tag;
    tag.magic = XRIPCTag::kMagic;
    tag.process = uint32_t(getpid());
    tag.sequence = ++sequence;
    return tag;
}

XRIPCTag readTag(const uint8_t* at)
{
    XRIPCTag tag;
    // Copied bytewise because a tag may start at an address that is not aligned for its type.
    std::memcpy(&tag, at, sizeof(tag));
    return tag;
}

} // namespace

XRIPCChannel::XRIPCChannel(Side side, const std::string& suffix) : m_side(side), m_suffix(suffix)
{
    for (int i = 0; i < kXRIPCBufferCount; ++i) {
        const XRIPCBufferSpec& spec = xripcBuffer(i);
        // True when the buffer's writer is this side: a client for the buffers clients write, the
        // service for the others. The other side gets a read-only mapping.
        const bool writes = spec.writtenByClient == (side == Side::Client);
        m_buffers[size_t(i)] = std::make_unique<SharedMemoryBuffer>(
            side == Side::Service ? SharedMemoryBuffer::InitializationMode::Create
                                  : SharedMemoryBuffer::InitializationMode::Open,
            writes ? SharedMemoryBuffer::AccessType::ReadWrite : SharedMemoryBuffer::AccessType::ReadOnly,
            SharedMemoryBuffer::SynchronizationMode::WaitForNewData, std::string("Local\\") + spec.name + suffix,
            spec.size);
    }
}

XRIPCChannel::~XRIPCChannel() { release(); }

bool XRIPCChannel::initialize()
{
    if (m_initialized)
        return true;
    // All or nothing: one buffer that fails closes those already opened, so a later call starts
    // afresh. Stepping by two relies on an even buffer count.
    for (int pair = 0; pair < kXRIPCBufferCount; pair += 2) {
        if (!m_buffers[size_t(pair)]->initialize() || !m_buffers[size_t(pair + 1)]->initialize()) {
            release();
            return false;
        }
    }
    m_initialized = true;
    return true;
}

void XRIPCChannel::release()
{
    for (auto& buffer : m_buffers)
        buffer->release();
    m_initialized = false;
    // The next service may be one that echoes nothing.
    m_peerEchoes = false;
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity
    // of the largest frame so far.
    for (auto& copy : m_replyCopies)
        std::vector<uint8_t>().swap(copy);
    for (auto& frame : m_replyFrames)
        std::vector<uint8_t>().swap(frame);
}

// Tries until it gets the view. Null means the buffer is closed, too small for the frame, or that
// shouldStop said so. The stop test comes after a failed attempt, so at least one attempt is made
// even when the time is already up; an empty shouldStop sets no limit.
uint8_t* XRIPCChannel::acquireOutput(int index, uint64_t length, const ShouldStop& shouldStop)
{
    for (;;) {
        if (!m_buffers[size_t(index)]->isInitialized())
            return nullptr;
        // An object the peer cut below the frame will not grow back by waiting.
        if (m_buffers[size_t(index)]->mappedSize() < length) {
            xrLog("Buffer %d holds %llu bytes, fewer than the %llu of a frame.\n", index,
                  static_cast<unsigned long long>(m_buffers[size_t(index)]->mappedSize()),
                  static_cast<unsigned long long>(length));
            return nullptr;
        }
        if (uint8_t* view = m_buffers[size_t(index)]->acquireOutputBuffer(length, kXRIPCAttemptMs))
            return view;
        if (!m_buffers[size_t(index)]->isInitialized() || (shouldStop && shouldStop()))
            return nullptr;
        pause();
    }
}

bool XRIPCChannel::sendRequest(int32_t requestId, const Writer& arguments, const ShouldStop& shouldStop)
{
    const int kind = xripcChannelKind(requestId);
    const int index = xripcRequestBuffer(kind);
    if (!m_initialized || index < 0)
        return false;
    uint8_t* none = nullptr;
    // Writers are called twice: with a null cursor they only report their size, with a real one
    // they write and advance it. The size is thus known, and an oversized request refused, before
    // the buffer is taken.
    const uint64_t size = arguments ? arguments(none, 0) : 0;
    if (size > kXRIPCMaxRequestSize - kXRIPCHeaderBytes)
        return false;
    // Asks for the full request size whatever the payload, which leaves room for the tag behind
    // the arguments.
    uint8_t* view = acquireOutput(index, kXRIPCMaxRequestSize, shouldStop);
    if (!view)
        return false;
    // The frame is made here and copied in under the guard: the service may cut the object
    // while it is written.
    uint8_t frame[kXRIPCMaxRequestSize];
    uint8_t* cursor = frame;
    writeXRIPCHeader(cursor, requestId, size);
    const uint64_t written = arguments ? arguments(cursor, kXRIPCMaxRequestSize - kXRIPCHeaderBytes) : 0;
    uint64_t used = uint64_t(cursor - frame);
    XRIPCTag& sent = m_sentTags[size_t(kind)];
    // Forgets the previous tag first. If this request has no room for one, the cleared tag makes
    // answersLastRequest accept the reply without comparing.
    sent = XRIPCTag();
    if (written != size) {
        // The service refuses a frame whose identifier is not a request.
        const int32_t invalid = -1;
        std::memcpy(frame, &invalid, 4);
    } else if (const uint64_t offset = xripcTagOffset(size, kXRIPCMaxRequestSize)) {
        sent = nextTag();
        std::memcpy(frame + offset, &sent, sizeof(sent));
        used = offset + sizeof(sent);
    }
    const bool copied = kvipc::copyToSharedMapping(view, frame, size_t(used));
    if (!copied) {
        sent = XRIPCTag();
        xrLog("The request buffer of channel %d was cut short while it was written.\n", kind);
    }
    // Released on every path once the view is held, after a failed copy as well; otherwise the
    // buffer would stay taken and block the next request.
    m_buffers[size_t(index)]->releaseOutputBuffer(view);
    return copied && written == size;
}

// Waits for the reply to the last request of this kind. Stopped means the caller gave up; Refused
// means a closed channel, a frame that does not fit or a buffer cut short. The reader is called
// only for a complete frame.
XRIPCChannel::Reply XRIPCChannel::awaitReply(int32_t requestId, const ShouldStop& shouldStop,
                                             const ReplyReader& read)
{
    const int index = xripcReplyBuffer(xripcChannelKind(requestId));
    if (!m_initialized || index < 0)
        return Reply::Refused;
    SharedMemoryBuffer& buffer = *m_buffers[size_t(index)];
    for (;;) {
        if (shouldStop && shouldStop())
            return Reply::Stopped;
        const uint8_t* view = buffer.acquireInputBuffer(kXRIPCAttemptMs);
        if (!view) {
            if (!buffer.isInitialized())
                return Reply::Refused;
            pause();
            continue;
        }
        // Only the bytes the object backs now are read: the service may have made it smaller
        // than its nominal size, or shrunk it since it was opened. It may shrink it again while
        // the frame is copied out, so every read of the view is a guarded copy; the reader then
        // reads the copy, the reply buffer already free for the service's next write.
        const int kind = xripcChannelKind(requestId);
        const uint64_t mapped = buffer.mappedSize();
        const uint64_t bound = xripcMaxMessageSize(requestId);
        // The smaller of the two limits counts: with a bound of 1000 bytes and 600 mapped, header
        // and payload together must fit in 600.
        const uint64_t room = bound < mapped ? bound : mapped;
        uint8_t head[kXRIPCHeaderBytes];
        bool cut = false;
        XRIPCFrameHeader header;
        if (room >= kXRIPCHeaderBytes && !kvipc::copyFromSharedMapping(head, view, kXRIPCHeaderBytes))
            cut = true;
        bool fits = !cut && readXRIPCHeader(head, room, header) && isValid(XRIPCReturnTypeId(header.id)) &&
                    header.size <= room - kXRIPCHeaderBytes;
        if (fits) {
            // Checked only for a frame that fits, because the place of the echoed tag is worked
            // out from the announced size.
            switch (answersLastRequest(kind, view, room, header)) {
            case Answer::Yes:
                break;
            case Answer::No:
                buffer.releaseInputBuffer(view);
                xrLog("A reply to an earlier request on channel %d was dropped.\n", kind);
                // Back to waiting, since the reply to the current request may still come. The stop
                // test at the top of the loop applies again.
                continue;
            case Answer::CutShort:
                cut = true;
                break;
            }
        }
        std::vector<uint8_t>& copy = m_replyCopies[size_t(kind)];
        if (fits && !cut) {
            const uint64_t frameBytes = kXRIPCHeaderBytes + header.size;
            // Grows only and is reused for later replies of this kind, so it may be longer than
            // the current frame; the reader must go by the size it is given.
            if (copy.size() < frameBytes)
                copy.resize(size_t(frameBytes));
            // Takes the header that was already checked. Reading it again from the mapping could
            // bring a different size from the one the copy was made for.
            std::memcpy(copy.data(), head, kXRIPCHeaderBytes);
            cut = !kvipc::copyFromSharedMapping(copy.data() + kXRIPCHeaderBytes, view + kXRIPCHeaderBytes,
                                                size_t(header.size));
        }
        buffer.releaseInputBuffer(view);
        if (cut) {
            xrLog("The reply buffer of channel %d was cut short while it was read.\n", kind);
            return Reply::Refused;
        }
        // The payload pointer leads into the reused copy, so it holds only until the next reply of
        // this kind or a release.
        if (fits && read)
            read(XRIPCReturnTypeId(header.id), copy.data() + kXRIPCHeaderBytes, header.size);
        return fits ? Reply::Read : Reply::Refused;
    }
}

// Tells a fresh reply from a late one. If the client gave up on request 7 and has since sent 8, a
// reply that echoes 7 is dropped and one that echoes 8 is taken. Without a sent tag, or without
// room for one in the reply, there is nothing to compare and the reply is accepted.
XRIPCChannel::Answer XRIPCChannel::answersLastRequest(int kind, const uint8_t* view, uint64_t room,
                                                      const XRIPCFrameHeader& header)
{
    const XRIPCTag& sent = m_sentTags[size_t(kind)];
    const uint64_t offset = xripcTagOffset(header.size, room);
    if (!sent.present() || offset == 0)
        return Answer::Yes;
    XRIPCTag echo;
    if (!kvipc::copyFromSharedMapping(&echo, view + offset, sizeof(echo)))
        return Answer::CutShort;
    // A reply without a tag is accepted only until the service has echoed one. The flag is shared
    // by all channels, so an echo on one kind makes the others strict too.
    if (!echo.present())
        return m_peerEchoes ? Answer::No : Answer::Yes;
    if (!(echo == sent))
        return Answer::No;
    m_peerEchoes = true;
    return Answer::Yes;
}

// Waits for one request and fills frame with its header and arguments. False means stopped, closed
// or a request that does not fit; that request is used up and frame is left as it was.
bool XRIPCChannel::awaitRequest(int kind, const ShouldStop& shouldStop, std::vector<uint8_t>& frame)
{
    const int index = xripcRequestBuffer(kind);
    if (!m_initialized || index < 0)
        return false;
    SharedMemoryBuffer& buffer = *m_buffers[size_t(index)];
    for (;;) {
        if (shouldStop && shouldStop())
            return false;
        const uint8_t* view = buffer.acquireInputBuffer(kXRIPCAttemptMs);
        if (!view) {
            if (!buffer.isInitialized())
                return false;
            // Done only after an attempt that brought no request, so the repair does not delay one
            // that is ready.
            repairMutexObjects(kind);
            pause();
            continue;
        }
        // A client may have shrunk the object: the frame is read only within what it backs, and
        // copied out under a guard, so that a client shrinking it even while it is copied costs
        // this request and not the service.
        const uint64_t backed = buffer.mappedSize();
        uint64_t readable = backed < kXRIPCMaxRequestSize ? backed : kXRIPCMaxRequestSize;
        uint8_t copy[kXRIPCMaxRequestSize];
        // Copies everything readable, not just the announced size, because the tag lies behind the
        // arguments.
        if (!kvipc::copyFromSharedMapping(copy, view, size_t(readable))) {
            xrLog("The request buffer of channel %d was cut short while it was read.\n", kind);
            readable = 0;
        }
        XRIPCFrameHeader header;
        const bool fits = readXRIPCHeader(copy, readable, header) && header.size <= readable - kXRIPCHeaderBytes;
        XRIPCTag& echo = m_echoTags[size_t(kind)];
        // Cleared for each request, so that the reply to an untagged request does not carry the
        // tag of the one before.
        echo = XRIPCTag();
        if (fits) {
            frame.assign(copy, copy + kXRIPCHeaderBytes + header.size);
            if (const uint64_t offset = xripcTagOffset(header.size, readable)) {
                const XRIPCTag tag = readTag(copy + offset);
                if (tag.present())
                    echo = tag;
            }
        }
        buffer.releaseInputBuffer(view);
        if (!fits && readable < kXRIPCHeaderBytes)
            xrLog("The request buffer of channel %d holds %llu bytes, too few for a request.\n", kind,
                  static_cast<unsigned long long>(backed));
        else if (!fits)
            xrLog("The request on channel %d announces %llu bytes of arguments.\n", kind,
                  static_cast<unsigned long long>(header.size));
        return fits;
    }
}

void XRIPCChannel::repairMutexObjects(int kind)
{
    const int first = xripcRequestBuffer(kind);
    if (m_side != Side::Service || !m_initialized || first < 0)
        return;
    constexpr int kHalf = kXRIPCBufferCount / 2;
    // Covers two neighbouring buffers and the two at the same places in the second half: with 16
    // buffers and a first index of 2, these are 2, 3, 10 and 11.
    for (const int index : {first, first + 1, first + kHalf, first + kHalf + 1})
        m_buffers[size_t(index)]->repairMutexObject();
}

// extraSize counts bytes that the header announces but this method does not write. With a payload
// of 12 and 100 extra bytes the header says 112, 12 payload bytes are copied, and the tag goes
// behind all 112.
bool XRIPCChannel::sendReply(int32_t requestId, XRIPCReturnTypeId type, const Writer& payload, uint64_t extraSize)
{
    const int kind = xripcChannelKind(requestId);
    const int index = xripcReplyBuffer(kind);
    const uint64_t bound = xripcMaxMessageSize(requestId);
    if (!m_initialized || index < 0 || bound < kXRIPCHeaderBytes)
        return false;
    uint8_t* none = nullptr;
    const uint64_t size = payload ? payload(none, 0) : 0;
    if (size + extraSize > bound - kXRIPCHeaderBytes)
        return false;
    // A client that holds the reply buffer and never lets it go costs this reply, not the
    // session thread.
    uint8_t* view = acquireOutput(index, bound, stopAfter(kXRIPCReplyWriteTimeoutMs));
    if (!view)
        return false;
    // The frame is made in this end's staging buffer and copied in under the guard: the client
    // may cut the object while it is written.
    std::vector<uint8_t>& frame = m_replyFrames[size_t(kind)];
    if (frame.size() < bound)
        frame.resize(size_t(bound));
    uint8_t* cursor = frame.data();
    writeXRIPCHeader(cursor, int32_t(type), size + extraSize);
    const uint64_t written = payload ? payload(cursor, bound - kXRIPCHeaderBytes) : 0;
    const uint64_t used = std::min<uint64_t>(uint64_t(cursor - frame.data()), bound);
    const XRIPCTag& echo = m_echoTags[size_t(kind)];
    uint64_t tagOffset = 0;
    if (written != size) {
        // Nothing valid to read: a frame whose type no reader takes.
        const int32_t invalid = -1;
        std::memcpy(frame.data(), &invalid, 4);
    } else if (echo.present()) {
        tagOffset = xripcTagOffset(size + extraSize, bound);
    }
    // The tag is copied separately, so the extra bytes between the written payload and the tag are
    // left untouched in the mapping.
    const bool copied = kvipc::copyToSharedMapping(view, frame.data(), size_t(used)) &&
                        (tagOffset == 0 || kvipc::copyToSharedMapping(view + tagOffset, &echo, sizeof(echo)));
    if (!copied)
        xrLog("The reply buffer of channel %d was cut short while it was written.\n", kind);
    m_buffers[size_t(index)]->releaseOutputBuffer(view);
    return copied && written == size;
}

bool XRIPCChannel::signalUnwrittenReply(int32_t requestId)
{
    const int index = xripcReplyBuffer(xripcChannelKind(requestId));
    if (!m_initialized || index < 0)
        return false;
    // A length of 0 passes the size test in acquireOutput for any buffer, so this works even where
    // the mapping is too small for a reply. The buffer is released again with its contents
    // unchanged.
    uint8_t* view = acquireOutput(index, 0, stopAfter(kXRIPCReplyWriteTimeoutMs));
    if (!view)
        return false;
    m_buffers[size_t(index)]->releaseOutputBuffer(view);
    return true;
}

XRIPCChannel::Writer noPayload()
{
    return [](uint8_t*&, uint64_t) -> uint64_t { return 0; };
}

XRIPCChannel::Writer boolPayload(bool value)
{
    return [value](uint8_t*& cursor, uint64_t room) -> uint64_t {
        if (!cursor)
            return 1;
        // Returning 0 differs from the size announced in the first pass, and that mismatch makes
        // the sender mark the frame as invalid.
        if (room < 1)
            return 0;
        *cursor++ = value ? 1 : 0;
        return 1;
    };
}

XRIPCChannel::Writer floatArrayPayload(std::vector<float> values)
{
    return [values = std::move(values)](uint8_t*& cursor, uint64_t room) -> uint64_t {
        // A 4-byte count followed by the values: three floats take 16 bytes, an empty array 4.
        const uint64_t size = 4 + 4 * uint64_t(values.size());
        if (!cursor)
            return size;
        if (room < size)
            return 0;
        const int32_t count = int32_t(values.size());
        std::memcpy(cursor, &count, 4);
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!values.empty())
            std::memcpy(cursor + 4, values.data(), 4 * values.size());
        cursor += size;
        return size;
    };
}

XRIPCChannel::Writer dataNotWrittenPayload(int32_t status, std::string text)
{
    return [status, text = std::move(text)](uint8_t*& cursor, uint64_t room) -> uint64_t {
        // Status in 4 bytes, text length in 8, then the text without a terminator: a text of 4
        // characters takes 16 bytes. readDataNotWritten expects this same layout.
        const uint64_t size = 12 + uint64_t(text.size());
        if (!cursor)
            return size;
        if (room < size)
            return 0;
        const uint64_t length = text.size();
        std::memcpy(cursor, &status, 4);
        std::memcpy(cursor + 4, &length, 8);
        std::memcpy(cursor + 12, text.data(), text.size());
        cursor += size;
        return size;
    };
}

bool readDataNotWritten(const uint8_t* data, uint64_t payload, int32_t& status, std::string& text)
{
    // The test for 12 bytes must come first, as the subtraction below would otherwise wrap around
    // to a huge length.
    if (!data || payload < 12)
        return false;
    uint64_t length;
    std::memcpy(&status, data, 4);
    std::memcpy(&length, data + 4, 8);
    // The stored length must match the payload exactly: 16 bytes allow a length of 4 and no other.
    // On a mismatch status has already been overwritten, while text is unchanged.
    if (length != payload - 12)
        return false;
    text.assign(reinterpret_cast<const char*>(data + 12), size_t(length));
    return true;
}

} // namespace KV
