#pragma once

// The client end of the XR channel: opens the buffers the service created, watches whether the
// service lives (detaching when it goes, re-attaching when one returns) and makes one call per
// request. Every call that the service's answer cannot reach returns a failure status: 0 means
// the reply was read, 6 an IPC failure (or a reply of the wrong kind).
//
// A call holds its channel kind's lock for its whole exchange, so the watcher never closes or
// reopens the buffers under it; calls of one kind on one client are therefore serialised.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/FrameSharing.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/PontraEngineInternalState.h>
#include <KV/XRRecords.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace KV {

class XRIPCClient
{
public:
    using StereoPairCallback = void (*)(int32_t status, const MultiCameraColorFrame* frame, void* userData);
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kInternalError = 6;

    // Starts the watcher; opens nothing. `reconnected` runs on the watcher thread after each
    // re-attachment.
    explicit XRIPCClient(std::function<void()> reconnected = std::function<void()>());
    ~XRIPCClient();
    XRIPCClient(const XRIPCClient&) = delete;
    XRIPCClient& operator=(const XRIPCClient&) = delete;

    // Counts this client in the process's client activity and opens the buffers.
    bool initialize();
    // While set, every call gives up at its next check.
    void setShouldDisconnect(bool value);
    // How long a call waits for its exchange (sending the request and reading the reply) before
    // it fails with status 6; 0 restores the defaults (2 s, 10 s on the map channel, 30 s for a
    // start).
    void setReplyTimeout(std::chrono::milliseconds timeout);

    // `status` (when given) receives 0 or 6; the result is the service's answer.
    bool call_Start(const XRSessionSettings& settings, int32_t* status = nullptr);
    bool call_IsRunning(int32_t* status = nullptr);
    int32_t call_Stop();
    int32_t call_Reset();
    int32_t call_SetTrackerPaused(bool paused);
    int32_t call_ResetPlaneDetection();
    // The reply's status: 0 with the pose, the service's status, or 6.
    int32_t call_ReadLastWorldPose(int32_t frameOfReference, XRPose& pose, double time);
    int32_t call_PredictWorldPose(int32_t frameOfReference, double time, XRPose& pose);
    int32_t call_UltraLowLatencyPredictWorldPose(int32_t frameOfReference, double time, XRPose& pose, XRPose hint);
    int32_t call_GetSparseMap(Mesh& points, Mesh& lines);
    int32_t call_GetGlobalSparseLineMap(Mesh& lines);
    int32_t call_GetRoomLayout(Mesh& first, Mesh& second);
    int32_t call_ReadLastVisibleFrame(ColorFrame& frame, double time);
    int32_t call_ReadLastDepthFrame(DepthFrame& frame, double time);
    int32_t call_ReadLastStereoPair(MultiCameraColorFrame& frame, double time, RequestedImage requested);
    // The frame refers to the reply's bytes and lives only during the callback.
    void call_ReadLastStereoPair(double time, RequestedImage requested, StereoPairCallback callback, void* userData);
    int32_t call_ReadOpenVRTrackingStatus(OpenVRTrackingStatus& status, const std::string& device);
    // −1, nothing sent, for more than 15 values.
    int32_t call_SetNumericalProperty(int32_t property, const float* values, int32_t count);
    // `values` has room for 16.
    int32_t call_GetNumericalProperty(int32_t property, float* values, int32_t& count);
    int32_t call_GetCurrentMetrics(PerformanceMetrics& metrics);
    int32_t call_SetDynamicOptions(const std::string& options);
    int32_t call_GetCurrentPontraEngineInternalState(PontraEngineInternalState& state);

    struct That;

private:
    That* m_that;
};

} // namespace KV
