#include "inference/RemoteInferenceClient.h"

#include "inference/InferenceEndpoint.h"
#include "inference/InferenceReplyCache.h"

#include "slam/records/InferenceRequest.h"

#include "base/Exception.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include <sodium.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kHeartbeat = "HUG";
constexpr const char* kBusyNotice = "SEND";
constexpr const char* kMonitorPrefix = "inproc://kv-inference-monitor-";
constexpr int kMonitoredEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                                 ZMQ_EVENT_DISCONNECTED;
// Size of a monitor event's first frame: the event (u16) and its value (u32).
constexpr size_t kMonitorEventBytes = 6;
// Frames of one message that are kept; a message of more is dropped whatever it holds.
constexpr size_t kKeptFrames = 3;
// A connection dropped this many times in a row while replies were awaited ends the request:
// the socket drops a connection whose message exceeds the reply limit, and a service that
// sends one such reply sends it again.
constexpr int kMaxDroppedReplies = 2;

// The process's one ZeroMQ context: made at the first connect, exactly once when first connects
// overlap, and terminated when the library unloads (context_t::close repeats the termination
// while it is interrupted, EINTR).
class SharedContext
{
public:
    zmq::context_t& get()
    {
        std::call_once(m_once, [this] { m_context = std::make_unique<zmq::context_t>(); });
        return *m_context;
    }
    ~SharedContext()
    {
        if (m_context)
            m_context->close();
    }

private:
    std::once_flag m_once;
    std::unique_ptr<zmq::context_t> m_context;
};

SharedContext g_context;
std::atomic<uint64_t> g_monitorCount{0};

// Sends a frame; a full queue (EAGAIN) lets it pass, other failures throw zmq::error_t.
void sendFrame(zmq::socket_t& socket, const void* data, size_t size, bool more)
{
    if (zmq_send(socket.handle(), data, size, more ? ZMQ_SNDMORE : 0) < 0 && zmq_errno() != EAGAIN)
        throw zmq::error_t();
}

// Receives the frames of one message, keeping the first kKeptFrames; count is the number of
// frames the message had. A receive that finds nothing (EAGAIN) ends the message.
void receiveMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& frames, size_t& count)
{
    frames.clear();
    count = 0;
    while (true) {
        zmq::message_t frame;
        if (!socket.recv(frame, zmq::recv_flags::dontwait))
            return;
        ++count;
        const bool more = frame.more();
        if (frames.size() < kKeptFrames)
            frames.push_back(std::move(frame));
        if (!more)
            return;
    }
}

bool frameIs(const zmq::message_t& frame, const char* text)
{
    const size_t size = std::strlen(text);
    return frame.size() == size && std::memcmp(frame.data(), text, size) == 0;
}

std::string secondsText(Clock::duration duration)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g",
                  std::chrono::duration_cast<std::chrono::duration<double>>(duration).count());
    return text;
}

// Why an exchange ended without a reply, for the retry loop of request().
struct HeartbeatFailure {};
struct ConnectionDropped {};
struct ReceiveFailure {};
struct DeadlinePassed {};

} // namespace

struct RemoteInferenceClient::Impl {
    const std::string heartbeat = kHeartbeat;
    const std::string busyNotice = kBusyNotice;
    const InferenceTiming timing;
    std::string endpoint;
    inference::CheckedConnection connection;
    // The secret key as ZeroMQ takes it; wiped when the client goes.
    char secretKey[41] = {};
    zmq::socket_t socket;
    zmq::socket_t monitor;
    int32_t compressionMode = 0;
    inference::InferenceReplyCache cache;
    std::string cacheSuffix;
    bool handshakeSucceeded = false;
    // When the request began; a deadline error says how long it waited.
    Clock::time_point started;

    explicit Impl(const InferenceTiming& t) : timing(t) {}
    ~Impl()
    {
        closeSocket();
        sodium_memzero(secretKey, sizeof(secretKey));
    }

