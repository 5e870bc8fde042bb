// The remote inference client against a scripted ROUTER service on 127.0.0.1: the exchange's
// heartbeats, busy notices, dropped messages, lost services, attempt limits and deadlines; the
// endpoint's tail and the local-host rule; CURVE with a pinned key, wrong keys and the connection
// checks; the reply cache through the client; replies above the reply limit; clients on several
// threads; and the SLAM's interface over the client.

#include "scratch_paths.h"
#include "inference/InferenceEndpoint.h"
#include "inference/InferenceReplyCache.h"
#include "inference/RemoteInferenceClient.h"
#include "inference/SlamInferenceClient.h"

#include "scripted_inference_service.h"

#include "base/Exception.h"
#include "base/Log.h"

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace remote_inference_client_test {

using bv::InferenceConnection;
using bv::InferenceTiming;
using bv::RemoteInferenceClient;
using bv::TensorMap;
using inferencetest::CurveKeys;
using inferencetest::Event;
using inferencetest::Frames;
using inferencetest::ScriptedInferenceService;
using inferencetest::makeCurveKeys;
using inferencetest::replyFrames;
using inferencetest::textFrames;
using kvjson::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Long enough for a loaded machine: only cases that wait for a condition reach it.
constexpr milliseconds kPatience(30000);

// The one interval sets both the heartbeat pace and the pause before a reconnect; the other
// fields, such as the liveness budget, keep their defaults. With 30 ms and the five heartbeats
// that the rows below expect, a silent service is given up after about 150 ms and a new connection
// follows about 30 ms later.
InferenceTiming timing(milliseconds interval, int32_t maxAttempts = -1)
{
    InferenceTiming t;
    t.heartbeatInterval = interval;
    t.reconnectDelay = interval;
    t.maxAttempts = maxAttempts;
    return t;
}

// Short intervals with a budget of 25 of them: an answer the service sends at once still comes
// in time on a loaded machine, and a busy notice grants as many intervals as the defaults do.
InferenceTiming patientTiming(milliseconds interval)
{
    // At 10 ms the service may stay silent for 25 x 10 = 250 ms, and a busy notice stretches that
    // to 25 x 6 = 150 intervals, or 1.5 s. The heartbeat bounds in the exchange table are worked
    // out from these two factors, so they have to change together.
    InferenceTiming t = timing(interval);
    t.livenessBudget = 25;
    t.busyFactor = 6;
    return t;
}

cv::Mat sampleImage()
{
    cv::Mat image(6, 8, CV_8UC1);
    // The 48 pixels get the distinct values 3 to 50, so a shifted or transposed image can't
    // compare equal. Writing through data with one running index needs the rows to lie without
    // gaps, which a freshly allocated cv::Mat guarantees.
    for (int i = 0; i < 48; ++i)
        image.data[i] = uint8_t(3 + i);
    return image;
}

TensorMap sampleInputs()
{
    // The scalar fills all three elements with 9.75. Each call builds new matrices with equal
    // contents, so the payload comparison and the cache key see the same request every time.
    return {{"image", sampleImage()}, {"gravity", cv::Mat(1, 3, CV_32FC1, cv::Scalar(9.75f))}};
}

// ask() sends this metadata and the cache test hashes it to find the stored file, so both must
// keep using the same value.
const Json kMetadata(Json::object{{"variant", Json("small")}});

// The service's answer: a 6 x 8 "segmentation" and the request's variant back.
Frames segmentationReply()
{
    return replyFrames(Json(Json::object{{"model", Json("people")}}),
                       {{"segmentation", cv::Mat(6, 8, CV_8UC1, cv::Scalar(100))}});
}

// Only requests are answered; a heartbeat gets an empty list, so nothing is sent back. A test with
// this script therefore relies on the reply arriving before the client's liveness budget runs out.
inferencetest::Script answering()
{
    return [](const Event& event) {
        return event.request ? std::vector<Frames>{segmentationReply()} : std::vector<Frames>{};
    };
}

// An ASSERT in here leaves only this helper, and the calling test carries on after it. The size
// check also shows that a reply replaces the whole output map: an entry left from before the
// request would make it two.
void expectSegmentation(const Json& metadata, const TensorMap& outputs)
{
    EXPECT_EQ(metadata["model"].stringValue(), "people");
    ASSERT_EQ(outputs.size(), 1u);
    const cv::Mat& segmentation = outputs.at("segmentation");
    EXPECT_EQ(segmentation.type(), CV_8UC1);
    // cv::Size is width by height, so the 6 rows by 8 columns of the reply read as (8, 6).
    EXPECT_EQ(segmentation.size(), cv::Size(8, 6));
    EXPECT_EQ(cv::countNonZero(segmentation == 100), 48);
}

// The deadline is a point in time and not a duration, so callers compute it right before the call.
// Without one, only a reply, a failure or the attempt limit ends the request.
Json ask(RemoteInferenceClient& client, TensorMap& outputs,
         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
{
    return client.request(kMetadata, sampleInputs(), outputs, deadline);
}

TEST(RemoteInferenceExchange, HeartbeatsBusyNoticesLostServicesAndLimits)
{
    // Each row pairs a service script with a timing and states how the request ends and what the
    // service must have seen. The heartbeat bounds are only checked for rows with a nonzero
    // request count.
    struct Row {
        const char* what;
        inferencetest::Script script;
        InferenceTiming timing;
        milliseconds deadline; // 0: none
        const char* error;     // null: the reply comes
        size_t requests;       // requests the service sees; 0: at most one (the client may give
                               // up before its first connection is made)
        int minHeartbeats;     // of the first connection
        int maxHeartbeats;
    };
    const Row rows[] = {
        {"[empty, reply] ends the first poll", answering(), timing(milliseconds(60000)), milliseconds(0),
         nullptr, 1, 0, 0},
        {"a heartbeat answered each interval keeps a long job alive",
         [](const Event& event) {
             // The request itself gets no answer, so the job can only finish through the heartbeat
             // branch. Forty heartbeats at 10 ms take 400 ms, well past the 250 ms that an
             // unanswered client would wait.
             if (event.request)
                 return std::vector<Frames>{};
             // Past the budget of 25 intervals: only the answered heartbeats kept it. A late
             // reply lets a few more heartbeats out; each is answered with the reply too.
             if (event.heartbeats >= 40)
                 return std::vector<Frames>{segmentationReply()};
             return std::vector<Frames>{textFrames({"HUG", ""})};
         },
         patientTiming(milliseconds(10)), milliseconds(0), nullptr, 1, 40, 64},
        // 150 heartbeats after the notice, and those sent before it came.
        {"one busy notice grants 150 intervals",
         [](const Event& event) {
             // Only the very first request gets the notice. The client must wait out the extended
             // budget, reconnect and send again, and the second request is then answered, which
             // gives the two requests of this row.
             if (event.request && event.requestsBefore == 0)
                 return std::vector<Frames>{textFrames({"SEND", ""})};
             if (event.request)
                 return std::vector<Frames>{segmentationReply()};
             // Heartbeats stay unanswered, so the notice alone extends the wait. The upper bound
             // of 176 leaves room for 26 heartbeats besides the 150 granted.
             return std::vector<Frames>{};
         },
         patientTiming(milliseconds(10)), milliseconds(0), nullptr, 2, 150, 176},
        {"a silent service: five heartbeats, a pause, a new connection, the same payload",
         [](const Event& event) {
             // requestsBefore counts over all connections: the repeated request arrives on
             // connection 1 and still sees one request before it.
             if (event.request)
                 return event.requestsBefore == 1 ? std::vector<Frames>{segmentationReply()} : std::vector<Frames>{};
             // The new connection's heartbeats are answered, so that a late reply still comes on it.
             return event.connection > 0 ? std::vector<Frames>{textFrames({"HUG", ""})} : std::vector<Frames>{};
         },
         timing(milliseconds(30)), milliseconds(0), nullptr, 2, 5, 5},
        {"three frames and other two-frame messages are dropped",
         [](const Event& event) {
             if (!event.request)
                 return std::vector<Frames>{};
             // The reply comes last, so the client has to drop the three messages ahead of it and
             // go on reading. A lone HUG frame counts as malformed too. With a 60 s interval no
             // reconnect can cover up a client that stopped at one of them.
             return std::vector<Frames>{textFrames({"", "a", "b"}), textFrames({"other", ""}),
                                        textFrames({"HUG"}), segmentationReply()};
         },
         timing(milliseconds(60000)), milliseconds(0), nullptr, 1, 0, 0},
        {"two attempts at most", [](const Event&) { return std::vector<Frames>{}; },
         timing(milliseconds(30), 2), milliseconds(0), "Too many connection attempts", 2, 5, 5},
        {"a 50 ms deadline", [](const Event&) { return std::vector<Frames>{}; },
         timing(milliseconds(60000)), milliseconds(50), "no reply from", 0, 0, 0},
    };
    // Each row has its own service and client, so connection numbers and heartbeat counts start at
    // zero again.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedInferenceService service(row.script);
        RemoteInferenceClient client({service.endpoint(), "", ""}, 1, row.timing);
        std::optional<std::chrono::steady_clock::time_point> deadline;
        // The deadline is set after the service and the client are built, so their set-up doesn't
        // use up the 50 ms.
        if (row.deadline.count() > 0)
            deadline = std::chrono::steady_clock::now() + row.deadline;
        // This entry tells the two outcomes apart: a failed request must leave the map as it was,
        // while a reply must replace it entirely.
        TensorMap outputs = {{"stale", cv::Mat(1, 1, CV_8UC1)}};
        if (row.error) {
            try {
                ask(client, outputs, deadline);
                ADD_FAILURE() << "a reply came";
            } catch (const std::runtime_error& failure) {
                EXPECT_NE(std::string(failure.what()).find(row.error), std::string::npos) << failure.what();
            }
            EXPECT_EQ(outputs.count("stale"), 1u);
        } else {
            expectSegmentation(ask(client, outputs, deadline), outputs);
        }
        // The service may have seen nothing at all here, so the checks below, which index the
        // first request and the first connection, have to be skipped.
        if (row.requests == 0) {
            EXPECT_LE(service.requestCount(), 1u);
            continue;
        }
        // The client can give up before the service has recorded its last request, so the count is
        // waited for. The wait ends at the expected number or more, and the exact comparison after
        // it then catches an extra request.
        ASSERT_TRUE(kvtest::eventually([&] { return service.requestCount() >= row.requests; }, kPatience));
        const std::vector<inferencetest::SeenRequest> requests = service.requests();
        ASSERT_EQ(requests.size(), row.requests);
        for (size_t i = 0; i < requests.size(); ++i) {
            // Each attempt on a connection of its own, with the same payload.
            EXPECT_EQ(requests[i].connection, int(i));
            EXPECT_EQ(requests[i].payload, requests[0].payload);
        }
        EXPECT_EQ(requests[0].metadata, kMetadata);
        EXPECT_EQ(cv::countNonZero(requests[0].tensors.at("image") != sampleImage()), 0);
        // The list can still be empty and the last heartbeat still on its way, so both are polled.
        // Where the two bounds are equal, as with 5 and 5, the pair of checks demands exactly that
        // many.
        ASSERT_TRUE(kvtest::eventually(
            [&] { return !service.heartbeats().empty() && service.heartbeats()[0] >= row.minHeartbeats; },
            kPatience));
        EXPECT_LE(service.heartbeats()[0], row.maxHeartbeats);
    }
}

TEST(RemoteInferenceExchange, ARequestLeftWithoutItsReplyLeavesAFreshSocket)
{
    // A request marked "unanswered" goes without its reply; the others are answered. No request
    // id travels, so the request after it must not share a socket with it, whose answer could
    // still come. The service answers by what is asked, not by arrival order, and heartbeats are
    // answered except after the unanswered request: the answered ones can wait as long as the
    // machine makes them.
    const Json unanswered(Json::object{{"variant", Json("unanswered")}});
    struct Row {
        const char* what;
        InferenceTiming timing;
    };
    // With 60 s between heartbeats, the 1 s deadline falls into the first wait, before the service
    // could be judged lost.
    InferenceTiming waitEnded = timing(milliseconds(60000));
    // A lost service after five unanswered heartbeats, then a pause longer than the deadline.
    InferenceTiming pauseEnded = timing(milliseconds(100));
    // Five intervals of 100 ms lose the service after about 500 ms, inside the 1 s deadline. The
    // pause is then raised to 60 s, so the deadline has to fall into it; with the 100 ms set by
    // timing() the client would reconnect and send the request again.
    pauseEnded.reconnectDelay = milliseconds(60000);
    const Row rows[] = {{"the deadline ends the wait for the reply", waitEnded},
                        {"the deadline ends the pause after a lost service", pauseEnded}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The script alone reads and writes this list. Holding it through a shared pointer lets
        // every copy of the script see the same connections, and the list is new for each row.
        auto silentConnections = std::make_shared<std::vector<int>>();
        ScriptedInferenceService service([silentConnections, &unanswered](const Event& event) {
            // Silence belongs to a connection and not to a request: once a connection has carried
            // the unanswered request, its heartbeats go unanswered too, while those of a newer
            // connection get their HUG.
            const bool silent = std::find(silentConnections->begin(), silentConnections->end(),
                                          event.connection) != silentConnections->end();
            if (!event.request)
                return silent ? std::vector<Frames>{} : std::vector<Frames>{textFrames({"HUG", ""})};
            if (event.request->metadata == unanswered) {
                silentConnections->push_back(event.connection);
                return std::vector<Frames>{};
            }
            return std::vector<Frames>{segmentationReply()};
        });
        RemoteInferenceClient client({service.endpoint(), "", ""}, 1, row.timing);
        TensorMap outputs;
        expectSegmentation(ask(client, outputs), outputs);
        // A second answer on the same socket: a socket is kept while its replies come.
        expectSegmentation(ask(client, outputs), outputs);
        // The deadline outlasts five heartbeat intervals; whichever way it ends the request, the
        // socket is replaced.
        EXPECT_THROW(client.request(unanswered, sampleInputs(), outputs,
                                    std::chrono::steady_clock::now() + milliseconds(1000)),
                     std::runtime_error);
        // The throw may come before the service has recorded the request. Waiting for the third
        // one here fixes the arrival order that the indices below depend on.
        ASSERT_TRUE(kvtest::eventually([&] { return service.requestCount() >= 3; }, kPatience))
            << "the unanswered request reached the service";
        expectSegmentation(ask(client, outputs), outputs);
        // The first three requests share connection 0, which shows that a socket is reused while
        // replies come. The fourth must arrive on connection 1; on the old socket, a late answer
        // to the third could be taken for its own.
        const std::vector<inferencetest::SeenRequest> requests = service.requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[0].connection, 0);
        EXPECT_EQ(requests[1].connection, 0);
        EXPECT_EQ(requests[2].connection, 0);
        EXPECT_EQ(requests[2].metadata, unanswered);
        EXPECT_EQ(requests[3].connection, 1);
    }
}

