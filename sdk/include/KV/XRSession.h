#pragma once

// The application's client of the XR tracking service: connect, start and stop tracking, read
// poses, frames and maps, set properties. Every call returns a status and leaves a text that
// lastSessionError hands out once. Without a service connectToServer answers SessionError ("The
// XR service is not currently running!"); without a connection every call that needs the service
// answers NotConnected ("Client is not connected!") and fills nothing. A call whose exchange with
// the service fails answers InternalError and leaves its outputs as they were.
//
// Any thread may call any method: calls of one channel (control, ultra-low-latency pose, images,
// maps) are serialised within the process and across processes; calls of different channels run
// in parallel.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/FrameSharing.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/PontraEngineInternalState.h>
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

// What the application uses tracking for; passed to the service as property 1.
enum class XRAppUsageHint : int32_t {
    Default = 0,
    Headset = 1,
    Handheld = 2,
    Stationary = 3,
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
    XRStatus resetPlaneDetection();
    bool isTrackingRunning();
    XRStatus getCurrentMetrics(PerformanceMetrics& metrics);
    XRStatus predictWorldFromCameraPose(int32_t frameOfReference, double time, XRPose& pose);
    XRStatus readLastWorldFromCameraPose(int32_t frameOfReference, XRPose& pose, double time);
    // On its own channel, never queued behind other pose calls; `hint` travels to the service.
    XRStatus ultraLowLatencyPredictWorldFromCameraPose(int32_t frameOfReference, double time, XRPose& pose,
                                                       XRPose hint);
    XRStatus readWorldFromCameraPoses(int32_t frameOfReference,
                                      const std::function<void(const XRPose&)>& onPose);
    XRStatus readOpenVRTrackingStatus(OpenVRTrackingStatus& status, const std::string& device);
    XRStatus readLastVisibleFrame(ColorFrame& frame, double time);
    XRStatus readLastDepthFrame(DepthFrame& frame, double time);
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
    // The first value: truncated towards zero; true for any non-zero value and NaN. Without a
    // client the int and bool forms store 0 (false).
    XRStatus getNumericalProperty(int32_t property, int32_t& value);
    XRStatus getNumericalProperty(int32_t property, float& value);
    XRStatus getNumericalProperty(int32_t property, bool& value);
    // At most 15 values (more answer -1, nothing sent).
    XRStatus setNumericalProperty(int32_t property, const float* values, int32_t count);
    XRStatus setNumericalProperty(int32_t property, int32_t value);
    XRStatus setNumericalProperty(int32_t property, float value);
    XRStatus setNumericalProperty(int32_t property, bool value);
    XRStatus setAppUsageHint(int32_t hint);
    XRStatus setAppUsageHint(XRAppUsageHint hint);
    // Property 0: exposure, gain and the flag as 1 or 0.
    XRStatus setVisibleExposureAndGain(float exposure, float gain, bool automatic);
    XRStatus getCurrentPontraEngineInternalState(PontraEngineInternalState& state);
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
