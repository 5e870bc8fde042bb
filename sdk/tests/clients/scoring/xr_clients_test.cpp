// The XR channel across processes, every program built on the installed library: a tracking
// service plays the faster TUM stretch and serves each set's ground-truth pose with the set's
// frames; the C++ application (KV::XRSession) and the C one (KV_XRSession_ functions), each in
// its own run of the service, read the latest world pose at each pose's time until the service
// has nothing newer. Both must read every pose the service was given, field for field, at the
// set's depth time; the C++ one also each set's 640 × 480 depth frame. A second service plays the
// same recording through the engine's RGB-D mode (7) and serves the poses it tracks: both
// applications must read what it served, field for field, one pose a set, and the poses are scored
// against the ground truth by the reference ATE. The tracking mode an application starts tracking
// with persists, in a temporary documents folder, across restarts of the engine's service.
//
// An application of the shared library cannot scope the channel's names, so runs hold the lock
// the channel's own recorded tests hold, and skip when another service runs under those names.

#include "ClientPrograms.h"
#include "ReferenceTrajectoryMetrics.h"
#include "SharedRecordings.h"
#include "ServiceProcess.h"
#include "recorded/UnscopedChannelLock.h"

#include <KV/XRRecords.h>
#include <KV/XRSession.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// The fields of two poses, padding aside, byte for byte; the times apart.
bool samePoseFields(const KV::XRPose& a, const KV::XRPose& b)
{
    return std::memcmp(a.flags, b.flags, sizeof(a.flags)) == 0 && a.status == b.status &&
           std::memcmp(a.times, b.times, sizeof(a.times)) == 0 &&
           std::memcmp(&a.matrix, &b.matrix, sizeof(a.matrix)) == 0 &&
           std::memcmp(a.values, b.values, sizeof(a.values)) == 0;
}

template <typename T> bool take(std::ifstream& in, T& value)
{
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof(value)));
}

// The faster stretch's recording and the ground-truth pose given for each set (camera to
// world), with the channel's names held for the test.
class XRClients : public testing::Test
{
protected:
    void SetUp() override
    {
        bool absent = false;
        const clienttest::SharedRecording* recorded = clienttest::recordedStretch("fast", {"--codec", "1"}, absent);
        if (absent)
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        ASSERT_NE(recorded, nullptr);
        recording = recorded->path;
        truth = recorded->truth;
        std::ofstream out(posesFile, std::ios::binary);
        for (const clienttest::StampedPose& t : truth) {
            KV::XRPose pose;
            pose.flags[0] = 1;
            pose.time = t.time;
            pose.matrix = KV::Matrix4::identity();
            for (int column = 0; column < 4; ++column)
                for (int row = 0; row < 3; ++row)
                    pose.matrix.m[4 * column + row] = float(t.pose.matrix()(row, column));
            out.write(reinterpret_cast<const char*>(&pose), sizeof(pose));
            given.push_back(pose);
        }
        ASSERT_TRUE(bool(out));
        ASSERT_TRUE(lock.held());
        if (KV::XRSession::isTheServiceProcessCurrentlyRunning())
            GTEST_SKIP() << "another XR service runs under the channel's own names";
    }
    void TearDown() override
    {
        std::remove(posesFile.c_str());
    }

    std::string recording; // shared with the other cases that play it
    const std::string posesFile = clienttest::scratchPath("xr_fast.poses");
    std::vector<clienttest::StampedPose> truth;
    std::vector<KV::XRPose> given;
    kvxrtest::UnscopedChannelLock lock;
};

TEST_F(XRClients, TheCppAndTheCApplicationReadTheServicesPoses)
{
    struct Client {
        const char* name;
        const char* program;
        bool withFrames; // the C++ client writes each set's frames after its pose
    } clients[] = {{"C++", KV_XR_CPP_CLIENT, true}, {"C", KV_XR_C_CLIENT, false}};
    std::vector<std::vector<KV::XRPose>> readBy;
    for (const Client& client : clients) {
        SCOPED_TRACE(client.name);
        const std::string output = clienttest::scratchPath("xr_" + std::string(client.withFrames ? "cpp" : "c") + ".read");
        xrtest::ServiceProcess service;
        ASSERT_TRUE(service.start({KV_XR_SERVICE, recording, posesFile}));
        EXPECT_EQ(clienttest::runProgram({client.program, output}), 0) << "every pose read, then nothing newer";
        EXPECT_EQ(service.end(), 0);

        std::vector<KV::XRPose> poses;
        std::ifstream in(output, std::ios::binary);
        for (KV::XRPose pose; take(in, pose);) {
            poses.push_back(pose);
            if (!client.withFrames)
                continue;
            double depthTime = 0, colourTime = 0;
            int32_t depthWidth = 0, depthHeight = 0, colourWidth = 0, colourHeight = 0;
            uint64_t depthHash = 0, colourHash = 0;
            ASSERT_TRUE(take(in, depthTime) && take(in, depthWidth) && take(in, depthHeight) &&
                        take(in, depthHash) && take(in, colourTime) && take(in, colourWidth) &&
                        take(in, colourHeight) && take(in, colourHash));
            EXPECT_EQ(depthTime, pose.time);
            EXPECT_EQ(depthWidth, 640);
            EXPECT_EQ(depthHeight, 480);
        }
        std::remove(output.c_str());
        ASSERT_EQ(poses.size(), given.size());
        for (size_t i = 0; i < poses.size(); ++i) {
            EXPECT_TRUE(samePoseFields(poses[i], given[i])) << "pose " << i;
            EXPECT_NEAR(poses[i].time, given[i].time, 1e-6) << "the set's depth time, pose " << i;
            if (HasFailure())
                break;
        }
        readBy.push_back(poses);
    }
    ASSERT_EQ(readBy.size(), 2u);
    ASSERT_EQ(readBy[0].size(), readBy[1].size());
    for (size_t i = 0; i < readBy[0].size(); ++i)
        EXPECT_EQ(std::memcmp(&readBy[0][i].time, &readBy[1][i].time, sizeof(double)), 0) << i;
    std::printf("fast stretch over the XR channel: %zu poses read by each application\n", readBy[0].size());
}