    void connect()
    {
        zmq::context_t& context = g_context.get();
        closeSocket();
        zmq::socket_t fresh(context, zmq::socket_type::dealer);
        fresh.set(zmq::sockopt::linger, 0);
        fresh.set(zmq::sockopt::maxmsgsize, timing.maxReplyBytes);
        if (connection.tcp.host.find(':') != std::string::npos)
            fresh.set(zmq::sockopt::ipv6, 1);
        if (connection.encrypted) {
            fresh.set(zmq::sockopt::curve_serverkey, connection.serverPublicKey);
            fresh.set(zmq::sockopt::curve_publickey, connection.clientPublicKey);
            if (zmq_setsockopt(fresh.handle(), ZMQ_CURVE_SECRETKEY, secretKey, 40) != 0)
                throw zmq::error_t();
        }
        const std::string address = kMonitorPrefix + std::to_string(g_monitorCount.fetch_add(1));
        if (zmq_socket_monitor(fresh.handle(), address.c_str(), kMonitoredEvents) != 0)
            throw zmq::error_t();
        zmq::socket_t watcher(context, zmq::socket_type::pair);
        watcher.set(zmq::sockopt::linger, 0);
        watcher.connect(address);
        fresh.connect(endpoint);
        socket = std::move(fresh);
        monitor = std::move(watcher);
        handshakeSucceeded = false;
    }

    void closeSocket()
    {
        if (socket) {
            // The monitor stops first, so that no event is queued for a closed pair.
            zmq_socket_monitor(socket.handle(), nullptr, 0);
            socket.set(zmq::sockopt::linger, 0);
            socket.close();
        }
        monitor.close();
    }

    // What the monitor said since the last look: throws for a failed handshake, and, while a
    // reply is awaited, for a connection dropped after its handshake (the reply cannot come on
    // it any more). Before the request is sent, a drop only means ZeroMQ connects again.
    void readMonitorEvents(bool awaitingReply)
    {
        std::vector<zmq::message_t> frames;
        size_t count = 0;
        while (true) {
            receiveMessage(monitor, frames, count);
            if (frames.empty())
                return;
            if (frames[0].size() < kMonitorEventBytes)
                continue;
            const auto* raw = static_cast<const uint8_t*>(frames[0].data());
            const int event = raw[0] | (raw[1] << 8);
            if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                handshakeSucceeded = true;
            } else if (event == ZMQ_EVENT_DISCONNECTED) {
                if (handshakeSucceeded && awaitingReply)
                    throw ConnectionDropped();
                handshakeSucceeded = false;
            } else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
                throw std::runtime_error("no connection to \"" + endpoint +
                                         "\": the service refused the client's key");
            } else {
                throw std::runtime_error(
                    "no connection to \"" + endpoint + "\": " +
                    (connection.encrypted ? "the CURVE handshake failed: the service does not hold "
                                            "the pinned server key, or does not encrypt"
                                          : "the handshake failed: the service expects encryption"));
            }
        }
    }

    // One request message out, its reply frame back, heartbeats in between.
    zmq::message_t exchange(const zmq::message_t& payload, std::optional<Clock::time_point> deadline)
    {
        Clock::time_point heartbeatAt = Clock::now() + timing.heartbeatInterval;
        int32_t liveness = timing.livenessBudget;
        readMonitorEvents(false);
        sendFrame(socket, nullptr, 0, true);
        sendFrame(socket, payload.data(), payload.size(), false);
        std::vector<zmq::message_t> frames;
        while (true) {
            Clock::time_point wakeAt = heartbeatAt;
            if (deadline)
                wakeAt = std::min(wakeAt, *deadline);
            const auto wait = std::max(milliseconds(0), std::min(timing.heartbeatInterval,
                              std::chrono::ceil<milliseconds>(wakeAt - Clock::now())));
            zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                                       {monitor.handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, wait);
            if (items[1].revents & ZMQ_POLLIN)
                readMonitorEvents(true);
            if (items[0].revents & ZMQ_POLLIN) {
                size_t count = 0;
                receiveMessage(socket, frames, count);
                if (count == 0)
                    throw ReceiveFailure();
                if (count == 2 && frameIs(frames[0], heartbeat.c_str()))
                    liveness = timing.livenessBudget;
                else if (count == 2 && frameIs(frames[0], busyNotice.c_str()))
                    liveness = timing.busyFactor * timing.livenessBudget;
                else if (count == 2 && frames[0].size() == 0)
                    return std::move(frames[1]);
                // Anything else is dropped.
            }
            const Clock::time_point now = Clock::now();
            if (now >= heartbeatAt) {
                if (--liveness < 0)
                    throw HeartbeatFailure();
                heartbeatAt = now + timing.heartbeatInterval;
                sendFrame(socket, heartbeat.data(), heartbeat.size(), true);
                sendFrame(socket, nullptr, 0, false);
            }
            if (deadline && now >= *deadline)
                throw DeadlinePassed();
        }
    }

    [[noreturn]] void throwDeadline()
    {
        throw std::runtime_error("no reply from \"" + endpoint + "\" within " +
                                 secondsText(Clock::now() - started) + " s" +
                                 (handshakeSucceeded ? "" : " (no connection was made)"));
    }

    // The pause before the next attempt; false when the deadline comes first (the pause then
    // lasts until the deadline).
    bool pauseBeforeRetry(std::optional<Clock::time_point> deadline)
    {
        const Clock::time_point resumeAt = Clock::now() + timing.reconnectDelay;
        if (deadline && resumeAt >= *deadline) {
            std::this_thread::sleep_until(*deadline);
            return false;
        }
        std::this_thread::sleep_until(resumeAt);
        return true;
    }
};

