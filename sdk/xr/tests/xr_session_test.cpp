// The XR session without a tracking service: every call answers its status and text and fills
// nothing.

#include <KV/XRSession.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using KV::XRStatus;

TEST(XRSessionWithoutService, CallsAnswerTheirStatusAndTextOnce)
{
    KV::XRSession session;
    EXPECT_EQ(std::string(session.lastSessionError()), "none");
    EXPECT_EQ(session.connectToServer([] {}), XRStatus::SessionError);
    EXPECT_EQ(std::string(session.lastSessionError()), "The XR service is not currently running!");
    EXPECT_EQ(std::string(session.lastSessionError()), "none");
    EXPECT_FALSE(session.isConnectedToServer());
    EXPECT_FALSE(session.isTrackingRunning());

    KV::Mesh mesh, second;
    KV::XRPose pose;
    KV::PerformanceMetrics metrics;
    KV::OpenVRTrackingStatus openvr;
    KV::MultiCameraColorFrame frame;
    float values[16] = {};
    int32_t count = 0;
    struct Case {
        const char* name;
        XRStatus status;
        const char* text;
    };
    const char* notConnected = "Client is not connected!";
    const Case cases[] = {
        {"disconnect", session.disconnectFromServer(), notConnected},
        {"start", session.startTracking(KV::XRSessionSettings()), notConnected},
        {"stop", session.stopTracking(), notConnected},
        {"pause", session.pauseTracking(), notConnected},
        {"resume", session.resumeTracking(), notConnected},
        {"reset", session.resetTracking(), notConnected},
        {"metrics", session.getCurrentMetrics(metrics), notConnected},
        {"predict", session.predictWorldFromCameraPose(0, 1.0, pose), notConnected},
        {"last pose", session.readLastWorldFromCameraPose(0, pose, 1.0), notConnected},
        {"poses", session.readWorldFromCameraPoses(0, [](const KV::XRPose&) {}),
         "XRSession::readWorldFromCameraPoses is not yet implemented!"},
        {"openvr", session.readOpenVRTrackingStatus(openvr, "hmd"), notConnected},
        {"stereo", session.readLastStereoPair(frame, 1.0, KV::OwnImage), notConnected},
        {"dense", session.getDenseMap(mesh), "getDenseMap is not implemented yet."},
        {"lines", session.getGlobalSparseLineMap(mesh), notConnected},
        {"sparse", session.getSparseMap(mesh, second), notConnected},
        {"room", session.getRoomLayout(mesh, second), notConnected},
        {"get property", session.getNumericalProperty(1, values, count), notConnected},
        {"set property", session.setNumericalProperty(1, values, 1), notConnected},
        {"hint", session.setAppUsageHint(2), notConnected},
        {"options", session.setDynamicOptions("{}"), notConnected},
    };
    for (const Case& c : cases) {
        // Each row's text is read before the next call replaces it, so check the status here and
        // the text through a fresh call of the same kind below.
        const bool notImplemented = std::string(c.text) != notConnected;
        EXPECT_EQ(c.status, notImplemented ? XRStatus::NotImplemented : XRStatus::NotConnected)
            << c.name;
    }
    EXPECT_EQ(session.getDenseMap(mesh), XRStatus::NotImplemented);
    EXPECT_EQ(std::string(session.lastSessionError()), "getDenseMap is not implemented yet.");
    EXPECT_EQ(session.disconnectFromServer(), XRStatus::NotConnected);
    EXPECT_EQ(std::string(session.lastSessionError()), notConnected);
    // Outputs stay as they were.
    EXPECT_FALSE(pose.isValid());
    EXPECT_EQ(frame.getNumberOfCameras(), 0);
    EXPECT_EQ(openvr.status, -1);
    EXPECT_EQ(count, 0);

    struct Received {
        int calls = 0;
        XRStatus status = XRStatus::Ok;
        const KV::MultiCameraColorFrame* frame = nullptr;
    } received;
    session.readLastStereoPairWithoutCopy(
        1.0, KV::OwnImage,
        [](XRStatus status, const KV::MultiCameraColorFrame* f, void* user) {
            auto* r = static_cast<Received*>(user);
            ++r->calls;
            r->status = status;
            r->frame = f;
        },
        &received);
    EXPECT_EQ(received.calls, 1);
    EXPECT_EQ(received.status, XRStatus::NotConnected);
    EXPECT_EQ(received.frame, nullptr);

    EXPECT_FALSE(KV::XRSession::isTheServiceProcessCurrentlyRunning());
    EXPECT_FALSE(KV::XRSession::isThereASessionRunningInAnyProcess());
    EXPECT_FALSE(KV::XRSession::isThereASessionRunningInAnotherProcess());
    const double t = KV::XRSession::currentTime();
    EXPECT_TRUE(std::isfinite(t));
    EXPECT_LE(t, KV::XRSession::currentTime());
}

} // namespace
