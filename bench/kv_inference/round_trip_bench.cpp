// One 640 × 480 × 3 request and its same-sized reply through the remote inference client on
// loopback, CURVE and plaintext, raw and PNG, beside a bare cppzmq DEALER/ROUTER round trip of
// the same bytes, in one run. The echoing service is a ROUTER socket on a thread of its own.
// PNG needs an endpoint that is not taken as the local host: "tcp://127.0.0.1" is, so the PNG
// cases reach the same service as "tcp://127.0.0.2" (also loopback on Linux).

#include "inference/RemoteInferenceClient.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "slam/records/InferenceRequest.h"

#include "bench_image.h"

#include <benchmark/benchmark.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>

namespace {

// Echoes every [empty, payload] message; heartbeats are dropped.
class EchoService
{
public:
    EchoService(const std::string& address, const std::string& secretKey)
    {
        m_socket = zmq::socket_t(m_context, zmq::socket_type::router);
        m_socket.set(zmq::sockopt::linger, 0);
        if (!secretKey.empty()) {
            m_socket.set(zmq::sockopt::curve_server, 1);
            m_socket.set(zmq::sockopt::curve_secretkey, secretKey);
        }
        m_socket.bind(address + ":*");
        const std::string bound = m_socket.get(zmq::sockopt::last_endpoint);
        m_port = bound.substr(bound.rfind(':') + 1);
        m_thread = std::thread([this] { serve(); });
    }
    ~EchoService()
    {
        m_stop = true;
        m_thread.join();
    }
    const std::string& port() const { return m_port; }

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
            if (parts.size() == 3 && parts[1].size() == 0)
                zmq::send_multipart(m_socket, parts);
        }
    }

    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
    std::string m_port;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_ClientRoundTrip(benchmark::State& state)
{
    const bool curve = state.range(0) != 0;
    const bool png = state.range(1) != 0;
    char publicKey[41] = {};
    char secretKey[41] = {};
    zmq_curve_keypair(publicKey, secretKey);
    // Bound to all of 127/8 through 0.0.0.0 would leave loopback; bind the two addresses apart.
    EchoService service(png ? "tcp://127.0.0.2" : "tcp://127.0.0.1", curve ? secretKey : "");
    const std::string endpoint = std::string(png ? "tcp://127.0.0.2:" : "tcp://127.0.0.1:") + service.port();
    bv::RemoteInferenceClient client({endpoint, curve ? publicKey : "", ""}, 1);
    const bv::TensorMap inputs = {{"image", inferencebench::benchImage()}};
    for (auto _ : state) {
        bv::TensorMap outputs;
        client.request(kvjson::Json(), inputs, outputs);
        benchmark::DoNotOptimize(outputs);
    }
    state.SetLabel(std::string(curve ? "CURVE" : "plaintext") + ", " + (png ? "PNG" : "raw"));
}
BENCHMARK(BM_ClientRoundTrip)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareDealerRouter(benchmark::State& state)
{
    EchoService service("tcp://127.0.0.1", "");
    zmq::context_t context(1);
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect("tcp://127.0.0.1:" + service.port());
    const cv::Mat image = inferencebench::benchImage();
    const size_t bytes = image.total() * image.elemSize();
    for (auto _ : state) {
        dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
        dealer.send(zmq::message_t(image.data, bytes), zmq::send_flags::none);
        zmq::message_t empty, reply;
        (void)dealer.recv(empty);
        (void)dealer.recv(reply);
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_BareDealerRouter)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
