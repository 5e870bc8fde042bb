#pragma once

// The vision chip's side of the service link, simulated for tests.
//
// Four interfaces (1 to 4, the interface of connection k being k + 1), each a pair of byte pipes.
// Give `binder()` to the service manager; the host's connections then open these interfaces. The
// chip decodes what the host sends with its own small coder (written from the packet layout:
// 4-byte connection header, 12-byte service header, packed struct), answers the manager's open (2),
// close (3) and chip (18) requests with responses of origin 0, echoes the host's pings and answers
// scripted requests. It records every packet it receives.
//
// Fault modes: silence, raw byte streams, stalled or unread host writes, late or odd replies.

#include "driver/chip/ConnLayer.h"
#include "kvtest/BytePipe.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// A packet as the chip saw it.
struct ChipPacket
{
    int interface = 0;
    int channel = 0;
    std::uint32_t flags = 0;
    std::uint32_t code = 0;
    std::uint32_t status = 0;
    std::vector<std::uint8_t> body; // what followed the service header

    std::uint32_t kind() const { return flags & 3; }
    std::uint32_t length() const { return (flags >> 2) & 0x3FFFFFF; }
    std::uint32_t origin() const { return (flags >> 28) & 3; }
};

// How the chip answers one request code.
struct ChipReply
{
    std::uint32_t status = 0;
    std::vector<std::uint8_t> body; // the packed struct (and any payload) of the response
    std::chrono::milliseconds delay{0};
};

class SimulatedChip
{
public:
    // The chip's own origin in the requests and pings it starts.
    static constexpr std::uint32_t kChipOrigin = 1;

    SimulatedChip();
    ~SimulatedChip();
    SimulatedChip(const SimulatedChip&) = delete;
    SimulatedChip& operator=(const SimulatedChip&) = delete;

    CONN_LYRG_interfaceBinderT binder();

    // Answers to requests of a code (replacing the built-in answer of codes 2, 3 and 18).
    void script(std::uint32_t code, const ChipReply& reply);
    // A silent chip answers nothing and echoes no ping.
    void setSilent(bool silent);
    // Host writes on an interface wait while stalled.
    void stallHostWrites(int interface, bool stalled);

    // Sends a message of the given kind; `channel` decides the interface.
    void send(int channel, std::uint32_t kind, std::uint32_t code, std::uint32_t status,
              const std::vector<std::uint8_t>& body, std::uint32_t origin = kChipOrigin);
    // A ping of the chip's own origin on the manager's control channel.
    void sendPing();
    // Bytes written as they are onto the host's receive pipe of an interface.
    void sendRaw(int interface, const std::vector<std::uint8_t>& bytes);
    // A whole packet: connection header with `length` (of what follows) and `channel`, then bytes.
    static std::vector<std::uint8_t> packet(int channel, std::uint32_t kind, std::uint32_t code,
                                            std::uint32_t status, const std::vector<std::uint8_t>& body,
                                            std::uint32_t origin = kChipOrigin);
    static int interfaceOfChannel(int channel);

    // ---- The chip's services ----

    // One fragment of a stream service's frame (sid 3 video, 4 depth, 5 webcam).
    struct Fragment
    {
        std::uint32_t streamId = 0;
        std::uint16_t field4 = 0;
        std::uint16_t field6 = 0;
        std::uint16_t index = 0;
        std::uint32_t headerLength = 0; // the length the header states
        std::uint32_t count = 1;
        std::uint32_t field20 = 0;
        std::uint64_t field24 = 0;
        std::vector<std::uint8_t> metadata; // the service's header fields behind offset 32, packed
        std::vector<std::uint8_t> data;     // the fragment's bytes
    };
    // Packed size of a stream service's fragment header and of its metadata part.
    static std::uint32_t fragmentHeaderSize(int sid);
    static std::uint32_t fragmentMetadataSize(int sid);
    // Sends a fragment on the service's data channel.
    void sendFragment(int sid, const Fragment& fragment);
    // Sends a whole frame of `bytes` in `fragments` equal pieces (the last takes the rest).
    void sendFrame(int sid, Fragment header, const std::vector<std::uint8_t>& bytes, int fragments);
    // A position-sensor packet: sensor, kind, device time, four values, optional payload bytes.
    void sendPositionPacket(std::uint16_t sensor, std::uint16_t kind, std::uint64_t deviceTime,
                            const std::uint32_t values[4], const std::vector<std::uint8_t>& payload = {});
    // A chip log line on the logger's data channel.
    void sendLogLine(const std::string& line);
    // Stream ids the chip hands out answer the host's start requests, from this one on.
    void setFirstStreamId(std::uint32_t id);

    // ---- The chip behind USB (the simulated sensor) ----

    // Opens the chip's side of interfaces 1 to 4 without a binder: the host then reaches them
    // through usbWrite and usbRead (bulk bytes) instead of the binder's operations.
    void connectUsb();
    // Closes every interface (the device went away): host transfers end.
    void disconnectUsb();
    // Host bytes into the chip on an interface; false once closed.
    bool usbWrite(int interface, const void* data, std::size_t length);
    // Chip bytes to the host: all `length` bytes within `waitMs`, 0 when they are not there yet
    // (nothing taken), -1 once the interface is closed.
    long usbRead(int interface, void* data, std::size_t length, unsigned waitMs);
    // Called (on the chip's reader thread, without the chip's lock) with every packet received
    // and the chip's answer to it (null when it gives none), before the answer is sent.
    void setRequestListener(std::function<void(const ChipPacket&, const ChipReply*)> listener);

    std::vector<ChipPacket> received() const;
    // Packets received so far that match.
    int count(const std::function<bool(const ChipPacket&)>& match) const;
    int requests(std::uint32_t code) const;
    // Waits up to `timeout` for `match` to hold for at least `n` received packets.
    bool waitFor(const std::function<bool(const ChipPacket&)>& match, int n, std::chrono::milliseconds timeout) const;
    // Number of times the host echoed the chip's own ping.
    int pingEchoes() const;
    bool interfaceOpen(int interface) const;

private:
    struct Link;

    static void bindOps(CONN_LYRG_interfaceOpsT* ops, void* context);
    static std::uint32_t opOpen(void* context, std::uint32_t params, void** handle);
    static std::uint32_t opClose(void* handle);
    static std::uint32_t opCaps(void* handle, std::uint32_t* caps);
    static std::uint32_t opWrite(void* handle, const void* data, std::uint32_t length, std::uint32_t* written);
    static std::uint32_t opWriteChain(void* handle, MEM_POOLG_bufDescH chain, std::uint32_t* written);
    static std::uint32_t opRead(void* handle, void* data, std::uint32_t length, std::uint32_t* read);

    Link* openLink(int interface);
    void chipReader(Link* link);
    void handle(Link* link, ChipPacket packet);
    void reply(int channel, const ChipPacket& request, const ChipReply& answer);
    void writeToHost(int interface, const std::vector<std::uint8_t>& bytes);

    std::unique_ptr<Link> m_links[4];
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<ChipPacket> m_received;
    std::map<std::uint32_t, ChipReply> m_scripts;
    bool m_silent = false;
    std::uint32_t m_nextStreamId = 0;
    std::vector<std::thread> m_delayed;
    std::function<void(const ChipPacket&, const ChipReply*)> m_listener;
};

} // namespace kvtest