// The poses of a file of 160-byte records.
std::vector<KV::XRPose> readPoses(const std::string& path, bool withFrames)
{
    std::vector<KV::XRPose> poses;
    std::ifstream in(path, std::ios::binary);
    constexpr size_t kFrameFields = 2 * (sizeof(double) + 2 * sizeof(int32_t) + sizeof(uint64_t));
    for (KV::XRPose pose; take(in, pose);) {
        poses.push_back(pose);
        if (withFrames)
            in.ignore(kFrameFields);
    }
    return poses;
}

TEST_F(XRClients, TheApplicationsReadThePosesTheEngineTracks)
{
    struct Client {
        const char* name;
        const char* program;
        bool withFrames;
    } clients[] = {{"C++", KV_XR_CPP_CLIENT, true}, {"C", KV_XR_C_CLIENT, false}};
    for (const Client& client : clients) {
        SCOPED_TRACE(client.name);
        const std::string output = clienttest::scratchPath("xr_engine_" + std::string(client.withFrames ? "cpp" : "c"));
        const std::string served = output + ".served", metrics = output + ".metrics";
        const std::string servedMetrics = metrics + ".served";
        xrtest::ServiceProcess service;
        ASSERT_TRUE(service.start({KV_XR_ENGINE_SERVICE, recording, served, servedMetrics}));
        // The C application also reads the engine's timing after the last pose.
        std::vector<std::string> command = {client.program, output};
        if (!client.withFrames)
            command.push_back(metrics);
        EXPECT_EQ(clienttest::runProgram(command), 0) << "every pose read, then nothing newer";
        EXPECT_EQ(service.end(), 0);
        const std::vector<KV::XRPose> read = readPoses(output, client.withFrames);
        const std::vector<KV::XRPose> sent = readPoses(served, false);
        if (!client.withFrames) {
            std::vector<KV::PerformanceMetrics> got, gave;
            std::ifstream in(metrics, std::ios::binary), out(servedMetrics, std::ios::binary);
            for (KV::PerformanceMetrics m; take(in, m);)
                got.push_back(m);
            for (KV::PerformanceMetrics m; take(out, m);)
                gave.push_back(m);
            ASSERT_EQ(got.size(), sent.size()) << "the metrics read after each pose";
            ASSERT_EQ(gave.size(), got.size());
            // The engine times its frame calls over a window it starts again every few seconds.
            size_t timed = 0;
            const KV::PerformanceMetrics* latest = nullptr;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(std::memcmp(&got[i], &gave[i], sizeof(got[i])), 0) << "the service's metrics, read " << i;
                if (got[i].trackingFps > 0) {
                    ++timed;
                    latest = &got[i];
                    EXPECT_GE(got[i].meanFrameTime, got[i].minFrameTime) << i;
                }
            }
            ASSERT_NE(latest, nullptr) << "timed frame calls";
            EXPECT_GT(latest->meanFrameTime, 0.0f);
            std::printf("the engine's metrics read by the C application: %zu of %zu reads timed, the last %.1f frames "
                        "a second tracked, %.1f ms a frame on average, %.1f ms at least\n",
                        timed, got.size(), latest->trackingFps, latest->meanFrameTime * 1000,
                        latest->minFrameTime * 1000);
        }
        for (const std::string& file : {output, served, metrics, servedMetrics})
            std::remove(file.c_str());

        ASSERT_EQ(sent.size(), truth.size()) << "one pose a set";
        ASSERT_EQ(read.size(), sent.size());
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_TRUE(samePoseFields(read[i], sent[i])) << "pose " << i;
            EXPECT_EQ(std::memcmp(&read[i].time, &sent[i].time, sizeof(double)), 0) << "pose " << i;
            EXPECT_NEAR(read[i].time, truth[i].time, 5e-4) << "the set's depth time, pose " << i;
            if (HasFailure())
                break;
        }

        std::vector<clienttest::StampedPose> estimated;
        for (const KV::XRPose& pose : read) {
            if (pose.flags[0] == 0 || pose.matrix.hasNan())
                continue;
            Eigen::Matrix4d m;
            for (int column = 0; column < 4; ++column)
                for (int row = 0; row < 4; ++row)
                    m(row, column) = pose.matrix.m[4 * column + row];
            estimated.push_back({pose.time, Eigen::Isometry3d(m)});
        }
        const clienttest::AssociatedPoses poses = clienttest::associate(estimated, truth, 5e-4);
        EXPECT_GE(poses.times.size() + 1, truth.size()) << "every set but the first tracked";
        const double ate = clienttest::absoluteTrajectoryError(poses);
        std::printf("fast stretch over the XR channel from the engine, read by the %s application: %zu poses, "
                    "%zu tracked, ATE %.2f cm (RGB-D dense tracker alone 1.06 cm)\n",
                    client.name, read.size(), poses.times.size(), ate * 100);
        // The in-tree engine test's 1.08 cm with room to spare.
        EXPECT_LT(ate, 0.0135);
    }
}

