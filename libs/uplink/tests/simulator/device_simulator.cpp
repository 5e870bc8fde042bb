/*
 * Plays the device end of a connection for tests. It connects to a local server, and one thread
 * reads incoming messages while another sends keep-alives; the test's own thread sends frames,
 * motion events and commands. What the reader records is guarded by mutex_ and announced through
 * changed_, which the wait functions sleep on. Outgoing traffic is serialised by a separate
 * writeMutex_, so a slow write does not hold up the getters. The free functions at the end work on
 * bare sockets, for tests that need to see when the server closes a connection.
 */
#include "device_simulator.h"

#include <uplink/fragments.h>
#include <uplink/image_codecs.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <random>

namespace uplinktest {

using namespace uplink;

namespace {
int64_t nowMs()
{
    using namespace std::chrono;
    // The steady clock is used because timeouts and keep-alive gaps must not jump when the system
    // time is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Builds a synthetic uncompressed frame. The seed drives the noise, the position of the holes, the
// timestamp and the blue channel, so equal arguments give an equal frame and successive seeds look
// like successive frames about 33 ms apart.
CameraFrame makeCameraFrame(int width, int height, bool withColor, int seed)
{
    std::mt19937 random{uint32_t(seed)};
    std::uniform_int_distribution<int> noise(-2, 2);
    CameraFrame frame;
    frame.depth.format = ImageFormat_Shifts;
    frame.depth.width = width;
    frame.depth.height = height;
    frame.depth.cameraInfo.timestamp = seed * 0.033;
    frame.depth.cameraInfo.calibration.fx = 285.f;
    std::vector<uint16_t> depth(size_t(width) * height);
    // Five columns out of 97 are zero, giving vertical holes that move with the seed. Elsewhere
    // the value is a slope with noise: x = 10, y = 30, seed 0 gives 700 + 10 + 2 = 712, plus or
    // minus 2. The clamp keeps large sizes or seeds within 0 to 2047.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            depth[size_t(y) * width + x] =
                ((x + seed) % 97 < 5) ? 0 : uint16_t(std::clamp(700 + y / 3 + x / 5 + seed + noise(random), 0, 2047));
    // The image buffer holds bytes, so the 16-bit values are copied as they lie in memory, two
    // bytes per pixel.
    frame.depth.setBuffer(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(depth.data()),
                                               reinterpret_cast<uint8_t*>(depth.data() + depth.size())));
    if (withColor) {
        frame.color.format = ImageFormat_RGB;
        frame.color.width = width;
        frame.color.height = height;
        frame.color.cameraInfo.timestamp = seed * 0.033;
        std::vector<uint8_t> rgb(size_t(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
                // Red grows from left to right and green from top to bottom. Integer division
                // keeps the result below 255: with width 640, x = 320 gives 127 and x = 639 gives
                // 254.
                p[0] = uint8_t(x * 255 / width);
                p[1] = uint8_t(y * 255 / height);
                // Wraps at 256, so seed 26 gives 260 - 256 = 4.
                p[2] = uint8_t(seed * 10);
            }
        frame.color.setBuffer(std::move(rgb));
    }
    return frame;
}

DeviceSimulator::DeviceSimulator(int port, DeviceOptions options) : port_(port), options_(options) {}

DeviceSimulator::~DeviceSimulator()
{
    // Both threads must be joined before the members go away; destroying a std::thread that is
    // still joinable ends the program.
    disconnect();
}

bool DeviceSimulator::connect()
{
    connection_.reset(SocketTCPConnection::connectTo("127.0.0.1", port_));
    if (!connection_)
        return false;
    connection_->setSilenceTimeout(0);
    // Set before the threads start, because both loops test the flag first and would otherwise
    // exit at once.
    running_ = true;
    closed_ = false;
    readThread_ = std::thread([this] { readLoop(); });
    keepAliveThread_ = std::thread([this] { keepAliveLoop(); });
    return true;
}

// Stops both threads and then drops the connection. The disconnect request comes before the joins
// because the read loop looks at running_ only between messages and may be waiting inside a read.
// The connection is released last, since both threads use it until they are joined. A second call
// finds nothing to join and no connection.
void DeviceSimulator::disconnect()
{
    running_ = false;
    if (connection_)
        connection_->requestDisconnect();
    if (readThread_.joinable())
        readThread_.join();
    if (keepAliveThread_.joinable())
        keepAliveThread_.join();
    connection_.reset();
}

// Runs on the read thread until a read fails, a fragment sequence is bad or running_ is cleared. A
// fragmented message is put back together first and then handled by the same switch as one that
// arrived whole.
void DeviceSimulator::readLoop()
{
    std::vector<uint8_t> reassembled;
    while (running_) {
        Message* message = reader_.readMessage(*connection_);
        if (!message)
            break;
        if (message->kind() == MessageKind_MessageFragment) {
            const FragmentReassembler::Result result =
                reassembler_.add(static_cast<MessageFragment&>(*message), reassembled);
            if (result == FragmentReassembler::Failed)
                break;
            if (result == FragmentReassembler::Incomplete)
                continue;
            RawBufferInputStream stream(reassembled.data(), reassembled.size());
            // The reassembled bytes form a complete message with its own header, so the same
            // reader parses them from memory. From here on `message` is the inner message and no
            // longer the fragment.
            message = reader_.readMessage(stream);
            if (!message)
                break;
        }
        switch (message->kind()) {
        case MessageKind_Image: {
            const Image& image = static_cast<Image&>(*message);
            ReceivedPreview preview;
            preview.format = image.format.value;
            preview.width = int(image.width);
            preview.height = int(image.height);
            preview.sessionId = image.sessionId;
            // Raw RGB is copied only if its length matches the size, for example 12 bytes for 2 x
            // 2. Otherwise rgb stays empty, but the preview is still recorded, so a test can see
            // that it arrived.
            if (image.format.value == ImageFormat_JPEG)
                decodeJpeg(image.data, image.dataSize, preview.width, preview.height, preview.rgb);
            else if (image.format.value == ImageFormat_RGB && image.dataSize == size_t(image.width * image.height * 3))
                preview.rgb.assign(image.data, image.data + image.dataSize);
            // Taken after decoding, so that threads calling the getters do not wait for it.
            std::lock_guard<std::mutex> lock(mutex_);
            previews_.push_back(std::move(preview));
            changed_.notify_all();
            break;
        }
        case MessageKind_SessionSetup: {
            {
                // The inner scope releases mutex_ before the reply is written, because a blocked
                // write would otherwise stall every getter.
                std::lock_guard<std::mutex> lock(mutex_);
                lastSetup_ = static_cast<SessionSetup&>(*message);
                lastSetupSessionId_ = message->sessionId;
            }
            SessionSetupReply reply;
            // The id offered to the server travels in the body, while the reply itself is sent
            // under session 0.
            reply.remoteSessionId = options_.sessionId;
            reply.status.value = options_.replyStatus;
            reply.sessionId = 0;
            write(reply);
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted after the setup is stored and the reply has been written, so a test woken by
            // waitForSetups can read lastSetup and knows that the reply has already been
            // attempted.
            ++setups_;
            changed_.notify_all();
            break;
        }
        case MessageKind_KeepAlive:
            ++keepAlives_;
            break;
        case MessageKind_CustomCommand: {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(static_cast<CustomCommand&>(*message).command);
            changed_.notify_all();
            break;
        }
        default:
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Reached however the loop ends, so waitForClose also returns true after a local disconnect or
    // a malformed message, not just when the server closes.
    closed_ = true;
    changed_.notify_all();
}

void DeviceSimulator::keepAliveLoop()
{
    while (running_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Any write refreshes lastSendMs_, so keep-alives go out only after more than a second
        // without other traffic. The 50 ms sleep sets the precision and also bounds how long
        // disconnect waits for this thread.
        if (options_.keepAlive && !silent_ && nowMs() - lastSendMs_ > 1000) {
            KeepAlive keepAlive;
            keepAlive.sessionId = 0;
            write(keepAlive);
        }
    }
}

// The common way out for the reply, the keep-alives and the test's messages, which come from
// different threads. The lock keeps one message from being written into the middle of another. The
// send time is taken before writing, so a failed attempt counts as traffic too.
bool DeviceSimulator::write(Message& message)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!connection_)
        return false;
    lastSendMs_ = nowMs();
    return writer_.writeMessage(message, *connection_);
}

// The count is a running total and connecting does not reset it: to wait for a second setup, pass
// 2. Returns false if the total is not reached in time.
bool DeviceSimulator::waitForSetups(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return setups_ >= count; });
}

int DeviceSimulator::setupCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return setups_;
}

