// A tracking service for the XR session's tests: an XR channel server with a scripted handler.
//
//   kv_xr_fake_service <scope> <call log> [--refuse-start] [--block-maps <marker>] [--big-maps] [--silent]
//
// The channel's object names get <scope> appended. Every handler call appends a line to the call
// log ("<slot> <operation> <arguments>") before its reply goes out. Standard output gets "ready"
// once the server runs (with --big-maps, the sparse map holds 870,000 points, about 10 MB); standard input takes "restart" (stop and start the server, answered
// "restarted") and "quit". With --block-maps, getSparseMap creates <marker> and never returns.
// With --silent the service creates the buffers and holds the service activity but reads no
// request and answers nothing: a service that lives and stays silent.
//
// The scripted answers: a pose at the requested time whose translation is (frame of reference,
// time, 1); times below 0 have nothing newer (5), time 99 fails with 7; the depth frame at time
// 4 is invalid (4); property p reads (p, p + 0.5, -1); property 99 and the options "bad" fail
// with 8 and 9.

#include "xr/channel/XRIPCChannel.h"
#include "xr/channel/XRIPCObjects.h"
#include <KV/XRIPCServer.h>

#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Serves an XR channel with scripted answers, so a test can work out the expected values
// beforehand and read in the log which calls arrived with which arguments. main sets the channel
// scope, builds one ScriptedHandler, runs it behind an XRIPCServer and obeys lines on standard
// input until "quit" or the end of input. Each override logs first and then fills its reply; where
// it returns a number, 0 is success and the others are scripted failures. The mutex around the log
// and the atomic running flag let handler calls come from several threads. With --silent neither
// handler nor server is built.
class ScriptedHandler : public KV::XRIPCServerHandler
{
public:
    // The log is opened for appending, so services run one after another can share a file. If it
    // cannot be opened, the handler still answers and log() writes nothing.
    ScriptedHandler(const std::string& logPath, bool refuseStart, std::string blockMarker, bool bigMaps)
        : m_log(std::fopen(logPath.c_str(), "a")), m_refuseStart(refuseStart), m_blockMarker(std::move(blockMarker))
    {
        if (bigMaps) {
            // 2,610,000 floats of 4 bytes make 10,440,000 bytes. The map is built once here, so no
            // request has to wait for it to be generated.
            std::vector<float> points(3 * 870000);
            for (size_t i = 0; i < points.size(); ++i)
                points[i] = float(i % 1000);
            m_bigMap.copyFromRawData(int32_t(points.size() / 3), points.data(), nullptr, nullptr, nullptr, 0, nullptr);
        }
    }
    ~ScriptedHandler() override
    {
        if (m_log)
            std::fclose(m_log);
    }

