#pragma once

// A scripted inference service on the loopback interface: a ROUTER socket bound to a free port
// of 127.0.0.1, in plaintext or with a CURVE key pair of its own, served by a thread. It speaks
// the service's side of the protocol: each request [empty, payload] is decoded and handed to the
// script, which returns the messages to send back (frames after the client's identity, so that
// a test can send anything; none: stay silent). Heartbeats ["HUG", ""] from the client are
// counted per connection and may be answered by the script too.

#include "inference/InferencePayload.h"

#include "base/serialization/MemoryBlockBuffer.h"

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inferencetest {

using Frames = std::vector<std::vector<uint8_t>>;

// What the service saw of one request: its connection (in the order connections first spoke),
// its payload and what the payload decodes to.
struct SeenRequest {
    int connection = 0;
    std::vector<uint8_t> payload;
    kvjson::Json metadata;
    bv::TensorMap tensors;
};

// What the service has seen when a message comes: the request (null for a heartbeat) and the
// heartbeats of the message's connection so far, this one included.
struct Event {
    const SeenRequest* request = nullptr;
    int connection = 0;
    int heartbeats = 0;
    // Requests seen before this message.
    size_t requestsBefore = 0;
};

using Script = std::function<std::vector<Frames>(const Event& event)>;

struct CurveKeys {
    std::string publicKey;
    std::string secretKey;
};

inline CurveKeys makeCurveKeys()
{
    char publicKey[41] = {};
    char secretKey[41] = {};
    if (zmq_curve_keypair(publicKey, secretKey) != 0)
        throw std::runtime_error("no CURVE key pair");
    return {publicKey, secretKey};
}

inline std::vector<uint8_t> payloadOf(const kvjson::Json& metadata, const bv::TensorMap& tensors,
                                      int32_t compressionMode = 0)
{
    bv::MemoryBlockBuffer buffer;
    bv::writeInferencePayload(buffer, metadata, tensors, compressionMode);
    return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.position());
}

// The reply message [empty, payload].
inline Frames replyFrames(const kvjson::Json& metadata, const bv::TensorMap& tensors,
                          int32_t compressionMode = 0)
{
    return {{}, payloadOf(metadata, tensors, compressionMode)};
}

inline Frames textFrames(const std::vector<std::string>& texts)
{
    Frames frames;
    for (const std::string& text : texts)
        frames.emplace_back(text.begin(), text.end());
    return frames;
}

class ScriptedInferenceService
{
public:
    // curveSecretKey: serve with CURVE under this secret key (empty: plaintext). keepRequests
    // false: requests() lists each request without its payload and tensors (long runs of large
    // requests); the script still sees them whole.
    explicit ScriptedInferenceService(Script script, const std::string& curveSecretKey = "",
                                      bool keepRequests = true)
        : m_script(std::move(script)), m_keepRequests(keepRequests)
    {
        m_socket = zmq::socket_t(m_context, zmq::socket_type::router);
        m_socket.set(zmq::sockopt::linger, 0);
        if (!curveSecretKey.empty()) {
            m_socket.set(zmq::sockopt::curve_server, 1);
            m_socket.set(zmq::sockopt::curve_secretkey, curveSecretKey);
        }
        m_socket.bind("tcp://127.0.0.1:*");
        m_endpoint = m_socket.get(zmq::sockopt::last_endpoint);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedInferenceService()
    {
        m_stop = true;
        m_thread.join();
    }

    const std::string& endpoint() const { return m_endpoint; }
    // The requests seen so far (a copy).
    std::vector<SeenRequest> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    size_t requestCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
    }
    // Heartbeats of each connection so far, in the order connections first spoke.
    std::vector<int> heartbeats()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heartbeats;
    }

private:
    void serve()
    {
        while (!m_stop) {
            zmq::pollitem_t item = {m_socket.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds(20));
            if (!(item.revents & ZMQ_POLLIN))
                continue;
            std::vector<zmq::message_t> parts;
            (void)zmq::recv_multipart(m_socket, std::back_inserter(parts));
            const std::string identity(static_cast<const char*>(parts[0].data()), parts[0].size());
            const auto known = m_connections.emplace(identity, int(m_connections.size()));
            Event event;
            event.connection = known.first->second;
            SeenRequest seen;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (known.second)
                    m_heartbeats.push_back(0);
                event.requestsBefore = m_requests.size();
                if (parts.size() == 3 && parts[1].size() == 3 &&
                    std::memcmp(parts[1].data(), "HUG", 3) == 0) {
                    event.heartbeats = ++m_heartbeats[size_t(event.connection)];
                } else if (parts.size() == 3 && parts[1].size() == 0) {
                    seen.connection = event.connection;
                    const auto* bytes = static_cast<const uint8_t*>(parts[2].data());
                    seen.payload.assign(bytes, bytes + parts[2].size());
                    try {
                        seen.metadata = bv::readInferencePayload(bytes, parts[2].size(), seen.tensors);
                    } catch (const std::exception&) {
                    }
                    if (m_keepRequests) {
                        m_requests.push_back(seen);
                    } else {
                        SeenRequest brief;
                        brief.connection = seen.connection;
                        brief.metadata = seen.metadata;
                        m_requests.push_back(std::move(brief));
                    }
                    event.request = &seen;
                    event.heartbeats = m_heartbeats[size_t(event.connection)];
                } else {
                    continue;
                }
            }
            for (const Frames& message : m_script(event)) {
                m_socket.send(zmq::buffer(parts[0].data(), parts[0].size()), zmq::send_flags::sndmore);
                for (size_t i = 0; i < message.size(); ++i)
                    m_socket.send(zmq::buffer(message[i]),
                                  i + 1 < message.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
            }
        }
    }

    Script m_script;
    bool m_keepRequests = true;
    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
    std::string m_endpoint;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::map<std::string, int> m_connections;
    std::mutex m_mutex;
    std::vector<SeenRequest> m_requests;
    std::vector<int> m_heartbeats;
};

} // namespace inferencetest