SessionSetup DeviceSimulator::lastSetup() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned by value, so the caller's copy stays unchanged when the read thread stores a later
    // setup.
    return lastSetup_;
}

int32_t DeviceSimulator::lastSetupSessionId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSetupSessionId_;
}

bool DeviceSimulator::waitForClose(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return bool(closed_); });
}

std::vector<std::string> DeviceSimulator::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<ReceivedPreview> DeviceSimulator::previews() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return previews_;
}

// Compresses the images that have pixels, depth and colour each with its own codec, and sends the
// frame whole or in fragments. An image without pixels stays empty in the sent frame. A sessionId
// of -1 stands for the simulator's own id; other values let a test send under a foreign session.
bool DeviceSimulator::sendCameraFrame(const CameraFrame& raw, bool fragmented, int32_t sessionId)
{
    ImageCodecs codecs;
    CameraFrame frame;
    frame.sessionId = sessionId == -1 ? this->sessionId() : sessionId;
    if (raw.depth.hasPixels() && !codecs.compress(raw.depth, frame.depth, ImageCodecId_Depth))
        return false;
    if (raw.color.hasPixels() && !codecs.compress(raw.color, frame.color, ImageCodecId_JPEG))
        return false;
    if (!fragmented)
        return write(frame);
    MessageFragmenter fragmenter;
    MessageSerializer serializer;
    fragmenter.start(frame, serializer);
    // The write lock is taken anew for each fragment, so a keep-alive or a reply may go out
    // between two of them.
    while (fragmenter.busy()) {
        MessageFragment fragment;
        fragmenter.next(fragment);
        if (!write(fragment))
            return false;
    }
    return true;
}

