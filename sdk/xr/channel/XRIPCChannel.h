#pragma once

// One end of the XR channel: the sixteen named buffers, created by the service and opened by a
// client, and the exchange of one request and its reply on a channel kind. Payloads are written
// into a frame of this end's own and copied into the mapped view, and what the peer wrote is
// copied out and read from the copy, both under the buffer's mutex, bounded by the bytes the
// object backs and guarded against the peer shrinking it during the copy.
//
// A writer follows the wire format's convention: given a null cursor it returns the bytes it
// would write; otherwise it writes at most `room` bytes at the cursor, advances it and returns
// the count.

#include <KV/SharedMemoryBuffer.h>

#include "xr/channel/XRIPCProtocol.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KV {

class XRIPCChannel
{
public:
    enum class Side { Client, Service };
    using Writer = std::function<uint64_t(uint8_t*& cursor, uint64_t room)>;
    using ShouldStop = std::function<bool()>;
    // Reads a reply's payload (`payload` bytes at `data`, the frame's header just before them)
    // from this end's copy of the frame; the bytes live until the reader returns.
    using ReplyReader = std::function<void(XRIPCReturnTypeId type, const uint8_t* data, uint64_t payload)>;
    enum class Reply { Read, Refused, Stopped };

    // `suffix` is appended to every buffer name (tests keep their channels apart with it).
    explicit XRIPCChannel(Side side, const std::string& suffix = std::string());
    ~XRIPCChannel();
    XRIPCChannel(const XRIPCChannel&) = delete;
    XRIPCChannel& operator=(const XRIPCChannel&) = delete;

    // Creates (service) or opens (client) the buffers pair by pair in index order; the writer of
    // each buffer has read-write access, the reader read-only. False, with everything released,
    // when one fails.
    bool initialize();
    bool isInitialized() const { return m_initialized; }
    void release();
    SharedMemoryBuffer& buffer(int index) { return *m_buffers[size_t(index)]; }

    // Client: writes the request frame through a 4,096-byte view of the request buffer, tagged
    // where the tag fits, and signals it. False when the arguments do not fit (the frame would
    // exceed 4,096 bytes), the mutex stays busy until shouldStop, or the writer wrote other than
    // it announced.
    bool sendRequest(int32_t requestId, const Writer& arguments, const ShouldStop& shouldStop);
    // Client: waits for the reply until it arrives or shouldStop; Refused for a reply whose type
    // is not valid or whose size exceeds the request's bound or the buffer, and for one whose
    // object the service cut short while it was copied out. A reply that echoes
    // another tag than the last request's answers a request given up on: it is dropped and the
    // wait goes on. So is a reply without an echo once this service has echoed a tag (a service
    // that echoes none is taken at its word). Not called for one channel kind from two threads
    // at once (the kind's copy of the reply is reused).
    Reply awaitReply(int32_t requestId, const ShouldStop& shouldStop, const ReplyReader& read);

    // Service: waits for a request on a channel kind and copies its frame out (header
    // included); its tag is kept for the kind's next reply. False when stopped, or for a frame
    // whose argument size exceeds 4,084 bytes. While no request comes (each wait that runs out)
    // it repairs the mutex objects of the kind's share of the buffers (repairMutexObjects).
    bool awaitRequest(int kind, const ShouldStop& shouldStop, std::vector<uint8_t>& frame);
    // Service: writes a reply frame through a view of the request's bound, echoing the tag of
    // the kind's last request where it fits, and signals it. The size field holds the payload's
    // exact size plus `extraSize` (a room layout counts 8 more). False when the payload does not
    // fit the bound or the mutex stays busy.
    bool sendReply(int32_t requestId, XRIPCReturnTypeId type, const Writer& payload, uint64_t extraSize = 0);
    // Service: signals the reply buffer of a request without writing it.
    bool signalUnwrittenReply(int32_t requestId);

    // Service: makes the mutex objects of the kind's request and reply buffers, and of the
    // reserved pair at the same place among the client-named buffers, name their mutexes again
    // where another process of this user cut, rewrote or removed them: a client connecting
    // afterwards opens every buffer, and would be refused. The four kinds' loops so keep all
    // sixteen.
    void repairMutexObjects(int kind);

private:
    uint8_t* acquireOutput(int index, uint64_t length, const ShouldStop& shouldStop);
    enum class Answer { Yes, No, CutShort };
    // Client: whether a reply answers the kind's last request, its echo tag copied out of the
    // view within `room` bytes.
    Answer answersLastRequest(int kind, const uint8_t* view, uint64_t room, const XRIPCFrameHeader& header);

    Side m_side;
    std::string m_suffix;
    bool m_initialized = false;
    std::array<std::unique_ptr<SharedMemoryBuffer>, kXRIPCBufferCount> m_buffers;
    // Per channel kind (index 2 to 5): the client's last request tag, the service's tag to echo.
    std::array<XRIPCTag, 6> m_sentTags{};
    std::array<XRIPCTag, 6> m_echoTags{};
    // Set once the service has echoed a tag, until the buffers are released.
    std::atomic<bool> m_peerEchoes{false};
    // Client, per channel kind: the last reply frame copied out of the mapping. Kept at its
    // largest (at most the kind's reply bound) so that a reply costs one copy and no fresh pages.
    std::array<std::vector<uint8_t>, 6> m_replyCopies;
    // Service, per channel kind: the reply frame made before it is copied into the mapping (kept
    // at its largest, as above). A kind's replies come from one session thread.
    std::array<std::vector<uint8_t>, 6> m_replyFrames;
};

// Payload writers of the replies.
XRIPCChannel::Writer noPayload();
XRIPCChannel::Writer boolPayload(bool value);
XRIPCChannel::Writer floatArrayPayload(std::vector<float> values);
// Status code, text length (64 bits), the text without terminator.
XRIPCChannel::Writer dataNotWrittenPayload(int32_t status, std::string text);
// Reads a DataNotWritten payload; false when it does not add up.
bool readDataNotWritten(const uint8_t* data, uint64_t payload, int32_t& status, std::string& text);

} // namespace KV