RemoteInferenceClient::RemoteInferenceClient(const InferenceConnection& connection,
                                             int32_t compressionMode, const InferenceTiming& timing)
    : m_impl(std::make_unique<Impl>(timing))
{
    Impl& impl = *m_impl;
    if (timing.heartbeatInterval.count() <= 0 || timing.livenessBudget < 0 || timing.busyFactor < 1 ||
        timing.reconnectDelay.count() < 0 || timing.maxReplyBytes <= 0)
        throw bv::exception("remote inference: the timing of \"" + connection.endpoint +
                            "\" needs a positive heartbeat interval and reply limit, a budget of 0 or "
                            "more, a busy factor of 1 or more and a reconnect delay of 0 or more");
    std::string error;
    if (!inference::checkConnection(connection, impl.connection, error))
        throw bv::exception("remote inference: " + error);
    impl.endpoint = impl.connection.endpoint;
    if (impl.connection.tcp.hasTail)
        impl.cacheSuffix = "_" + impl.connection.tcp.tail;
    if (impl.connection.encrypted) {
        std::memcpy(impl.secretKey, impl.connection.clientSecretKey.data(),
                    std::min(sizeof(impl.secretKey) - 1, impl.connection.clientSecretKey.size()));
        sodium_memzero(&impl.connection.clientSecretKey[0], impl.connection.clientSecretKey.size());
        impl.connection.clientSecretKey.clear();
    }
    impl.compressionMode = compressionMode;
    impl.connect();
    if (inference::isLocalHostEndpoint(connection.endpoint))
        impl.compressionMode = 0;
}

RemoteInferenceClient::~RemoteInferenceClient() = default;

const std::string& RemoteInferenceClient::endpoint() const { return m_impl->endpoint; }
const std::string& RemoteInferenceClient::cacheSuffix() const { return m_impl->cacheSuffix; }
int32_t RemoteInferenceClient::compressionMode() const { return m_impl->compressionMode; }
const std::string& RemoteInferenceClient::cacheFolder() const { return m_impl->cache.folder(); }
std::string RemoteInferenceClient::publicKey() const { return m_impl->connection.clientPublicKey; }

void RemoteInferenceClient::setCacheFolder(const std::string& taskName, const std::string& modelName,
                                           const std::string& cacheRoot)
{
    if (taskName.empty() || modelName.empty() || cacheRoot.empty())
        return;
    std::string error;
    m_impl->cache.open(taskName, modelName, cacheRoot, m_impl->cacheSuffix, error);
}

void RemoteInferenceClient::forgetCachedReply(const kvjson::Json& metadata, const TensorMap& inputs)
{
    if (!m_impl->cache.usable())
        return;
    std::error_code error;
    std::filesystem::remove(m_impl->cache.filePath(hashInferenceRequest(metadata, inputs)), error);
}