TEST(RemoteInferenceEndpoint, TailNamesTheCacheFolderAndLocalHostsTravelRaw)
{
    ScriptedInferenceService service(answering());
    // The client is built with compression mode 1 but reports 0, because the endpoint is a local
    // host. The tail is cut off before connecting and comes back only as the cache suffix, with an
    // underscore in front.
    RemoteInferenceClient tailed({service.endpoint() + "/gpu0", "", ""}, 1);
    EXPECT_EQ(tailed.endpoint(), service.endpoint());
    EXPECT_EQ(tailed.cacheSuffix(), "_gpu0");
    EXPECT_EQ(tailed.compressionMode(), 0);
    TensorMap outputs;
    expectSegmentation(ask(tailed, outputs), outputs);
    RemoteInferenceClient plain({service.endpoint(), "", ""}, 1);
    EXPECT_EQ(plain.cacheSuffix(), "");
    // A heartbeat interval of zero would poll without pause.
    EXPECT_THROW(RemoteInferenceClient({service.endpoint(), "", ""}, 1, timing(milliseconds(0))), bv::exception);

    struct Row {
        const char* endpoint;
        bool local;
    };
    // The rule wants one of two exact host names together with a port, so a bare localhost is not
    // local. It is narrower than the plaintext rule in ConnectionChecks, which accepts other
    // loopback addresses as well.
    const Row rows[] = {
        {"tcp://127.0.0.1:5555", true},   {"tcp://127.0.0.1:5555/gpu0", true},
        {"tcp://localhost:5555", true},   {"tcp://localhost", false},
        {"tcp://127.0.0.1", false},       {"tcp://[::1]:5555", false},
        {"tcp://127.0.0.2:5555", false},  {"tcp://10.0.0.1:5555", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(bv::inference::isLocalHostEndpoint(row.endpoint), row.local) << row.endpoint;

    struct TailRow {
        const char* endpoint;
        const char* address;
        const char* tail; // null: none
    };
    const TailRow tails[] = {
        {"tcp://127.0.0.1:5555/gpu0", "tcp://127.0.0.1:5555", "gpu0"},
        {"tcp://127.0.0.1:5555", "tcp://127.0.0.1:5555", nullptr},
        {"tcp://127.0.0.1:5555/a/b", "tcp://127.0.0.1:5555/a", "b"},
        {"tcp://[::1]:5555/x", "tcp://[::1]:5555", "x"},
    };
    for (const TailRow& row : tails) {
        SCOPED_TRACE(row.endpoint);
        bv::inference::TcpEndpoint parsed;
        std::string error;
        const bool ok = bv::inference::parseTcpEndpoint(row.endpoint, parsed, error);
        // Address and tail are filled in even when parsing returns false, as in the "/a/b" row, so
        // these checks run before the result is looked at.
        EXPECT_EQ(parsed.address, row.address);
        EXPECT_EQ(parsed.hasTail, row.tail != nullptr);
        if (row.tail) {
            EXPECT_EQ(parsed.tail, row.tail);
        }
        // A slash inside the address is no host name.
        EXPECT_EQ(ok, std::string(row.address).find('/', 6) == std::string::npos) << error;
    }
}

TEST(RemoteInferenceSecurity, CurveWithThePinnedKeyAndRefusedHandshakes)
{
    const CurveKeys server = makeCurveKeys();
    ScriptedInferenceService service(answering(), server.secretKey);
    const CurveKeys own = makeCurveKeys();
    // With no secret the client must make a key pair of its own, and with one it must derive the
    // matching public key. Either way the public key is 40 characters, the Z85 text of 32 bytes.
    for (const std::string& clientSecret : {std::string(), own.secretKey}) {
        RemoteInferenceClient client({service.endpoint(), server.publicKey, clientSecret}, 1);
        ASSERT_EQ(client.publicKey().size(), 40u);
        if (!clientSecret.empty()) {
            EXPECT_EQ(client.publicKey(), own.publicKey);
        }
        TensorMap outputs;
        expectSegmentation(ask(client, outputs), outputs);
    }
    EXPECT_EQ(service.requestCount(), 2u);

    // Another server's key, and plaintext towards an encrypting service: nothing completes, the
    // handshake's failure ends the wait, and no secret key shows.
    struct Row {
        const char* what;
        std::string serverKey;
        std::string clientSecret;
    };
    // The first row encrypts towards a key the service doesn't hold; the second has no server key
    // and so speaks plaintext to a service that requires CURVE.
    const Row rows[] = {{"another server's key", makeCurveKeys().publicKey, own.secretKey},
                        {"plaintext", "", ""}};
    const fs::path cacheRoot = inferencetest::scratchPath("inference-curve-cache");
    fs::remove_all(cacheRoot);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Capturing starts before the client is built, so messages from its constructor are
        // searched for secrets too. It must be ended in every row, since a second capture can't
        // start while one is running.
        testing::internal::CaptureStderr();
        // At 60 s per heartbeat the liveness budget can't end this request, and no deadline is
        // given, so the handshake failure itself has to.
        RemoteInferenceClient client({service.endpoint(), row.serverKey, row.clientSecret}, 1,
                                     timing(milliseconds(60000)));
        client.setCacheFolder("task", "model", cacheRoot.string());
        TensorMap outputs;
        std::string error;
        try {
            ask(client, outputs);
        } catch (const std::runtime_error& failure) {
            error = failure.what();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(error.find("handshake failed"), std::string::npos) << error;
        EXPECT_NE(error.find(service.endpoint()), std::string::npos) << error;
        EXPECT_TRUE(outputs.empty());
        for (const std::string& secret : {own.secretKey, server.secretKey}) {
            EXPECT_EQ(error.find(secret), std::string::npos);
            EXPECT_EQ(log.find(secret), std::string::npos);
            // The iterator throws on a missing folder, so setting the cache folder must already
            // have created it, even though no reply was stored.
            for (const auto& entry : fs::recursive_directory_iterator(cacheRoot))
                EXPECT_EQ(entry.path().string().find(secret), std::string::npos);
        }
    }
    // Still the two requests from the accepted clients: neither refused connection got a request
    // through.
    EXPECT_EQ(service.requestCount(), 2u);
}

TEST(RemoteInferenceSecurity, ConnectionChecks)
{
    const CurveKeys keys = makeCurveKeys();
    struct Row {
        InferenceConnection connection;
        const char* refusal; // null: accepted
    };
    // The refused rows sit close to accepted ones: port 65535 against 65536, [::1] against [::2],
    // and a name that merely begins with localhost. A key with its first character cut has 39
    // characters, while forty quotation marks have the right length but lie outside the Z85
    // alphabet.
    const Row rows[] = {
        {{"tcp://127.0.0.1:7764", "", ""}, nullptr},
        {{"tcp://127.0.0.1:7764/gpu0", "", ""}, nullptr},
        {{"tcp://127.8.9.10:1", "", ""}, nullptr},
        {{"tcp://localhost:65535", "", ""}, nullptr},
        {{"tcp://[::1]:7764", "", ""}, nullptr},
        {{"tcp://10.1.2.3:7764", keys.publicKey, ""}, nullptr},
        {{"tcp://192.0.2.7:7764/x", keys.publicKey, keys.secretKey}, nullptr},
        {{"tcp://10.1.2.3:7764", "", ""}, "plaintext is allowed only to a loopback address"},
        {{"tcp://[::2]:7764", "", ""}, "plaintext is allowed only to a loopback address"},
        {{"tcp://localhost.example:7764", "", ""}, "plaintext is allowed only to a loopback address"},
        {{"ipc:///tmp/inference", "", ""}, "only tcp:// is accepted"},
        {{"tcp://127.0.0.1", "", ""}, "no port"},
        {{"tcp://127.0.0.1:0", "", ""}, "outside 1 to 65535"},
        {{"tcp://127.0.0.1:65536/gpu0", "", ""}, "outside 1 to 65535"},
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
        bv::inference::CheckedConnection checked;
        std::string error;
        const bool accepted = bv::inference::checkConnection(row.connection, checked, error);
        if (!row.refusal) {
            // Checked only: a client would start connecting, and only 127.0.0.1 is ours.
            EXPECT_TRUE(accepted) << error;
            // Encryption follows from the presence of a server key alone; a client secret without
            // one is refused in the last row.
            EXPECT_EQ(checked.encrypted, !row.connection.serverPublicKey.empty());
            EXPECT_EQ(checked.endpoint.find('/', 6), std::string::npos);
            continue;
        }
        EXPECT_FALSE(accepted);
        try {
            // The constructor has to apply the same check as the free function and name the
            // endpoint in its message, so that a refused connection never becomes a client.
            RemoteInferenceClient client(row.connection, 1);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& refused) {
            const std::string message = refused.what();
            EXPECT_NE(message.find(row.refusal), std::string::npos) << message;
            EXPECT_NE(message.find(row.connection.endpoint), std::string::npos) << message;
            // Searching for an empty string finds it at position 0, so without this guard every
            // row lacking a secret would fail.
            if (!row.connection.clientSecretKey.empty()) {
                EXPECT_EQ(message.find(row.connection.clientSecretKey), std::string::npos);
            }
        }
    }
}

// Replies stored by an earlier run would answer requests that these tests expect the service to
// see. The folder is only removed, not created; removing one that doesn't exist is no error.
fs::path freshFolder(const char* name)
{
    const fs::path folder = inferencetest::scratchPath(name);
    fs::remove_all(folder);
    return folder;
}

TEST(RemoteInferenceCache, RepeatedRequestsAnsweredFromTheCache)
{
    const fs::path root = freshFolder("inference-client-cache");
    std::string endpoint;
    {
        // The service lives only in this block. Its endpoint text is kept outside, so that later
        // clients point at an address where it no longer answers.
        ScriptedInferenceService service(answering());
        endpoint = service.endpoint();
        RemoteInferenceClient client({endpoint + "/gpu0", "", ""}, 1);
        client.setCacheFolder("person_masking", "people.onnx", root.string());
        // The path is built as root, then model, then the task name with the endpoint's suffix.
        // Two tails thus never share replies, and the gpu1 client below has to ask the service
        // again.
        EXPECT_EQ(client.cacheFolder(), (root / "people.onnx" / "person_masking_gpu0").string());
        TensorMap outputs;
        expectSegmentation(ask(client, outputs), outputs);
        expectSegmentation(ask(client, outputs), outputs);
        EXPECT_EQ(service.requestCount(), 1u);
        // Another tail keeps another folder.
        RemoteInferenceClient other({endpoint + "/gpu1", "", ""}, 1);
        other.setCacheFolder("person_masking", "people.onnx", root.string());
        expectSegmentation(ask(other, outputs), outputs);
        EXPECT_EQ(service.requestCount(), 2u);
    }
    const fs::path folder = root / "people.onnx" / "person_masking_gpu0";
    // The file name is the request's hash as 16 hex digits with leading zeros, computed here from
    // the same metadata and inputs that ask() sends.
    const fs::path file = folder / bv::formatString("%016llx", static_cast<unsigned long long>(
                                                                   bv::hashInferenceRequest(kMetadata, sampleInputs())));
    ASSERT_TRUE(fs::is_regular_file(file));
    // Two equal requests leave exactly one entry, so no second reply and no temporary file may
    // stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // The service is gone: a new client answers the same request from the cache, within a
    // deadline far too short for any exchange.
    const auto soon = [] { return std::chrono::steady_clock::now() + milliseconds(50); };
    // This client uses compression mode 0 while the reply was stored by one built with 1, so the
    // setting must not enter the key.
    RemoteInferenceClient client({endpoint + "/gpu0", "", ""}, 0, timing(milliseconds(60000)));
    client.setCacheFolder("person_masking", "people.onnx", root.string());
    TensorMap outputs;
    expectSegmentation(ask(client, outputs, soon()), outputs);
    // The metadata is part of the key: a different variant misses the cache, goes to the absent
    // service and runs into the deadline.
    EXPECT_THROW(client.request(Json(Json::object{{"variant", Json("large")}}), sampleInputs(), outputs, soon()),
                 std::runtime_error);

    // A reply stored as the service sent it with compression on reads back the same with it off.
    const cv::Mat large(40, 40, CV_16UC1, cv::Scalar(4321));
    const std::vector<uint8_t> compressed =
        inferencetest::payloadOf(Json(Json::object{{"model", Json("people")}}), {{"depth", large}}, 1);
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before the next request reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(compressed.data()), std::streamsize(compressed.size()));
    ask(client, outputs, soon());
    ASSERT_EQ(outputs.count("depth"), 1u);
    EXPECT_EQ(cv::countNonZero(outputs.at("depth") != large), 0);

    // An empty or truncated file is a miss, and the service's reply replaces it.
    ScriptedInferenceService service(answering());
    // The first pass leaves an empty file and the second keeps half of the payload. In between,
    // the first pass has stored a good reply, which is overwritten again here.
    for (const size_t keep : {size_t(0), compressed.size() / 2}) {
        SCOPED_TRACE(keep);
        fs::resize_file(file, 0);
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(compressed.data()), std::streamsize(keep));
        RemoteInferenceClient fresh({service.endpoint() + "/gpu0", "", ""}, 1);
        fresh.setCacheFolder("person_masking", "people.onnx", root.string());
        expectSegmentation(ask(fresh, outputs), outputs);
        // A changed size shows that the damaged file was replaced. The older client, which has no
        // service to reach, then confirms that the new contents can be read.
        EXPECT_NE(fs::file_size(file), keep);
        TensorMap again;
        expectSegmentation(ask(client, again, soon()), again);
    }
    EXPECT_EQ(service.requestCount(), 2u);
}

