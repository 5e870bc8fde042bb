#pragma once

// A scripted inference service on the loopback interface: a REP or ROUTER socket bound to a free
// port of 127.0.0.1, in plaintext or with a CURVE key pair of its own, served by a thread. Each
// request is decoded with the client's own codec and handed to the script, which returns the
// messages to send back (raw frames, so that a test can send anything; none: stay silent).

#include "inference/InferenceMessages.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inferencetest {

using Frames = std::vector<std::vector<uint8_t>>;
using Script = std::function<std::vector<Frames>(const bv::inference::InferenceMessage& request)>;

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

// The well-made reply to a request.
inline Frames replyTo(const bv::inference::InferenceMessage& request, bv::InferenceTensors tensors)
{
    bv::inference::InferenceMessage reply;
    reply.kind = bv::inference::MessageKind::Reply;
    reply.id = request.id;
    reply.task = request.task;
    reply.tensors = std::move(tensors);
    return bv::inference::encodeMessage(reply);
}

class ScriptedInferenceService
{
public:
    // router: a ROUTER socket (any number of messages per request), else REP (one).
    // curveSecretKey: serve with CURVE under this secret key (empty: plaintext).
    ScriptedInferenceService(Script script, bool router = false, const std::string& curveSecretKey = "")
        : m_script(std::move(script)), m_router(router)
    {
        m_socket = zmq::socket_t(m_context, router ? zmq::socket_type::router : zmq::socket_type::rep);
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
    // The requests decoded so far (a copy).
    std::vector<bv::inference::InferenceMessage> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    size_t requestCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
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
            do {
                parts.emplace_back();
                (void)m_socket.recv(parts.back());
            } while (parts.back().more());
            // ROUTER: identity and empty delimiter first; REP strips its envelope itself.
            std::vector<zmq::message_t> envelope;
            if (m_router) {
                envelope.push_back(std::move(parts[0]));
                envelope.push_back(std::move(parts[1]));
                parts.erase(parts.begin(), parts.begin() + 2);
            }
            std::vector<bv::inference::FrameView> views;
            for (const zmq::message_t& part : parts)
                views.push_back({static_cast<const uint8_t*>(part.data()), part.size()});
            bv::inference::InferenceMessage request;
            std::string error;
            if (!bv::inference::decodeMessage(views, request, error))
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
            }
            for (const Frames& message : m_script(request)) {
                if (m_router) {
                    m_socket.send(zmq::buffer(envelope[0].data(), envelope[0].size()), zmq::send_flags::sndmore);
                    m_socket.send(zmq::message_t(), zmq::send_flags::sndmore);
                }
                for (size_t i = 0; i < message.size(); ++i)
                    m_socket.send(zmq::buffer(message[i]),
                                  i + 1 < message.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
            }
        }
    }

    Script m_script;
    bool m_router;
    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
    std::string m_endpoint;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<bv::inference::InferenceMessage> m_requests;
};

} // namespace inferencetest
