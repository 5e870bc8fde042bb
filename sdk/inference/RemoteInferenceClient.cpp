#include "inference/RemoteInferenceClient.h"

#include "inference/InferenceEndpoint.h"
#include "inference/InferenceMessages.h"
#include "inference/InferenceReplyCache.h"

#include "base/Exception.h"
#include "base/Log.h"

#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>

namespace bv {
namespace inference {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMonitorAddress = "inproc://kv-inference-monitor";
constexpr int kMonitoredEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
// Parts of a reply past which it is refused unread: the empty delimiter, the header and the
// tensors.
constexpr size_t kMaxReplyParts = kMaxTensors + 2;
// Size of a monitor event's first part: the event (u16) and its value (u32).
constexpr size_t kMonitorEventBytes = 6;

void setKey(zmq::socket_t& socket, int option, const std::string& key)
{
    if (zmq_setsockopt(socket.handle(), option, key.c_str(), key.size()) != 0)
        throw zmq::error_t();
}

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// Receives the parts of one message; false when it has more than kMaxReplyParts (the rest are
// read and dropped).
bool receiveParts(zmq::socket_t& socket, std::vector<zmq::message_t>& parts)
{
    parts.clear();
    bool fits = true;
    while (true) {
        zmq::message_t part;
        if (!socket.recv(part, zmq::recv_flags::dontwait))
            break;
        const bool more = part.more();
        if (parts.size() < kMaxReplyParts)
            parts.push_back(std::move(part));
        else
            fits = false;
        if (!more)
            break;
    }
    return fits;
}

} // namespace

struct RemoteInferenceClient::Impl {
    CheckedConnection connection;
    zmq::context_t context;
    zmq::socket_t socket;
    zmq::socket_t monitor;
    std::mutex mutex;
    uint64_t nextId = 0;
    InferenceReplyCache cache;
    // What the monitor last said about the handshake.
    std::string handshakeFailure;
    bool handshakeSucceeded = false;

    explicit Impl(int ioThreads) : context(std::max(1, ioThreads)) {}

    void readMonitorEvents()
    {
        std::vector<zmq::message_t> parts;
        while (receiveParts(monitor, parts) && !parts.empty()) {
            if (parts[0].size() < kMonitorEventBytes)
                continue;
            const auto* raw = static_cast<const uint8_t*>(parts[0].data());
            const int event = raw[0] | (raw[1] << 8);
            if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                handshakeSucceeded = true;
                handshakeFailure.clear();
            } else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
                handshakeFailure = "the service refused the client's key";
            } else {
                handshakeFailure = connection.encrypted
                                       ? "the CURVE handshake failed: the service does not hold "
                                         "the pinned server key, or does not encrypt"
                                       : "the handshake failed: the service expects encryption";
            }
        }
    }

    bool send(const InferenceMessage& request, std::string& error)
    {
        std::vector<std::vector<uint8_t>> frames;
        try {
            frames = encodeMessage(request);
        } catch (const std::invalid_argument& refused) {
            error = std::string("the request cannot be sent: ") + refused.what();
            return false;
        }
        if (!socket.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            error = "the request to \"" + connection.endpoint + "\" cannot be queued";
            return false;
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            const zmq::send_flags flags = i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                                : zmq::send_flags::none;
            socket.send(zmq::buffer(frames[i]), flags);
        }
        return true;
    }

    // Waits for the reply to request until the deadline. 1: reply in out; 0: keep waiting (a
    // late reply to an earlier request); -1: refused, error set.
    int takeReply(const InferenceMessage& request, InferenceMessage& out, std::string& error)
    {
        std::vector<zmq::message_t> parts;
        const std::string from = " from \"" + connection.endpoint + "\"";
        if (!receiveParts(socket, parts)) {
            error = "a malformed reply" + from + ": more than " + std::to_string(kMaxReplyParts) +
                    " parts";
            return -1;
        }
        if (parts.empty())
            return 0;
        if (parts[0].size() != 0) {
            error = "a malformed reply" + from + ": no envelope delimiter";
            return -1;
        }
        std::vector<FrameView> frames;
        for (size_t i = 1; i < parts.size(); ++i)
            frames.push_back({static_cast<const uint8_t*>(parts[i].data()), parts[i].size()});
        std::string why;
        if (!decodeMessage(frames, out, why)) {
            error = "a malformed reply" + from + ": " + why;
            return -1;
        }
        if (out.id != request.id)
            return 0;
        if (out.kind == MessageKind::Failure) {
            const auto reason = out.fields.find(kFailureField);
            error = "the inference service" + from + " refused the \"" + request.task +
                    "\" request: " + (reason == out.fields.end() ? "no reason given" : reason->second);
            return -1;
        }
        if (out.kind != MessageKind::Reply || out.task != request.task) {
            error = "a malformed reply" + from + ": not the reply to the \"" + request.task +
                    "\" request";
            return -1;
        }
        return 1;
    }
};

