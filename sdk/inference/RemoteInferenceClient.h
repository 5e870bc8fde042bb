#pragma once

// The client of the remote inference service. A request is a JSON metadata object and named
// tensors; the reply has the same shape (InferencePayload.h). The client connects one ZeroMQ
// DEALER socket to the service's "tcp://host:port" endpoint and sends each request as the
// two-frame message [empty, payload]; the reply comes back the same way. While the service works
// both sides send heartbeats ["HUG", ""]; a busy notice ["SEND", ""] grants the service a longer
// silence. A service silent for longer than its budget is taken as lost: after a pause the client
// sends the same payload again on a fresh socket, as often as its attempt limit allows.
//
// The endpoint may end in a tail, "tcp://host:port/tail": it is not sent anywhere, and only names
// the reply-cache folder (suffix "_tail"). An endpoint on the local host ("tcp://localhost" or
// "tcp://127.0.0.1" and more) carries its tensors raw; others carry large ones as PNG when the
// compression mode asks for it.
//
// Security: with a pinned server public key the connection is CURVE-encrypted and authenticated;
// the client's own key pair comes from the connection or is made when the client is made.
// Without a server key only a loopback host is reached, in plaintext. Secret keys never reach a
// log line, an error text or a cache file, and are wiped when the client goes.
//
// All clients of the process share one ZeroMQ context, made at the first connect and ended when
// the library unloads. A client is used by one thread at a time; clients on different threads
// run independently.

#include "inference/InferencePayload.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bv {

struct InferenceConnection;

// The client's timing, fixed at construction.
struct InferenceTiming {
    // Heartbeat period, also the longest poll.
    std::chrono::milliseconds heartbeatInterval{3000};
    // Heartbeat intervals without a word from the service before it is taken as lost.
    int32_t livenessBudget = 5;
    // A busy notice grants this many times the budget.
    int32_t busyFactor = 30;
    // Pause before a request is sent again on a fresh socket.
    std::chrono::milliseconds reconnectDelay{3000};
    // Attempts of one request; 0 or less: no limit.
    int32_t maxAttempts = -1;
    // Largest reply payload taken: the socket drops a connection that brings a longer message.
    // What the reply's tensors may decode to is bounded further by the request (below).
    int64_t maxReplyBytes = int64_t(1) << 30;
};

// The decoded tensor bytes an answer to `inputs` may hold: kReplyAllowanceBytes plus
// kReplyBytesPerRequestByte for every byte of the request's tensors, within maxReplyBytes and
// kMaxDecodedPayloadBytes. The services answer with masks and depth maps of the images they are
// sent; a reply that claims far more than that (a huge image for a 4 x 4 request) is refused
// before it is decoded.
constexpr uint64_t kReplyAllowanceBytes = uint64_t(16) << 20;
constexpr uint64_t kReplyBytesPerRequestByte = 16;
uint64_t inferenceReplyBudget(const TensorMap& inputs, uint64_t maxReplyBytes);

class RemoteInferenceClient
{
public:
    // Checks the connection (InferenceEndpoint.h) and connects. Throws bv::exception when the
    // checks refuse it or the timing is out of range, zmq::error_t when the context, the socket
    // or the connect fails.
    RemoteInferenceClient(const InferenceConnection& connection, int32_t compressionMode,
                          const InferenceTiming& timing = InferenceTiming());
    ~RemoteInferenceClient();
    RemoteInferenceClient(const RemoteInferenceClient&) = delete;
    RemoteInferenceClient& operator=(const RemoteInferenceClient&) = delete;

    // Turns the reply cache on (InferenceReplyCache.h); nothing when an argument is empty, no
    // cache (one log line) when its folder is not safe. Throws std::filesystem::filesystem_error
    // when the folder cannot be created.
    void setCacheFolder(const std::string& taskName, const std::string& modelName,
                        const std::string& cacheRoot);

    // Sends a request and waits for its reply: returns the reply's metadata and replaces the
    // content of outputs with its tensors. A reply in the cache is taken from there. deadline
    // bounds the whole wait. Throws std::runtime_error ("Too many connection attempts", a
    // deadline passed, a refused handshake, replies dropped for their size), bv::exception for a
    // damaged reply or an input that cannot be sent, zmq::error_t when a reconnect fails.
    kvjson::Json request(const kvjson::Json& metadata, const TensorMap& inputs, TensorMap& outputs,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Drops the cached reply of a request (its file), when there is one: for a reply that
    // decoded but that the caller refuses, so that the request goes to the service again.
    void forgetCachedReply(const kvjson::Json& metadata, const TensorMap& inputs);

    // The endpoint connected to (without its tail), the cache suffix, the compression mode in
    // force, the cache folder (empty: no cache) and the client's CURVE public key (Z85; empty in
    // plaintext).
    const std::string& endpoint() const;
    const std::string& cacheSuffix() const;
    int32_t compressionMode() const;
    const std::string& cacheFolder() const;
    std::string publicKey() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

namespace inference {

// Installs the process's inference client factory: the SLAM's client interface over a
// RemoteInferenceClient with compression mode 1. The library's start-up calls it.
void installRemoteInferenceClient();

} // namespace inference
} // namespace bv
