// The remote inference client against a scripted service on loopback: a request and its reply
// in plaintext and with CURVE under a pinned server key, a wrong pinned key and plaintext towards
// an encrypting service refused, the connection checks, a silent service ending at the time-out,
// malformed replies refused (and a late reply to an earlier request skipped), the codec on
// damaged input, and the reply cache.

#include "inference/InferenceEndpoint.h"
#include "inference/InferenceMessages.h"
#include "inference/InferenceReplyCache.h"
#include "inference/RemoteInferenceClient.h"

#include "scripted_inference_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace remote_inference_client_test {

using bv::InferenceConnection;
using bv::InferenceTensor;
using bv::InferenceTensors;
using bv::inference::InferenceMessage;
using bv::inference::MessageKind;
using bv::inference::RemoteInferenceClient;
using inferencetest::CurveKeys;
using inferencetest::Frames;
using inferencetest::ScriptedInferenceService;
using inferencetest::makeCurveKeys;
using inferencetest::replyTo;

// Long enough for a loaded machine: only the silent cases ever wait it out.
constexpr double kPatientSeconds = 30.0;
constexpr double kShortSeconds = 0.2;

InferenceTensor bytesTensor(int64_t height, int64_t width, uint8_t first)
{
    InferenceTensor t;
    t.type = InferenceTensor::ElementType::UInt8;
    t.shape = {height, width};
    t.bytes.resize(size_t(height * width));
    for (size_t i = 0; i < t.bytes.size(); ++i)
        t.bytes[i] = uint8_t(first + i);
    return t;
}

InferenceTensor floatTensor(std::vector<float> values)
{
    InferenceTensor t;
    t.type = InferenceTensor::ElementType::Float32;
    t.shape = {1, int64_t(values.size())};
    t.bytes.resize(values.size() * 4);
    std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
    return t;
}

InferenceTensors sampleInputs()
{
    return {{"image", bytesTensor(6, 8, 3)}, {"gravity", floatTensor({0.875f, 0.0f, 9.75f})}};
}

// A service that answers every request with a 6 x 8 "segmentation".
inferencetest::Script segmenting()
{
    return [](const InferenceMessage& request) {
        return std::vector<Frames>{replyTo(request, {{"segmentation", bytesTensor(6, 8, 100)}})};
    };
}

bool ask(RemoteInferenceClient& client, InferenceTensors& outputs, std::string& error,
         double timeout = kPatientSeconds)
{
    return client.request("person_masking", sampleInputs(), {{"variant", "small"}}, timeout, outputs,
                          error);
}

TEST(RemoteInferenceClient, PlaintextRequestAndReplyOnLoopback)
{
    ScriptedInferenceService service(segmenting());
    RemoteInferenceClient client({service.endpoint(), "", ""});
    EXPECT_TRUE(client.publicKey().empty());
    for (int round = 0; round < 2; ++round) {
        InferenceTensors outputs;
        std::string error;
        ASSERT_TRUE(ask(client, outputs, error)) << error;
        ASSERT_EQ(outputs.size(), 1u);
        const InferenceTensor& segmentation = outputs.at("segmentation");
        EXPECT_EQ(segmentation.shape, (std::vector<int64_t>{6, 8}));
        EXPECT_EQ(segmentation.bytes, bytesTensor(6, 8, 100).bytes);
    }
    // The service saw the task, the options and both tensors as sent, each request with its own id.
    const std::vector<InferenceMessage> requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].id, requests[1].id);
    const InferenceMessage& seen = requests[0];
    EXPECT_EQ(seen.kind, MessageKind::Request);
    EXPECT_EQ(seen.task, "person_masking");
    EXPECT_EQ(seen.fields, (bv::InferenceOptions{{"variant", "small"}}));
    const InferenceTensors sent = sampleInputs();
    for (const auto& entry : sent) {
        const InferenceTensor& got = seen.tensors.at(entry.first);
        EXPECT_EQ(got.type, entry.second.type) << entry.first;
        EXPECT_EQ(got.shape, entry.second.shape) << entry.first;
        EXPECT_EQ(got.bytes, entry.second.bytes) << entry.first;
    }
}