// The user's folders of the programs this process starts, for the lifetime of the record: HOME and
// the XDG variables that place the documents folder (the previous values come back after).
class ChildDocumentsFolder
{
public:
    explicit ChildDocumentsFolder(const std::string& home)
    {
        set("HOME", home);
        set("XDG_CONFIG_HOME", home + "/.config");
        set("XDG_DOCUMENTS_DIR", home + "/Documents");
    }
    ~ChildDocumentsFolder()
    {
        for (const auto& [name, value] : m_saved) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ChildDocumentsFolder(const ChildDocumentsFolder&) = delete;
    ChildDocumentsFolder& operator=(const ChildDocumentsFolder&) = delete;

private:
    void set(const std::string& name, const std::string& value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.push_back({name, {old != nullptr, old ? old : ""}});
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

// The tracking mode an application starts tracking with outlives the service: the next run, on
// the same documents folder, starts from it; the capture session's keys in the same file stay.
TEST_F(XRClients, TheTrackingModePersistsAcrossARestartOfTheService)
{
    std::string pattern = clienttest::scratchPath("documents_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string home = pattern;
    const std::string settingsFile = home + "/Documents/CaptureSessionSettings.json";
    std::filesystem::create_directories(home + "/Documents");
    {
        std::ofstream(settingsFile) << R"({"report_latency": true})";
    }
    {
        ChildDocumentsFolder documents(home);
        const std::string served = clienttest::scratchPath("xr_mode.served");
        std::vector<std::string> lines;
        for (const int mode : {2, 1}) {
            SCOPED_TRACE(mode);
            xrtest::ServiceProcess service;
            ASSERT_TRUE(service.start({KV_XR_ENGINE_SERVICE, recording, served}));
            lines.push_back(service.readLine());
            EXPECT_EQ(clienttest::runProgram({KV_XR_TRACKING_MODE_CLIENT, std::to_string(mode)}), 0);
            EXPECT_EQ(service.end(), 0);
        }
        xrtest::ServiceProcess restarted;
        ASSERT_TRUE(restarted.start({KV_XR_ENGINE_SERVICE, recording, served}));
        lines.push_back(restarted.readLine());
        EXPECT_EQ(restarted.end(), 0);
        std::remove(served.c_str());
        const std::vector<std::string> expected = {"tracking mode 0", "tracking mode 2", "tracking mode 1"};
        EXPECT_EQ(lines, expected) << "each run starts from the mode the last application asked for";
    }
    std::ifstream in(settingsFile);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find("\"tracking_mode\": 1"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"report_latency\": true"), std::string::npos) << stored;
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

// The service killed under a reading application: its reads fail with status 6 (the figure: how
// long after the kill), a restarted service brings the session's reconnect callback and poses.
TEST_F(XRClients, AnApplicationOutlivesAKilledServiceAndReattaches)
{
    xrtest::ServiceProcess service;
    ASSERT_TRUE(service.start({KV_XR_SERVICE, recording, posesFile}));
    xrtest::ServiceProcess client;
    ASSERT_TRUE(client.start({KV_XR_RECONNECT_CLIENT})) << "a first pose";
    const auto killed = std::chrono::steady_clock::now().time_since_epoch();
    service.kill9();
    const std::string lost = client.readLine();
    int status = -1;
    long long at = 0;
    ASSERT_EQ(std::sscanf(lost.c_str(), "status %d %lld", &status, &at), 2) << lost;
    EXPECT_EQ(status, 6) << lost;
    const double milliseconds =
        double(at - std::chrono::duration_cast<std::chrono::nanoseconds>(killed).count()) / 1e6;

    ASSERT_TRUE(service.start({KV_XR_SERVICE, recording, posesFile}));
    std::vector<std::string> lines;
    for (std::string line = client.readLine(); !line.empty(); line = client.readLine())
        lines.push_back(line);
    EXPECT_EQ(client.end(), 0);
    EXPECT_EQ(service.end(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "reattached");
    EXPECT_EQ(lines.back(), "pose");
    std::printf("a killed service: status 6 at the application %.0f ms after the kill\n", milliseconds);
}

} // namespace