TEST(RemoteInferenceLimits, RepliesAboveTheLimitAreRefused)
{
    const cv::Mat big(100, 100, CV_8UC1, cv::Scalar(1));
    ScriptedInferenceService service([&](const Event& event) {
        if (!event.request)
            return std::vector<Frames>{};
        // The script picks the size by the request's metadata, so one service covers both the
        // refused and the accepted reply. The small matrix is left unfilled, which is why only its
        // size is compared.
        const bool small = event.request->metadata["size"].stringValue() == "small";
        return std::vector<Frames>{replyFrames(Json(), {{"t", small ? cv::Mat(4, 4, CV_8UC1) : big}})};
    });
    InferenceTiming limited = timing(milliseconds(20));
    // The limit lies between the two replies: the small tensor holds 16 bytes and the big one
    // 10,000.
    limited.maxReplyBytes = 4096;
    RemoteInferenceClient client({service.endpoint(), "", ""}, 1, limited);
    TensorMap outputs = {{"kept", cv::Mat(1, 1, CV_8UC1)}};
    try {
        client.request(Json(Json::object{{"size", Json("big")}}), {}, outputs);
        ADD_FAILURE() << "a reply of 10,000 bytes passed the limit of 4096";
    } catch (const std::runtime_error& refused) {
        EXPECT_NE(std::string(refused.what()).find("more than 4096 bytes"), std::string::npos) << refused.what();
    }
    // As with a missed deadline, a refused reply leaves the caller's map as it was.
    EXPECT_EQ(outputs.count("kept"), 1u);
    // A reply within the limit still comes, on the same client.
    client.request(Json(Json::object{{"size", Json("small")}}), {}, outputs);
    EXPECT_EQ(outputs.at("t").size(), cv::Size(4, 4));
}