bool DeviceSimulator::sendDeviceMotion(double timestamp, int32_t sessionId)
{
    DeviceMotionEvent event;
    event.timestamp = timestamp;
    event.value.gravity.y = -1.0;
    // The accuracy has to be set because its default of -1 cannot be written and the send would
    // fail.
    event.value.magneticField.accuracy = MagneticFieldAccuracy_Enum(1);
    event.sessionId = sessionId == -1 ? this->sessionId() : sessionId;
    return write(event);
}

bool DeviceSimulator::sendCommand(const std::string& command, int32_t sessionId)
{
    CustomCommand message(command);
    message.sessionId = sessionId == -1 ? this->sessionId() : sessionId;
    return write(message);
}

bool DeviceSimulator::sendVersion(uint8_t major, uint8_t minor)
{
    VersionInfo version(major, minor);
    version.sessionId = 0;
    return write(version);
}

// Sends the message with whatever session id the caller has set; nothing is filled in here.
bool DeviceSimulator::sendMessage(Message& message)
{
    return write(message);
}

// Bypasses the message writer, so the bytes need not form a valid message. It still takes the
// write lock and counts as traffic for the keep-alive timer.
bool DeviceSimulator::sendRaw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    lastSendMs_ = nowMs();
    return connection_ && connection_->write(bytes.data(), bytes.size());
}

bool DeviceSimulator::streamFrames(int count, double fps, const CameraFrame& raw)
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // Each deadline is computed from the start and not from the previous frame, so delays do
        // not add up: at 30 fps frame 3 is due 0.1 s after the start. A late frame goes out at
        // once. fps must be greater than zero.
        std::this_thread::sleep_until(start + duration_cast<steady_clock::duration>(duration<double>(i / fps)));
        if (!sendDeviceMotion(i / fps) || !sendCameraFrame(raw))
            return false;
    }
    return true;
}

// Opens a TCP connection to the local server from a chosen source address. Returns a descriptor
// the caller must close, or -1 on failure.
int connectFrom(const char* source, int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(uint16_t(port));
    // Binding has to come before connecting to fix the source address. The local port is left at
    // 0, so the system picks a free one. The chain stops at the first failing step, and the socket
    // is closed for all of them.
    if (inet_pton(AF_INET, source, &local.sin_addr) != 1 || inet_pton(AF_INET, "127.0.0.1", &target.sin_addr) != 1
        || ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0
        || ::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

namespace {
// Reads until the peer closes `s`, appending to `received` when given.
bool readUntilPeerCloses(int s, int timeoutMs, std::string* received, const std::function<void()>& whileOpen)
{
    const int64_t end = nowMs() + timeoutMs;
    char buffer[256];
    while (nowMs() < end) {
        if (whileOpen)
            whileOpen();
        pollfd p{s, POLLIN, 0};
        // Waits in slices of 50 ms, so whileOpen runs regularly and the deadline is noticed even
        // if the peer stays silent. A poll error is treated like a timeout and tried again.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(s, buffer, sizeof(buffer), 0);
        // Zero means the peer closed in an orderly way; a negative result, such as a reset
        // connection, counts as closed too.
        if (n <= 0)
            return true;
        if (received)
            received->append(buffer, size_t(n));
    }
    return false;
}
} // namespace

// Returns false for an invalid descriptor as well as on timeout. The socket is not closed here and
// stays with the caller.
bool waitUntilClosedByServer(int socket, int timeoutMs, const std::function<void()>& whileOpen)
{
    return socket >= 0 && readUntilPeerCloses(socket, timeoutMs, nullptr, whileOpen);
}

// Returns whatever arrived, even if the timeout ended the wait. An empty string can therefore mean
// a failed connection, a silent server or a close without data.
std::string readUntilClosed(int port, int timeoutMs)
{
    std::string received;
    const int s = connectFrom("127.0.0.1", port);
    if (s >= 0) {
        readUntilPeerCloses(s, timeoutMs, &received, {});
        ::close(s);
    }
    return received;
}

} // namespace uplinktest