RemoteInferenceClient::RemoteInferenceClient(const InferenceConnection& connection, int ioThreads)
    : m_impl(std::make_unique<Impl>(ioThreads))
{
    std::string error;
    if (!checkConnection(connection, m_impl->connection, error))
        throw bv::exception("remote inference: " + error);
    const CheckedConnection& checked = m_impl->connection;
    try {
        m_impl->socket = zmq::socket_t(m_impl->context, zmq::socket_type::dealer);
        m_impl->socket.set(zmq::sockopt::linger, 0);
        m_impl->socket.set(zmq::sockopt::maxmsgsize, kMaxTensorBytes);
        if (checked.tcp.host.find(':') != std::string::npos)
            m_impl->socket.set(zmq::sockopt::ipv6, 1);
        if (checked.encrypted) {
            setKey(m_impl->socket, ZMQ_CURVE_SERVERKEY, checked.serverPublicKey);
            setKey(m_impl->socket, ZMQ_CURVE_PUBLICKEY, checked.clientPublicKey);
            setKey(m_impl->socket, ZMQ_CURVE_SECRETKEY, checked.clientSecretKey);
        }
        if (zmq_socket_monitor(m_impl->socket.handle(), kMonitorAddress, kMonitoredEvents) != 0)
            throw zmq::error_t();
        m_impl->monitor = zmq::socket_t(m_impl->context, zmq::socket_type::pair);
        m_impl->monitor.set(zmq::sockopt::linger, 0);
        m_impl->monitor.connect(kMonitorAddress);
        m_impl->socket.connect(checked.endpoint);
    } catch (const zmq::error_t& failure) {
        throw bv::exception("remote inference: the connection to \"" + checked.endpoint +
                            "\" cannot be set up: " + failure.what());
    }
    std::random_device seed;
    m_impl->nextId = (uint64_t(seed()) << 32) ^ seed();
}

RemoteInferenceClient::~RemoteInferenceClient()
{
    // The monitor stops before the sockets close, so that no event is queued for a closed pair.
    zmq_socket_monitor(m_impl->socket.handle(), nullptr, 0);
}

std::string RemoteInferenceClient::publicKey() const
{
    return m_impl->connection.clientPublicKey;
}

void RemoteInferenceClient::setUpReplyCache(const std::string& task, const std::string& modelName,
                                            const std::string& cacheRoot)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::string error;
    m_impl->cache = InferenceReplyCache(task, modelName, cacheRoot, error);
    if (!m_impl->cache.usable())
        BV_LOG_WARNING("remote inference: %s", error.c_str());
}

bool RemoteInferenceClient::request(const std::string& task, const InferenceTensors& inputs,
                                    const InferenceOptions& options, double timeoutSeconds,
                                    InferenceTensors& outputs, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Impl& impl = *m_impl;
    outputs.clear();
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0.0) {
        error = "the inference time-out must be a positive number of seconds";
        return false;
    }
    InferenceMessage request;
    request.kind = MessageKind::Request;
    request.id = impl.nextId++;
    request.task = task;
    request.fields = options;
    request.tensors = inputs;
    InferenceMessage reply;
    if (impl.cache.lookup(request, reply)) {
        outputs = std::move(reply.tensors);
        return true;
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::min(timeoutSeconds, double(INT_MAX) / 1000.0)));
    bool answered = false;
    try {
        impl.readMonitorEvents();
        if (!impl.send(request, error))
            return false;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            zmq::pollitem_t items[] = {{impl.socket.handle(), 0, ZMQ_POLLIN, 0},
                                       {impl.monitor.handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, left);
            if (items[1].revents & ZMQ_POLLIN) {
                impl.readMonitorEvents();
                if (!impl.handshakeFailure.empty()) {
                    error = "no connection to \"" + impl.connection.endpoint +
                            "\": " + impl.handshakeFailure;
                    return false;
                }
            }
            if (!(items[0].revents & ZMQ_POLLIN))
                continue;
            const int taken = impl.takeReply(request, reply, error);
            if (taken < 0)
                return false;
            if (taken > 0) {
                answered = true;
                break;
            }
        }
    } catch (const zmq::error_t& failure) {
        error = "the request to \"" + impl.connection.endpoint + "\" failed: " + failure.what();
        return false;
    }
    if (!answered) {
        error = "no reply from \"" + impl.connection.endpoint + "\" within " +
                secondsText(timeoutSeconds) + " s" +
                (impl.handshakeSucceeded ? "" : " (no connection was made)");
        return false;
    }
    std::string cacheError;
    if (impl.cache.usable() && !impl.cache.store(request, reply, cacheError))
        BV_LOG_WARNING("remote inference: %s", cacheError.c_str());
    outputs = std::move(reply.tensors);
    return true;
}

void installRemoteInferenceClient()
{
    setInferenceClientFactory([](const InferenceConnection& connection) {
        return std::make_unique<RemoteInferenceClient>(connection, 1);
    });
}

} // namespace inference
} // namespace bv
