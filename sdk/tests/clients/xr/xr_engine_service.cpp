// A tracking service on the installed library: it plays a recording without dropping frames
// through the mixed-reality engine in its RGB-D mode (7) and serves, for each synchronized set in
// turn, the engine's pose of the set's depth camera (its time the set's depth time), the set's
// colour frame and its depth frame over the XR channel. A pose request for a time at or after the
// current set's moves playback on to the next set, which the engine then tracks; once the
// recording has ended every request answers status 5. The engine's timing answers metrics
// requests.
//
//   xr_engine_service <recording.bvr> <served poses> [<served metrics>]
//
// Writes each pose it serves, its 160 bytes, to <served poses> as it serves it, and each metrics
// record it serves (72 bytes) to <served metrics>. The tracking mode an application starts
// tracking with is kept in the settings of the user's documents folder, and the next run starts
// from it. Prints "ready" once the server runs, then "tracking mode <n>" (the mode it starts
// from), and ends with its standard input. Exit status 0 after a clean end, 1 on
// wrong arguments or an output that cannot be written, 2 when the recording does not play, 3 when
// the server does not start, 5 when this machine has no OpenGL and 6 when the engine does not
// initialise. Every other request is answered as by a service that tracks nothing.

#include "FramePlayer.h"

#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>
#include <KV/XRIPCServer.h>
#include <KV/XRRecords.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr int32_t kNothingNewer = 5;

class EngineHandler : public KV::XRIPCServerHandler
{
public:
    EngineHandler(KV::PontraEngine& engine, const std::string& served, const std::string& servedMetrics)
        : m_engine(engine), m_served(served, std::ios::binary | std::ios::trunc)
    {
        if (!servedMetrics.empty())
            m_servedMetrics.open(servedMetrics, std::ios::binary | std::ios::trunc);
    }
    bool writable(bool withMetrics) const { return bool(m_served) && (!withMetrics || m_servedMetrics.is_open()); }
    bool play(const std::string& recording) { return m_player.start(recording); }

    // The application's tracking mode is the one the next run of the service starts from.
    bool start(const KV::XRSessionSettings& settings) override
    {
        settings.persistXRSessionSettings();
        return true;
    }
    void stop() override {}
    bool isRunning() override { return true; }
    int32_t readLastWorldPose(int32_t, KV::XRPose& pose, double time) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_current || m_depth.timestamp() <= time) {
            if (m_ended || !m_player.next(m_colour, m_depth)) {
                m_ended = true;
                return kNothingNewer;
            }
            track();
        }
        pose = m_pose;
        return 0;
    }
    void predictWorldPose(int32_t, double, KV::XRPose&, const KV::XRPose&) override {}
    void reset() override {}
    void resetPlaneDetection() override {}
    void getRoomLayout(KV::Mesh&, KV::Mesh&) override {}
    void getSparseMap(KV::Mesh&, KV::Mesh&) override {}
    void getGlobalSparseLineMap(KV::Mesh&) override {}
    void getDenseMap(KV::Mesh&) override {}
    void setTrackerPaused(bool) override {}
    int32_t readLastVisibleFrame(KV::ColorFrame& frame, double time) override { return current(m_colour, frame, time); }
    int32_t readLastDepthFrame(KV::DepthFrame& frame, double time) override { return current(m_depth, frame, time); }
    int32_t readLastStereoPair(KV::MultiCameraColorFrame&, double) override { return kNothingNewer; }
    void readOpenVRTrackingStatus(KV::OpenVRTrackingStatus&, const char*) override {}
    void getCurrentMetrics(KV::PerformanceMetrics& metrics) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        metrics = m_engine.performanceMetrics();
        if (m_servedMetrics.is_open()) {
            m_servedMetrics.write(reinterpret_cast<const char*>(&metrics), sizeof(metrics));
            m_servedMetrics.flush();
        }
    }
    int32_t setDynamicOptions(const char*) override { return 0; }
    void getCurrentPontraEngineInternalState(KV::PontraEngineInternalState&) override {}
    int32_t setNumericalProperty(int32_t, const float*, int32_t) override { return 0; }
    int32_t getNumericalProperty(int32_t, float*, int32_t& count) override
    {
        count = 0;
        return 0;
    }

private:
    // Tracks the set just taken and keeps the pose to serve for it; a set the engine could not
    // pose is served flagged untracked, its matrix all NaN.
    void track()
    {
        KV::Matrix4 framePose;
        const bool tracked = m_engine.provideRgbdFrame(m_depth, m_colour, framePose);
        m_pose = KV::XRPose();
        m_pose.matrix = m_engine.lastWorldFromDepthFrame();
        m_pose.flags[0] = tracked && !m_pose.matrix.hasNan() ? 1 : 0;
        m_pose.time = m_depth.timestamp();
        m_served.write(reinterpret_cast<const char*>(&m_pose), sizeof(m_pose));
        m_served.flush();
        if (!m_served)
            std::fprintf(stderr, "xr_engine_service: cannot write the served pose at %.6f s\n", m_pose.time);
        m_current = true;
    }

    // The current set's frame when the set is newer than `time`.
    template <typename Frame> int32_t current(const Frame& held, Frame& frame, double time)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_current || m_ended || m_depth.timestamp() <= time)
            return kNothingNewer;
        frame = held;
        return 0;
    }

    KV::PontraEngine& m_engine;
    std::ofstream m_served, m_servedMetrics;
    xrtest::FramePlayer m_player;
    std::mutex m_mutex;
    KV::ColorFrame m_colour;
    KV::DepthFrame m_depth;
    KV::XRPose m_pose;
    bool m_current = false;
    bool m_ended = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s <recording.bvr> <served poses> [<served metrics>]\n", argv[0]);
        return 1;
    }
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context) {
        std::fprintf(stderr, "%s: no OpenGL on this machine\n", argv[0]);
        return 5;
    }
    KV::PontraEngine engine(0, 1);
    KV::PontraEngine::Options options;
    options.mode = 7;
    // RGB-D frames alone: no IMU to filter with.
    KV::PontraEngine::PrivateOptions privateOptions;
    privateOptions.setupFlag1 = true;
    privateOptions.useVisualInertialFilter = false;
    std::fill(std::begin(privateOptions.setupVector), std::end(privateOptions.setupVector), 3.0);
    engine.initialize(options, privateOptions, context.get(), nullptr);
    if (!engine.isInitialized()) {
        std::fprintf(stderr, "%s: the engine does not initialise\n", argv[0]);
        return 6;
    }
    {
        EngineHandler handler(engine, argv[2], argc == 4 ? argv[3] : "");
        if (!handler.writable(argc == 4)) {
            std::fprintf(stderr, "%s: cannot write its outputs\n", argv[0]);
            return 1;
        }
        if (!handler.play(argv[1])) {
            std::fprintf(stderr, "%s: cannot play %s\n", argv[0], argv[1]);
            return 2;
        }
        KV::XRIPCServer server;
        server.handler = &handler;
        if (!server.start())
            return 3;
        // A settings file the library refuses (a null tracking mode) leaves the default mode.
        KV::XRSessionSettings saved;
        try {
            saved.readSavedXRSessionSettings();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: the saved tracking mode is not read: %s\n", argv[0], e.what());
        }
        std::cout << "ready" << std::endl;
        std::cout << "tracking mode " << saved.trackingMode << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
        server.stop();
    }
    return 0;
}
