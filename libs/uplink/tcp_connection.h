#pragma once

// The byte stream of one uplink client over TCP. Reads and writes wait in steps of 100 ms so that
// a disconnect request, which any thread may set, ends them promptly.

#include "uplink/streams.h"

#include <atomic>
#include <chrono>
#include <string>

namespace uplink {

class TCPConnection : public DuplexStream
{
public:
    void requestDisconnect() { disconnectRequested_ = true; }
    bool disconnectRequested() const { return disconnectRequested_; }

private:
    std::atomic<bool> disconnectRequested_{false};
};

// A connection over a POSIX socket, which it owns and closes once.
class SocketTCPConnection : public TCPConnection
{
public:
    // Send and receive time-outs of the socket.
    static constexpr int kSocketTimeoutMs = 2000;
    // Each wait for the socket is at most this long before the disconnect request is checked.
    static constexpr int kPollStepMs = 100;
    // A peer that sends nothing, not even its keep-alives (one per second), for this long is
    // taken as gone.
    static constexpr int kDefaultSilenceTimeoutMs = 5000;
    // A frame, from the start of its header to its last byte, must arrive within this time however
    // steadily its bytes trickle in (the largest frames take about a second on a slow network).
    static constexpr int kDefaultFrameTimeoutMs = 20000;

    // Configures an accepted socket (blocking, no delay, time-outs) and takes it; null when an
    // option cannot be set, and the socket is then left to the caller.
    static SocketTCPConnection* create(int socket);
    // Opens a client connection to a numeric IPv4 address (for devices and tests); null on
    // failure.
    static SocketTCPConnection* connectTo(const char* address, int port);

    ~SocketTCPConnection() override;

    bool read(uint8_t* bytes, size_t size) override;
    // The frame's time starts with its first byte.
    void beginFrame() override { frameAwaited_ = true; }
    bool write(const uint8_t* bytes, size_t size) override;

    // Closes the socket now (once); reads and writes then fail.
    void closeSocket();
    // 0 or less: never.
    void setSilenceTimeout(int milliseconds) { silenceTimeoutMs_ = milliseconds; }
    // 0 or less: no limit.
    void setFrameTimeout(int milliseconds) { frameTimeoutMs_ = milliseconds; }

private:
    // Whether the time since the last byte or since the frame began has run out (and logs why).
    bool timedOut() const;
    explicit SocketTCPConnection(int socket);
    std::atomic<int> socket_;
    std::atomic<int> silenceTimeoutMs_{kDefaultSilenceTimeoutMs};
    std::atomic<int> frameTimeoutMs_{kDefaultFrameTimeoutMs};
    std::chrono::steady_clock::time_point lastReceive_;
    std::chrono::steady_clock::time_point frameStart_;
    bool frameAwaited_ = true;
};

// "address:port" of the socket's peer, or "Unknown Address".
std::string peerName(int socket);
// The peer's numeric address alone, or "" when unknown.
std::string peerAddress(int socket);

} // namespace uplink
