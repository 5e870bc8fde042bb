#pragma once

// The ZeroMQ client of the remote inference service. It connects a DEALER socket to the
// service's "tcp://host:port" endpoint (a REP or ROUTER socket on the service's side), sends one
// request at a time (InferenceMessages.h) and waits for the reply that carries the request's id,
// at most the caller's time-out; replies to earlier requests that arrive late are dropped.
//
// Security: with a pinned server public key the connection is CURVE-encrypted and authenticated
// (the service must hold that key's secret); the client's own key pair comes from the connection
// or is made when the client is made. Without a server key only a loopback host is accepted, in
// plaintext. No key is built in.
//
// Failures are answers, not exceptions: request() returns false with a message when the reply
// does not come in time, the handshake was refused, the service reports a failure, or the reply
// is malformed (wrong id, task, kind, or tensors that do not hold their shapes). Construction
// throws bv::exception when the connection is refused by its checks (InferenceEndpoint.h).
//
// One request at a time: request() holds the client's lock, so a client may be shared between
// threads, which then wait for each other.

#include "slam/records/InferenceRequest.h"

#include <memory>
#include <string>

namespace bv {
namespace inference {

class RemoteInferenceClient : public InferenceClient
{
public:
    // ioThreads: ZeroMQ I/O threads of the client's context (at least 1).
    explicit RemoteInferenceClient(const InferenceConnection& connection, int ioThreads = 1);
    ~RemoteInferenceClient() override;
    RemoteInferenceClient(const RemoteInferenceClient&) = delete;
    RemoteInferenceClient& operator=(const RemoteInferenceClient&) = delete;

    // Replies of the task are kept under cacheRoot/task/modelName (InferenceReplyCache.h); a task
    // or root that cannot hold a cache leaves the client without one (logged).
    void setUpReplyCache(const std::string& task, const std::string& modelName,
                         const std::string& cacheRoot) override;
    bool request(const std::string& task, const InferenceTensors& inputs,
                 const InferenceOptions& options, double timeoutSeconds,
                 InferenceTensors& outputs, std::string& error) override;

    // The client's CURVE public key (Z85; empty in plaintext), for a service that admits clients
    // by key.
    std::string publicKey() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Installs the process's inference client factory: RemoteInferenceClient with one I/O thread.
// The library's start-up calls it.
void installRemoteInferenceClient();

} // namespace inference
} // namespace bv