TEST(RemoteInferenceClient, CurveWithThePinnedServerKey)
{
    const CurveKeys server = makeCurveKeys();
    ScriptedInferenceService service(segmenting(), false, server.secretKey);
    // A key pair made by the client, and one taken from the connection.
    const CurveKeys own = makeCurveKeys();
    for (const std::string& clientSecret : {std::string(), own.secretKey}) {
        RemoteInferenceClient client({service.endpoint(), server.publicKey, clientSecret});
        ASSERT_EQ(client.publicKey().size(), 40u);
        if (!clientSecret.empty()) {
            EXPECT_EQ(client.publicKey(), own.publicKey);
        }
        InferenceTensors outputs;
        std::string error;
        ASSERT_TRUE(ask(client, outputs, error)) << error;
        EXPECT_EQ(outputs.at("segmentation").bytes, bytesTensor(6, 8, 100).bytes);
    }
    // Two clients, two key pairs of their own.
    EXPECT_NE(RemoteInferenceClient({service.endpoint(), server.publicKey, ""}).publicKey(),
              RemoteInferenceClient({service.endpoint(), server.publicKey, ""}).publicKey());
}

TEST(RemoteInferenceClient, WrongPinnedKeyAndPlaintextAgainstCurveAreRefused)
{
    const CurveKeys server = makeCurveKeys();
    ScriptedInferenceService service(segmenting(), true, server.secretKey);
    struct Row {
        const char* what;
        std::string serverKey;
    };
    const Row rows[] = {{"another server's key", makeCurveKeys().publicKey}, {"plaintext", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RemoteInferenceClient client({service.endpoint(), row.serverKey, ""});
        InferenceTensors outputs = {{"stale", bytesTensor(1, 1, 0)}};
        std::string error;
        // The handshake's failure ends the wait long before the time-out.
        EXPECT_FALSE(ask(client, outputs, error));
        EXPECT_TRUE(outputs.empty());
        EXPECT_NE(error.find(service.endpoint()), std::string::npos) << error;
        EXPECT_NE(error.find("handshake failed"), std::string::npos) << error;
    }
    EXPECT_EQ(service.requestCount(), 0u);
}

TEST(RemoteInferenceClient, ConnectionChecks)
{
    const CurveKeys keys = makeCurveKeys();
    struct Row {
        InferenceConnection connection;
        const char* refusal; // null: accepted
    };
    const Row rows[] = {
        {{"tcp://127.0.0.1:7764", "", ""}, nullptr},
        {{"tcp://127.8.9.10:1", "", ""}, nullptr},
        {{"tcp://localhost:65535", "", ""}, nullptr},
        {{"tcp://[::1]:7764", "", ""}, nullptr},
        {{"tcp://10.1.2.3:7764", keys.publicKey, ""}, nullptr},
        {{"tcp://192.0.2.7:7764", keys.publicKey, keys.secretKey}, nullptr},
        {{"tcp://10.1.2.3:7764", "", ""}, "plaintext is allowed only to a loopback address"},
        {{"tcp://[::2]:7764", "", ""}, "plaintext is allowed only to a loopback address"},
        {{"tcp://localhost.example:7764", "", ""}, "plaintext is allowed only to a loopback address"},
        {{"ipc:///tmp/inference", "", ""}, "only tcp:// is accepted"},
        {{"tcp://127.0.0.1", "", ""}, "no port"},
        {{"tcp://127.0.0.1:0", "", ""}, "outside 1 to 65535"},
        {{"tcp://127.0.0.1:65536", "", ""}, "outside 1 to 65535"},
        {{"tcp://127.0.0.1:77x", "", ""}, "not a number"},
        {{"tcp://10.0.0.1;127.0.0.1:7764", "", ""}, "not a name or an address"},
        {{"tcp://*:7764", "", ""}, "not a name or an address"},
        {{"tcp://[nothing]:7764", "", ""}, "not an IPv6 address"},
        {{"tcp://127.0.0.1:7764", keys.publicKey.substr(1), ""}, "server public key is not"},
        {{"tcp://127.0.0.1:7764", std::string(40, '"'), ""}, "server public key is not"},
        {{"tcp://127.0.0.1:7764", keys.publicKey, "short"}, "client secret key is not"},
        {{"tcp://127.0.0.1:7764", "", keys.secretKey}, "no server public key"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.connection.endpoint);
        if (!row.refusal) {
            // Checked only: a client would start connecting, and only loopback hosts are ours.
            bv::inference::CheckedConnection checked;
            std::string error;
            EXPECT_TRUE(bv::inference::checkConnection(row.connection, checked, error)) << error;
            EXPECT_EQ(checked.encrypted, !row.connection.serverPublicKey.empty());
            if (checked.tcp.loopback) {
                EXPECT_NO_THROW(RemoteInferenceClient client(row.connection));
            }
            continue;
        }
        try {
            RemoteInferenceClient client(row.connection);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& refused) {
            const std::string message = refused.what();
            EXPECT_NE(message.find(row.refusal), std::string::npos) << message;
            EXPECT_NE(message.find(row.connection.endpoint), std::string::npos) << message;
        }
    }
}

TEST(RemoteInferenceClient, SilentServiceEndsAtTheTimeout)
{
    // Requests are taken but never answered; nothing listens at the second endpoint at all.
    ScriptedInferenceService silent([](const InferenceMessage&) { return std::vector<Frames>(); },
                                    true);
    for (const std::string& endpoint : {silent.endpoint(), std::string("tcp://127.0.0.1:9")}) {
        SCOPED_TRACE(endpoint);
        RemoteInferenceClient client({endpoint, "", ""});
        InferenceTensors outputs;
        std::string error;
        EXPECT_FALSE(ask(client, outputs, error, kShortSeconds));
        EXPECT_NE(error.find("no reply from \"" + endpoint + "\" within 0.2 s"), std::string::npos)
            << error;
        EXPECT_TRUE(outputs.empty());
    }
    // A time-out that is no positive number is refused before anything is sent.
    RemoteInferenceClient client({silent.endpoint(), "", ""});
    for (const double timeout : {0.0, -1.0, std::nan("")}) {
        InferenceTensors outputs;
        std::string error;
        EXPECT_FALSE(ask(client, outputs, error, timeout));
        EXPECT_NE(error.find("positive number of seconds"), std::string::npos) << error;
    }
}

// Raw replies that a client must refuse, built from the well-made reply to the request.
Frames withHeaderByte(Frames frames, size_t at, uint8_t value)
{
    frames[0][at] = value;
    return frames;
}

TEST(RemoteInferenceClient, MalformedRepliesAreRefused)
{
    using Maker = std::function<Frames(const InferenceMessage&)>;
    const auto good = [](const InferenceMessage& request) {
        return replyTo(request, {{"segmentation", bytesTensor(6, 8, 100)}});
    };
    struct Row {
        const char* what;
        Maker make;
        const char* expected;
    };
    const Row rows[] = {
        {"not an inference message", [&](const InferenceMessage& r) { return withHeaderByte(good(r), 0, 'X'); },
         "not an inference message"},
        {"another protocol version", [&](const InferenceMessage& r) { return withHeaderByte(good(r), 4, 2); },
         "protocol version 2"},
        {"a header cut short",
         [&](const InferenceMessage& r) {
             Frames f = good(r);
             f[0].resize(f[0].size() - 3);
             return f;
         },
         "damaged"},
        {"bytes past the header",
         [&](const InferenceMessage& r) {
             Frames f = good(r);
             f[0].push_back(0);
             return f;
         },
         "past its end"},
        {"data shorter than the shape",
         [&](const InferenceMessage& r) {
             Frames f = good(r);
             f[1].pop_back();
             return f;
         },
         "do not match its shape"},
        {"a data part missing",
         [&](const InferenceMessage& r) {
             Frames f = good(r);
             f.pop_back();
             return f;
         },
         "0 data parts for 1 tensors"},
        {"a data part too many",
         [&](const InferenceMessage& r) {
             Frames f = good(r);
             f.push_back({1, 2});
             return f;
         },
         "2 data parts for 1 tensors"},
        {"far too many parts",
         [&](const InferenceMessage& r) {
             Frames f = good(r);
             f.resize(200, std::vector<uint8_t>(1));
             return f;
         },
         "more than 66 parts"},
        {"the reply to another task",
         [](const InferenceMessage& r) {
             InferenceMessage other = r;
             other.task = "depth";
             return replyTo(other, {});
         },
         "not the reply to the \"person_masking\" request"},
        {"a request instead of a reply",
         [](const InferenceMessage& r) { return bv::inference::encodeMessage(r); },
         "not the reply"},
        {"the service's failure",
         [](const InferenceMessage& r) {
             InferenceMessage failure;
             failure.kind = MessageKind::Failure;
             failure.id = r.id;
             failure.task = r.task;
             failure.fields[bv::inference::kFailureField] = "model not loaded";
             return bv::inference::encodeMessage(failure);
         },
         "refused the \"person_masking\" request: model not loaded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Maker make = row.make;
        ScriptedInferenceService service(
            [make](const InferenceMessage& request) { return std::vector<Frames>{make(request)}; }, true);
        RemoteInferenceClient client({service.endpoint(), "", ""});
        InferenceTensors outputs;
        std::string error;
        EXPECT_FALSE(ask(client, outputs, error));
        EXPECT_TRUE(outputs.empty());
        EXPECT_NE(error.find(row.expected), std::string::npos) << error;
    }
    // A late reply to an earlier request is skipped; the request's own reply is taken.
    ScriptedInferenceService service(
        [good](const InferenceMessage& request) {
            InferenceMessage earlier = request;
            earlier.id = request.id - 1;
            return std::vector<Frames>{replyTo(earlier, {{"segmentation", bytesTensor(1, 1, 9)}}),
                                       good(request)};
        },
        true);
    RemoteInferenceClient client({service.endpoint(), "", ""});
    InferenceTensors outputs;
    std::string error;
    ASSERT_TRUE(ask(client, outputs, error)) << error;
    EXPECT_EQ(outputs.at("segmentation").shape, (std::vector<int64_t>{6, 8}));
}

TEST(InferenceMessages, DamagedInputIsRefusedWithoutHarm)
{
    InferenceMessage message;
    message.kind = MessageKind::Reply;
    message.id = 77;
    message.task = "person_masking";
    message.fields = {{"a", "b"}};
    message.tensors = sampleInputs();
    const Frames frames = bv::inference::encodeMessage(message);
    const auto views = [](const Frames& f) {
        std::vector<bv::inference::FrameView> out;
        for (const std::vector<uint8_t>& frame : f)
            out.push_back({frame.data(), frame.size()});
        return out;
    };
    InferenceMessage decoded;
    std::string error;
    ASSERT_TRUE(bv::inference::decodeMessage(views(frames), decoded, error)) << error;
    EXPECT_EQ(decoded.id, 77u);
    EXPECT_EQ(decoded.tensors.at("gravity").bytes, message.tensors.at("gravity").bytes);
    // Every shorter header is refused.
    for (size_t size = 0; size < frames[0].size(); ++size) {
        Frames cut = frames;
        cut[0].resize(size);
        EXPECT_FALSE(bv::inference::decodeMessage(views(cut), decoded, error)) << size;
    }
    // Random bytes in the header, and random headers, never pass a check they should fail.
    std::mt19937 random(5);
    for (int trial = 0; trial < 2000; ++trial) {
        Frames damaged = frames;
        if (trial % 2 == 0) {
            damaged[0][random() % damaged[0].size()] = uint8_t(random());
        } else {
            damaged[0].resize(random() % 96);
            for (uint8_t& b : damaged[0])
                b = uint8_t(random());
        }
        if (bv::inference::decodeMessage(views(damaged), decoded, error)) {
            for (const auto& entry : decoded.tensors)
                ASSERT_TRUE(entry.second.isConsistent()) << entry.first;
        }
    }
    // Shapes that overflow or exceed the limits are refused before anything is allocated.
    InferenceMessage huge = message;
    huge.tensors = {{"t", bytesTensor(1, 1, 0)}};
    Frames hugeFrames = bv::inference::encodeMessage(huge);
    std::vector<uint8_t>& header = hugeFrames[0];
    // The last dimension is the header's last eight bytes.
    for (size_t i = header.size() - 8; i < header.size(); ++i)
        header[i] = 0xFF;
    EXPECT_FALSE(bv::inference::decodeMessage(views(hugeFrames), decoded, error));
    EXPECT_NE(error.find("shape"), std::string::npos) << error;
    // A tensor whose bytes do not hold its shape is not sent.
    InferenceMessage inconsistent = message;
    inconsistent.tensors.at("image").bytes.pop_back();
    EXPECT_THROW(bv::inference::encodeMessage(inconsistent), std::invalid_argument);
}

std::filesystem::path freshFolder(const char* name)
{
    const std::filesystem::path folder = std::filesystem::path(MARAVEL_TEST_TMP_DIR) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(RemoteInferenceClient, ReplyCacheAnswersARepeatedRequest)
{
    const std::filesystem::path root = freshFolder("inference-reply-cache");
    std::string endpoint;
    {
        ScriptedInferenceService service(segmenting());
        endpoint = service.endpoint();
        RemoteInferenceClient client({endpoint, "", ""});
        client.setUpReplyCache("person_masking", "people.onnx", root.string());
        InferenceTensors outputs;
        std::string error;
        ASSERT_TRUE(ask(client, outputs, error)) << error;
        ASSERT_TRUE(ask(client, outputs, error)) << error;
        EXPECT_EQ(service.requestCount(), 1u);
    }
    const std::filesystem::path folder = root / "person_masking" / "people.onnx";
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        entries.push_back(entry.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].extension(), ".reply");

    // The service is gone: a new client answers from the cache, for the same request only.
    RemoteInferenceClient client({endpoint, "", ""});
    client.setUpReplyCache("person_masking", "people.onnx", root.string());
    InferenceTensors outputs;
    std::string error;
    ASSERT_TRUE(ask(client, outputs, error, kShortSeconds)) << error;
    EXPECT_EQ(outputs.at("segmentation").bytes, bytesTensor(6, 8, 100).bytes);
    EXPECT_FALSE(client.request("person_masking", sampleInputs(), {{"variant", "large"}},
                                kShortSeconds, outputs, error));
    // Another model does not share the entry; a damaged entry is no answer.
    RemoteInferenceClient other({endpoint, "", ""});
    other.setUpReplyCache("person_masking", "other.onnx", root.string());
    EXPECT_FALSE(ask(other, outputs, error, kShortSeconds));
    std::ofstream(entries[0], std::ios::binary | std::ios::trunc) << "KVIC garbage";
    EXPECT_FALSE(ask(client, outputs, error, kShortSeconds));
}

TEST(InferenceReplyCache, NamesThatAreNoPlainFileNames)
{
    const std::filesystem::path root = freshFolder("inference-cache-names");
    struct Row {
        const char* task;
        const char* model;
        const char* folder; // below root; null: no cache
    };
    const Row rows[] = {
        {"person_masking", "x", "person_masking/x"},
        {"person_masking", "..", "person_masking/unspecified"},
        {"person_masking", "../x", "person_masking/unspecified"},
        {"person_masking", "", "person_masking/unspecified"},
        {"person_masking", "a\\b", "person_masking/unspecified"},
        {"..", "x", nullptr},
        {"a/b", "x", nullptr},
        {"", "x", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.task) + " | " + row.model);
        std::string error;
        const bv::inference::InferenceReplyCache cache(row.task, row.model, root.string(), error);
        if (!row.folder) {
            EXPECT_FALSE(cache.usable());
            EXPECT_NE(error.find("not a plain file name"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(cache.usable()) << error;
        EXPECT_EQ(cache.folder(), (root / row.folder).string());
    }
    std::string error;
    EXPECT_FALSE(bv::inference::InferenceReplyCache("person_masking", "x", "", error).usable());
}

} // namespace remote_inference_client_test