    bool start(const KV::XRSessionSettings& settings) override
    {
        log("0 start %d %d", settings.trackingMode, settings.options);
        // With --refuse-start the flag stays false, so isRunning agrees with the refusal returned
        // to the caller.
        m_running = !m_refuseStart;
        return !m_refuseStart;
    }
    void stop() override
    {
        log("1 stop");
        m_running = false;
    }
    bool isRunning() override
    {
        log("2 isRunning");
        return m_running;
    }
    int32_t readLastWorldPose(int32_t frameOfReference, KV::XRPose& pose, double time) override
    {
        log("3 readLastWorldPose %d %g", frameOfReference, time);
        // On either failure the pose is left as the caller passed it.
        if (time < 0)
            return 5;
        if (time == 99)
            return 7;
        fill(pose, frameOfReference, time);
        return 0;
    }
    void predictWorldPose(int32_t frameOfReference, double time, KV::XRPose& pose, const KV::XRPose& hint) override
    {
        log("4 predictWorldPose %d %g %s", frameOfReference, time, hint.isValid() ? "hint" : "nohint");
        fill(pose, frameOfReference, time);
        // A valid hint replaces the x translation with its own time, which shows in the reply that
        // the hint arrived. Frame of reference 2 at time 5 gives (2, 5, 1) without a hint and (3,
        // 5, 1) with a hint of time 3.
        if (hint.isValid())
            pose.values[0] = float(hint.time);
    }
    void reset() override { log("5 reset"); }
    void resetPlaneDetection() override { log("6 resetPlaneDetection"); }
    void getRoomLayout(KV::Mesh& first, KV::Mesh& second) override
    {
        log("7 getRoomLayout");
        // The two strips differ in size, 4 faces over 6 vertices and 8 over 10, so a reply with
        // the meshes swapped can be told apart.
        strip(first, 4);
        strip(second, 8);
    }
    void getSparseMap(KV::Mesh& points, KV::Mesh& lines) override
    {
        log("9 getSparseMap");
        if (!m_blockMarker.empty()) {
            // The marker appears only once the call is inside the handler, so a test can wait for
            // the file before it acts on the blocked service. The log's lock is already released
            // by then, and other calls can still log.
            std::fclose(std::fopen(m_blockMarker.c_str(), "w"));
            // pause() returns after a signal handler has run, so the loop is what keeps the call
            // from ever ending.
            for (;;)
                pause();
        }
        // The big map holds a mesh only with --big-maps. `lines` is then left untouched.
        if (m_bigMap.numberOfMeshes() > 0) {
            points = m_bigMap;
            return;
        }
        // The first argument of copyFromRawData counts vertices, not floats: these 9 floats are 3
        // points, and the 12 below are 4.
        const float p[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        points.copyFromRawData(3, p, nullptr, nullptr, nullptr, 0, nullptr);
        const float l[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        lines.copyFromRawData(4, l, nullptr, nullptr, nullptr, 0, nullptr);
    }
    void getGlobalSparseLineMap(KV::Mesh& lines) override
    {
        log("10 getGlobalSparseLineMap");
        // Six vertices numbered straight through, from (0, 1, 2) to (15, 16, 17), so a lost or
        // shifted value shows.
        float l[18];
        for (int i = 0; i < 18; ++i)
            l[i] = float(i);
        lines.copyFromRawData(6, l, nullptr, nullptr, nullptr, 0, nullptr);
    }
    void getDenseMap(KV::Mesh& mesh) override
    {
        log("11 getDenseMap");
        strip(mesh, 1);
    }
    void setTrackerPaused(bool paused) override { log("12 setTrackerPaused %d", paused ? 1 : 0); }
    int32_t readLastVisibleFrame(KV::ColorFrame& frame, double time) override
    {
        log("13 readLastVisibleFrame %g", time);
        if (time < 0)
            return 5;
        // Seed 3 sets this image apart from the stereo pair's, which use 1 and 2.
        frame = KV::ColorFrame(new KV::ColorFrame::That(colour(8, 6, time, 3)));
        return 0;
    }
    int32_t readLastDepthFrame(KV::DepthFrame& frame, double time) override
    {
        log("14 readLastDepthFrame %g", time);
        if (time < 0)
            return 5;
        if (time == 4)
            return 4;
        auto depth = std::make_shared<DepthFrameData>();
        depth->metadata.recordedIntrinsics = KV::Intrinsics(4, 3, 30, 30, 2, 1.5f, 0, 0, 0, 0, 0);
        depth->metadata.depthSource = 3;
        depth->metadata.recordedTimestamp = time;
        depth->millimeterImage.allocate(4, 3);
        // Column and row can both be read from a depth: column 3 of row 2 holds 1000 + 3 + 20 =
        // 1023. A transposed or shifted image therefore gives other values.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                depth->millimeterImage.row(y)[x] = float(1000 + x + 10 * y);
        frame = KV::DepthFrame(new KV::DepthFrame::That(depth));
        return 0;
    }
    int32_t readLastStereoPair(KV::MultiCameraColorFrame& frame, double time) override
    {
        log("15 readLastStereoPair %g", time);
        if (time < 0)
            return 5;
        auto internal = std::make_shared<bv::MultiCameraColorFrame>();
        // Both cameras carry the same time and size and differ only in the seed, so their first
        // luma values are 1 and 2 and their order can be checked.
        internal->addCamera(colour(8, 6, time, 1));
        internal->addCamera(colour(8, 6, time, 2));
        frame = KV::MultiCameraColorFrame(new KV::MultiCameraColorFrame::That(internal));
        return 0;
    }
    void readOpenVRTrackingStatus(KV::OpenVRTrackingStatus& status, const char* device) override
    {
        log("16 readOpenVRTrackingStatus %s", device);
        // The length of the name stands in for a status, so the reply shows whether the string
        // came through whole: "abc" gives 3. `device` must not be null.
        status.status = int32_t(std::strlen(device));
        status.flags[0] = 1;
    }
    void getCurrentMetrics(KV::PerformanceMetrics& metrics) override
    {
        log("17 getCurrentMetrics");
        metrics.trackingFps = 30;
        metrics.trackerValue = 7;
    }
    int32_t setDynamicOptions(const char* options) override
    {
        log("18 setDynamicOptions %s", options);
        return std::strcmp(options, "bad") == 0 ? 9 : 0;
    }
    void getCurrentPontraEngineInternalState(KV::PontraEngineInternalState& state) override
    {
        log("19 getCurrentPontraEngineInternalState");
        // The bytes wrap at 256: byte 19 is 247 and byte 20 is 260 - 256 = 4. As 13 is odd, the
        // pattern repeats only after 256 bytes, so a cut or shifted record is noticed.
        for (size_t i = 0; i < KV::PontraEngineInternalState::kRecordBytes; ++i)
            state.data()[i] = uint8_t(i * 13);
    }
    int32_t setNumericalProperty(int32_t property, const float* values, int32_t count) override
    {
        std::string text;
        // Each value brings its own leading space and six decimals, so 0.5 is logged as "
        // 0.500000" and a count of 0 adds nothing to the line.
        for (int32_t i = 0; i < count; ++i)
            text += " " + std::to_string(values[i]);
        log("20 setNumericalProperty %d %d%s", property, count, text.c_str());
        return property == 99 ? 8 : 0;
    }
    int32_t getNumericalProperty(int32_t property, float* values, int32_t& count) override
    {
        log("21 getNumericalProperty %d", property);
        if (property == 99)
            return 8;
        // `values` needs room for three floats; `count` is only set here, never read as a limit.
        // For property 99 neither is touched.
        values[0] = float(property);
        values[1] = float(property) + 0.5f;
        values[2] = -1;
        count = 3;
        return 0;
    }

private:
    // The attribute has the compiler check the arguments against the format. Its positions are 2
    // and 3 because the implicit `this` is the first argument.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // Held for the whole line, so that calls on different threads cannot mix their text.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_log)
            return;
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(m_log, format, arguments);
        va_end(arguments);
        std::fputc('\n', m_log);
        // Flushed at each line, so a test that has received the reply finds the call in the file
        // while the service is still running.
        std::fflush(m_log);
    }
    // The status repeats the frame of reference. pose.time keeps the full double, while the time
    // in the translation is narrowed to float, so compare the two with that in mind.
    static void fill(KV::XRPose& pose, int32_t frameOfReference, double time)
    {
        pose.time = time;
        pose.status = frameOfReference;
        pose.matrix = KV::Matrix4::identity();
        pose.matrix.atRowCol(0, 3) = float(frameOfReference);
        pose.matrix.atRowCol(1, 3) = float(time);
        pose.matrix.atRowCol(2, 3) = 1;
    }
    // A strip of `faces` triangles over faces + 2 vertices.
    static void strip(KV::Mesh& mesh, int faces)
    {
        // The vertices zigzag between y = 0 and y = 1, and each triangle takes three in a row. Two
        // faces use (0,0,0), (1,1,0), (2,0,0) and (3,1,0) with the indices 0 1 2 and 1 2 3.
        std::vector<float> vertices;
        for (int i = 0; i < faces + 2; ++i)
            vertices.insert(vertices.end(), {float(i), float(i % 2), 0});
        std::vector<int32_t> indices;
        for (int i = 0; i < faces; ++i)
            indices.insert(indices.end(), {i, i + 1, i + 2});
        mesh.copyFromRawData(faces + 2, vertices.data(), nullptr, nullptr, nullptr, faces, indices.data());
    }
    static std::shared_ptr<ColorFrameData> colour(int width, int height, double time, uint8_t seed)
    {
        auto colour = ColorFrameData::create();
        colour->allocatePlanes(width, height);
        // Only the luma is filled here, rising by 7 a pixel and wrapping at 256: in an 8 x 6 image
        // with seed 3 the last pixel is 3 + 47 * 7 = 332, stored as 76.
        for (int i = 0; i < width * height; ++i)
            colour->planes->luma.pixels.data()[i] = uint8_t(seed + i * 7);
        ImageMetadata m;
        m.intrinsics = KV::Intrinsics(width, height, 50, 50, width / 2.f, height / 2.f, 0, 0, 0, 0, 0);
        m.cameraKind = 6;
        m.timestamp = time;
        colour->setMetadata(m);
        return colour;
    }

    std::mutex m_mutex;
    FILE* m_log;
    bool m_refuseStart;
    std::string m_blockMarker;
    std::atomic<bool> m_running{false};
    // Filled only in the constructor and just read afterwards, so it is used without the lock.
    KV::Mesh m_bigMap;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <scope> <call log> [--refuse-start] [--block-maps <marker>]\n", argv[0]);
        return 2;
    }
    bool refuseStart = false;
    bool bigMaps = false;
    bool silent = false;
    std::string blockMarker;
    // An argument that is not recognised is passed over without a message, and so is --block-maps
    // when no marker follows it.
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--refuse-start") == 0)
            refuseStart = true;
        else if (std::strcmp(argv[i], "--big-maps") == 0)
            bigMaps = true;
        else if (std::strcmp(argv[i], "--block-maps") == 0 && i + 1 < argc)
            blockMarker = argv[++i];
        else if (std::strcmp(argv[i], "--silent") == 0)
            silent = true;
    }
    // Set before any channel object is made, since the scope becomes part of the object names; the
    // silent branch reads it back through xrChannelScope().
    KV::setXRChannelScope(argv[1]);
    if (silent) {
        KV::XRIPCChannel channel(KV::XRIPCChannel::Side::Service, KV::xrChannelScope());
        // The activity is started only once the channel's buffers exist, so a client that sees a
        // live service also finds its channel.
        if (!channel.initialize() || !KV::mutableServerActivity().start())
            return 1;
        std::cout << "ready" << std::endl;
        std::string command;
        // Any line but "quit" is dropped, so "restart" gets no answer in this mode. The end of
        // input also ends the loop, and the service does not outlive a parent that closes the
        // pipe.
        while (std::getline(std::cin, command) && command != "quit") {
        }
        KV::mutableServerActivity().stop();
        return 0;
    }
    // Declared before the server, and so destroyed after it: the server holds only a plain pointer
    // to the handler.
    ScriptedHandler handler(argv[2], refuseStart, blockMarker, bigMaps);
    KV::XRIPCServer server;
    server.handler = &handler;
    if (!server.start())
        return 1;
    // std::endl flushes, which a parent waiting for this word on a pipe depends on.
    std::cout << "ready" << std::endl;
    std::string command;
    while (std::getline(std::cin, command) && command != "quit") {
        // The same handler serves the restarted server, so the log goes on in the same file. After
        // "failed" the loop keeps reading, and another "restart" may be tried.
        if (command == "restart") {
            server.stop();
            const bool started = server.start();
            std::cout << (started ? "restarted" : "failed") << std::endl;
        }
    }
    server.stop();
    return 0;
}
