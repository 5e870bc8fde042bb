#pragma once

// The application's client of the XR tracking service: connect, start and stop tracking, read
// poses, frames and maps, set properties. Every call returns a status and leaves a text that
// lastSessionError hands out once. This build has no tracking service: connectToServer answers
// SessionError ("The XR service is not currently running!") and every call that needs the
// service answers NotConnected ("Client is not connected!") and fills nothing.

#include <KV/Export.h>
#include <KV/FrameSharing.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/XRRecords.h>

#include <cstdint>
#include <functional>
#include <string>

namespace KV {

enum class XRStatus : int32_t {
    Ok = 0,
    NotImplemented = 1,
    SessionError = 2,
    NotConnected = 3,
    InvalidData = 4,
    NoNewerData = 5,
    InternalError = 6,
};

class KV_EXPORT XRSession
{
public:
    struct That;
    // Receives the last stereo pair (null with a failure status).
    using StereoPairCallback = void (*)(XRStatus status, const MultiCameraColorFrame* frame,
                                        void* userData);

    // Sets the console log verbosity to 1.
    XRSession();
    // Disconnects first.
    ~XRSession();
    XRSession(const XRSession&) = delete;
    XRSession& operator=(const XRSession&) = delete;

    // callback runs after each re-attachment to a restarted service.
    XRStatus connectToServer(std::function<void()> callback);
    XRStatus disconnectFromServer();
    bool isConnectedToServer() const;
    XRStatus startTracking(const XRSessionSettings& settings);
    XRStatus stopTracking();
    XRStatus pauseTracking();
    XRStatus resumeTracking();
    XRStatus resetTracking();
    bool isTrackingRunning();
    XRStatus getCurrentMetrics(PerformanceMetrics& metrics);
    XRStatus predictWorldFromCameraPose(int32_t frameOfReference, double time, XRPose& pose);
    XRStatus readLastWorldFromCameraPose(int32_t frameOfReference, XRPose& pose, double time);
    XRStatus readWorldFromCameraPoses(int32_t frameOfReference,
                                      const std::function<void(const XRPose&)>& onPose);
    XRStatus readOpenVRTrackingStatus(OpenVRTrackingStatus& status, const std::string& device);
    XRStatus readLastStereoPair(MultiCameraColorFrame& frame, double time,
                                RequestedImage requested);
    void readLastStereoPairWithoutCopy(double time, RequestedImage requested,
                                       StereoPairCallback callback, void* userData);
    XRStatus getDenseMap(Mesh& mesh);
    XRStatus getGlobalSparseLineMap(Mesh& mesh);
    XRStatus getSparseMap(Mesh& points, Mesh& lines);
    XRStatus getRoomLayout(Mesh& first, Mesh& second);
    // count: the values received (at most 16).
    XRStatus getNumericalProperty(int32_t property, float* values, int32_t& count);
    XRStatus setNumericalProperty(int32_t property, const float* values, int32_t count);
    XRStatus setAppUsageHint(int32_t hint);
    XRStatus setDynamicOptions(const std::string& options);
    // The last failure's text, handed out once ("none" when there is none); valid until the next
    // call.
    const char* lastSessionError();

    static bool isTheServiceProcessCurrentlyRunning();
    static bool isThereASessionRunningInAnotherProcess();
    static bool isThereASessionRunningInAnyProcess();
    // Seconds of the steady clock.
    static double currentTime();

private:
    That* m_that;
};

} // namespace KV
