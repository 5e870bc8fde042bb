#pragma once

// A simulated mobile device: connects to an uplink server on 127.0.0.1, answers its session
// set-up with a status and a session id, and streams camera frames (depth codec and JPEG) and
// motion, commands and its version. It can also fall silent, send garbage or forged sizes.

#include <uplink/fragments.h>
#include <uplink/image.h>
#include <uplink/message_serializer.h>
#include <uplink/motion.h>
#include <uplink/session_setup.h>
#include <uplink/tcp_connection.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uplinktest {

struct DeviceOptions
{
    uint32_t sessionId = 7;     // the id the device answers a set-up with
    int replyStatus = 0;        // 0 success, 1 failure
    bool keepAlive = true;      // one keep-alive per idle second
};

// A camera frame of `width` x `height` 11-bit shifts (smooth, with holes) and, when asked, RGB
// colour; `seed` varies the content.
uplink::CameraFrame makeCameraFrame(int width, int height, bool withColor, int seed);

// A preview image the server sent to the device's screen, decoded to RGB.
struct ReceivedPreview
{
    int format = 0; // as it travelled (4 RGB, 6 JPEG)
    int width = 0;
    int height = 0;
    int32_t sessionId = -1;
    std::vector<uint8_t> rgb; // width x height x 3, empty when it could not be decoded
};

class DeviceSimulator
{
public:
    explicit DeviceSimulator(int port, DeviceOptions options = DeviceOptions());
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    bool connect();
    void disconnect();

    // Waits until `count` set-ups have arrived (each is answered at once).
    bool waitForSetups(int count, int timeoutMs);
    int setupCount() const;
    uplink::SessionSetup lastSetup() const;
    int32_t lastSetupSessionId() const;
    // Waits until the server closed the connection (or the device read garbage).
    bool waitForClose(int timeoutMs);
    bool closed() const { return closed_; }
    std::vector<std::string> commands() const;
    // Preview images received so far (whole or in fragments), in order.
    std::vector<ReceivedPreview> previews() const;
    int keepAlivesReceived() const { return keepAlives_; }

    // Compresses the frame with the device's own codecs (depth codec, JPEG) and sends it, whole
    // or as 1024-byte fragments, with the given session id (the device's own when -1).
    bool sendCameraFrame(const uplink::CameraFrame& raw, bool fragmented = false, int32_t sessionId = -1);
    bool sendDeviceMotion(double timestamp, int32_t sessionId = -1);
    bool sendCommand(const std::string& command, int32_t sessionId = -1);
    bool sendVersion(uint8_t major, uint8_t minor);
    bool sendMessage(uplink::Message& message);
    bool sendRaw(const std::vector<uint8_t>& bytes);
    // Sends `count` frames paced at `fps` (and one motion event per frame); false on a failure.
    bool streamFrames(int count, double fps, const uplink::CameraFrame& raw);
    void setSilent(bool silent) { silent_ = silent; }

    int32_t sessionId() const { return int32_t(options_.sessionId); }

private:
    void readLoop();
    void keepAliveLoop();
    bool write(uplink::Message& message);

    int port_;
    DeviceOptions options_;
    std::unique_ptr<uplink::SocketTCPConnection> connection_;
    uplink::MessageSerializer reader_;
    uplink::MessageSerializer writer_;
    std::mutex writeMutex_;
    std::thread readThread_;
    std::thread keepAliveThread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> keepAlives_{0};
    std::atomic<int64_t> lastSendMs_{0};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int setups_ = 0;
    uplink::SessionSetup lastSetup_;
    int32_t lastSetupSessionId_ = -1;
    std::vector<std::string> commands_;
    std::vector<ReceivedPreview> previews_;
    uplink::FragmentReassembler reassembler_;
};

// Connects to 127.0.0.1:port and returns every byte received until the server closes the
// connection (or `timeoutMs` passes).
std::string readUntilClosed(int port, int timeoutMs);

// A plain TCP socket connected from the local address `source` (any of 127.0.0.0/8, so that a
// test can play several hosts) to 127.0.0.1:port; -1 on failure.
int connectFrom(const char* source, int port);
// Reads and drops what arrives on `socket` until the server closes it; false when `timeoutMs`
// passes first. Between reads `whileOpen` runs, when given (say, to trickle bytes).
bool waitUntilClosedByServer(int socket, int timeoutMs, const std::function<void()>& whileOpen = {});

} // namespace uplinktest