uint64_t inferenceReplyBudget(const TensorMap& inputs, uint64_t maxReplyBytes)
{
    uint64_t requested = 0;
    for (const auto& entry : inputs) {
        const cv::Mat& tensor = entry.second;
        requested += uint64_t(tensor.total()) * uint64_t(tensor.elemSize());
    }
    const uint64_t limit = maxReplyBytes < kMaxDecodedPayloadBytes ? maxReplyBytes : kMaxDecodedPayloadBytes;
    if (requested > (limit - std::min(limit, kReplyAllowanceBytes)) / kReplyBytesPerRequestByte)
        return limit;
    return std::min(limit, kReplyAllowanceBytes + kReplyBytesPerRequestByte * requested);
}

kvjson::Json RemoteInferenceClient::request(const kvjson::Json& metadata, const TensorMap& inputs,
                                            TensorMap& outputs,
                                            std::optional<Clock::time_point> deadline)
{
    Impl& impl = *m_impl;
    impl.started = Clock::now();
    // What the decoded answer may hold, from what was asked (a cached answer included).
    const uint64_t budget = inferenceReplyBudget(inputs, uint64_t(impl.timing.maxReplyBytes));
    uint64_t key = 0;
    if (impl.cache.usable()) {
        key = hashInferenceRequest(metadata, inputs);
        std::vector<uint8_t> cached;
        if (impl.cache.read(key, cached, uint64_t(impl.timing.maxReplyBytes))) {
            try {
                return readInferencePayload(cached.data(), cached.size(), outputs, budget);
            } catch (const bv::exception&) {
                // A file that does not decode is a miss; the reply replaces it.
            }
        }
    }
    MemoryBlockBuffer encoded;
    writeInferencePayload(encoded, metadata, inputs, impl.compressionMode);
    if (encoded.failed())
        throw bv::exception("remote inference: the request cannot be encoded");

    zmq::message_t reply;
    int attempt = 0;
    int dropped = 0;
    bool answered = false;
    while (!answered) {
        if (impl.timing.maxAttempts > 0 && attempt >= impl.timing.maxAttempts)
            throw std::runtime_error("Too many connection attempts");
        ++attempt;
        const zmq::message_t payload(encoded.data(), size_t(encoded.position()));
        try {
            reply = impl.exchange(payload, deadline);
            answered = true;
            continue;
        } catch (const DeadlinePassed&) {
            // No reply id travels: a late answer must not meet the next request on this socket.
            impl.connect();
            impl.throwDeadline();
        } catch (const ConnectionDropped&) {
            if (++dropped >= kMaxDroppedReplies) {
                impl.connect();
                throw std::runtime_error(
                    "the connection to \"" + impl.endpoint + "\" was dropped " +
                    std::to_string(dropped) + " times while the reply was awaited; a reply of more than " +
                    std::to_string(impl.timing.maxReplyBytes) + " bytes is refused that way");
            }
        } catch (const HeartbeatFailure&) {
            dropped = 0;
        } catch (const ReceiveFailure&) {
            dropped = 0;
        } catch (const zmq::error_t&) {
            dropped = 0;
        } catch (...) {
            impl.connect();
            throw;
        }
        // A lost service, an empty receive or a ZeroMQ failure: the same payload again, after the
        // pause, on a fresh socket, so that failures repeating on every attempt do not spin and a
        // late answer to this attempt is never read as the next one's.
        const bool resume = impl.pauseBeforeRetry(deadline);
        impl.connect();
        if (!resume)
            impl.throwDeadline();
    }

    kvjson::Json replyMetadata = readInferencePayload(static_cast<const uint8_t*>(reply.data()),
                                                      reply.size(), outputs, budget);
    if (impl.cache.usable()) {
        std::string error;
        if (impl.compressionMode != 0) {
            impl.cache.write(key, static_cast<const uint8_t*>(reply.data()), reply.size(), error);
        } else {
            MemoryBlockBuffer stored;
            writeInferencePayload(stored, replyMetadata, outputs, 0);
            if (!stored.failed())
                impl.cache.write(key, stored.data(), size_t(stored.position()), error);
        }
    }
    return replyMetadata;
}

} // namespace bv