TEST(RemoteInferenceThreads, ClientsOnFourThreadsShareTheContext)
{
    ScriptedInferenceService service(answering());
    std::vector<std::thread> threads;
    // Each thread counts in its own element of a vector that never grows, so no lock is needed.
    // The totals are read only after the joins.
    std::vector<int> answered(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // A new client in every round means sockets are opened and closed on one thread while
            // the others are in the middle of a request.
            for (int round = 0; round < 3; ++round) {
                RemoteInferenceClient client({service.endpoint(), "", ""}, 1);
                TensorMap outputs;
                if (ask(client, outputs)["model"].stringValue() == "people" && outputs.count("segmentation"))
                    ++answered[size_t(t)];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(answered, std::vector<int>(4, 3));
    EXPECT_EQ(service.requestCount(), 12u);
}

TEST(SlamInferenceClient, OptionsTensorsTimeoutsAndFailuresAsAnswers)
{
    const fs::path root = freshFolder("inference-slam-client");
    // The mode option steers the answer: "silent" gets none, "wrong" adds a 16-bit tensor to the
    // echo, and a request without a mode gets its image back unchanged.
    ScriptedInferenceService service([](const Event& event) {
        if (!event.request)
            return std::vector<Frames>{};
        if (event.request->metadata["mode"].stringValue() == "silent")
            return std::vector<Frames>{};
        TensorMap reply = {{"echo", event.request->tensors.at("image")}};
        if (event.request->metadata["mode"].stringValue() == "wrong")
            reply["wrong"] = cv::Mat(2, 2, CV_16UC1);
        return std::vector<Frames>{replyFrames(event.request->metadata, reply)};
    });
    bv::inference::SlamInferenceClient client({service.endpoint(), "", ""}, 1);
    client.setUpReplyCache("person_masking", "model", root.string());
    bv::InferenceTensor image;
    // The shape reads rows, columns, channels, so 2 x 3 x 2 needs these 12 bytes. It travels as a
    // two-channel matrix 3 wide and 2 high, which the checks on the sent tensor confirm.
    image.shape = {2, 3, 2};
    image.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bv::InferenceTensors outputs;
    std::string error;
    // An option text above 64 KiB travels like any other, with the cache on.
    const std::string longText(70 * 1024, 'x');
    ASSERT_TRUE(client.request("person_masking", {{"image", image}}, {{"long", longText}}, 30.0, outputs, error))
        << error;
    ASSERT_EQ(outputs.count("echo"), 1u);
    EXPECT_EQ(outputs.at("echo").shape, image.shape);
    EXPECT_EQ(outputs.at("echo").bytes, image.bytes);
    // The count must hold before the first request is indexed. Options arrive as metadata entries
    // under their own names.
    ASSERT_EQ(service.requestCount(), 1u);
    EXPECT_EQ(service.requests()[0].metadata["long"].stringValue(), longText);
    const cv::Mat sent = service.requests()[0].tensors.at("image");
    EXPECT_EQ(sent.type(), CV_8UC2);
    EXPECT_EQ(sent.size(), cv::Size(3, 2));

    struct Row {
        const char* what;
        bv::InferenceTensors inputs;
        bv::InferenceOptions options;
        double timeout;
        const char* error;
    };
    // The 12 bytes still match the shape {12}, so the rank is the only thing to refuse. The next
    // tensor is the reverse: a valid rank with 11 bytes where the shape needs 12.
    bv::InferenceTensor rank1 = image;
    rank1.shape = {12};
    bv::InferenceTensor inconsistent = image;
    inconsistent.bytes.pop_back();
    // NaN compares false with everything, so a test for "zero or less" would let it through; the
    // time-out must be required to be positive. The depth code 2 in the last row is OpenCV's
    // CV_16U.
    const Row rows[] = {
        {"rank 1", {{"image", rank1}}, {}, 30.0, "rank 1"},
        {"bytes short of the shape", {{"image", inconsistent}}, {}, 30.0, "does not hold"},
        {"a zero time-out", {{"image", image}}, {}, 0.0, "positive number of seconds"},
        {"a NaN time-out", {{"image", image}}, {}, std::nan(""), "positive number of seconds"},
        {"a silent service", {{"image", image}}, {{"mode", "silent"}}, 0.05, "no reply from"},
        {"a 16-bit reply", {{"image", image}}, {{"mode", "wrong"}}, 30.0, "depth code 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // This interface reports failure differently from RemoteInferenceClient: it returns false
        // with a text and doesn't throw, and it empties the outputs where the other leaves them as
        // they were.
        outputs = {{"stale", image}};
        EXPECT_FALSE(client.request("person_masking", row.inputs, row.options, row.timeout, outputs, error));
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        EXPECT_TRUE(outputs.empty());
    }
}

} // namespace remote_inference_client_test
