// Test helper: a tracking service in a process of its own that plays a recording without
// dropping frames and serves, for each synchronized set in turn, a pose given ahead (the same
// record with the set's depth time as its time), the set's colour frame and its depth frame over
// the XR channel. A pose request for a time at or after the current set's moves playback on to
// the next set; once the recording has ended every request answers status 5.
//
//   kv_xr_pose_service <recording.bvr> <poses>
//
// <poses> holds one raw 160-byte pose record per set. Prints "ready" once the server runs and
// ends with its standard input. Every other request is answered as by a service that tracks
// nothing.

#include "FramePlayer.h"

#include <KV/XRIPCServer.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int32_t kNothingNewer = 5;

class PlayingHandler : public KV::XRIPCServerHandler
{
public:
    PlayingHandler(const std::string& recording, std::vector<KV::XRPose> poses) : m_poses(std::move(poses))
    {
        m_playing = m_player.start(recording);
    }
    bool playing() const { return m_playing; }

    bool start(const KV::XRSessionSettings&) override { return true; }
    void stop() override {}
    bool isRunning() override { return true; }
    int32_t readLastWorldPose(int32_t, KV::XRPose& pose, double time) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_current || m_depth.timestamp() <= time) {
            if (!m_player.next(m_colour, m_depth) || m_index + 1 >= m_poses.size()) {
                m_ended = true;
                return kNothingNewer;
            }
            ++m_index;
            m_current = true;
        }
        pose = m_poses[m_index];
        pose.time = m_depth.timestamp();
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
    void getCurrentMetrics(KV::PerformanceMetrics&) override {}
    int32_t setDynamicOptions(const char*) override { return 0; }
    void getCurrentPontraEngineInternalState(KV::PontraEngineInternalState&) override {}
    int32_t setNumericalProperty(int32_t, const float*, int32_t) override { return 0; }
    int32_t getNumericalProperty(int32_t, float*, int32_t& count) override
    {
        count = 0;
        return 0;
    }

private:
    // The current set's frame when the set is newer than `time`.
    template <typename Frame> int32_t current(const Frame& held, Frame& frame, double time)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_current || m_ended || m_depth.timestamp() <= time)
            return kNothingNewer;
        frame = held;
        return 0;
    }

    xrtest::FramePlayer m_player;
    std::vector<KV::XRPose> m_poses;
    bool m_playing = false;
    std::mutex m_mutex;
    KV::ColorFrame m_colour;
    KV::DepthFrame m_depth;
    bool m_current = false;
    bool m_ended = false;
    size_t m_index = size_t(-1);
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <recording.bvr> <poses>\n", argv[0]);
        return 1;
    }
    std::vector<KV::XRPose> poses;
    std::ifstream in(argv[2], std::ios::binary);
    for (KV::XRPose pose; in.read(reinterpret_cast<char*>(&pose), sizeof(pose));)
        poses.push_back(pose);
    PlayingHandler handler(argv[1], std::move(poses));
    if (!handler.playing()) {
        std::fprintf(stderr, "%s: cannot play %s\n", argv[0], argv[1]);
        return 2;
    }
    KV::XRIPCServer server;
    server.handler = &handler;
    if (!server.start())
        return 3;
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    server.stop();
    return 0;
}
