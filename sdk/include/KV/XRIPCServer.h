#pragma once

// The service end of the XR channel. The tracking service makes one, points `handler` at its own
// implementation of the tracking operations and starts it: the server creates the buffers and
// the service activity and runs one thread per channel kind, each waiting for requests, calling
// the handler and writing the reply. A malformed or refused request is answered with a
// DataNotWritten reply of status 6 and its thread serves on. A service program of the shared
// library builds on this alone.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/PontraEngineInternalState.h>
#include <KV/XRRecords.h>

#include <cstdint>

namespace KV {

// The service's tracking operations. Called from up to four threads at once, never twice at once
// for one channel kind. Out records arrive in their default state.
class KV_EXPORT XRIPCServerHandler
{
public:
    virtual ~XRIPCServerHandler() = default;
    virtual bool start(const XRSessionSettings& settings) = 0;
    // Also runs when a session loop ends.
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
    // 0 with the pose; 5 when nothing is newer than `time`; another status otherwise.
    virtual int32_t readLastWorldPose(int32_t frameOfReference, XRPose& pose, double time) = 0;
    virtual void predictWorldPose(int32_t frameOfReference, double time, XRPose& pose, const XRPose& hint) = 0;
    virtual void reset() = 0;
    virtual void resetPlaneDetection() = 0;
    virtual void getRoomLayout(Mesh& first, Mesh& second) = 0;
    // Lines meshes hold their segments as consecutive vertex pairs.
    virtual void getSparseMap(Mesh& points, Mesh& lines) = 0;
    virtual void getGlobalSparseLineMap(Mesh& lines) = 0;
    virtual void getDenseMap(Mesh& mesh) = 0;
    virtual void setTrackerPaused(bool paused) = 0;
    // 0 with the frame; 4 for an invalid image (depth); 5 when nothing is newer.
    virtual int32_t readLastVisibleFrame(ColorFrame& frame, double time) = 0;
    virtual int32_t readLastDepthFrame(DepthFrame& frame, double time) = 0;
    virtual int32_t readLastStereoPair(MultiCameraColorFrame& frame, double time) = 0;
    virtual void readOpenVRTrackingStatus(OpenVRTrackingStatus& status, const char* device) = 0;
    virtual void getCurrentMetrics(PerformanceMetrics& metrics) = 0;
    virtual int32_t setDynamicOptions(const char* options) = 0;
    virtual void getCurrentPontraEngineInternalState(PontraEngineInternalState& state) = 0;
    virtual int32_t setNumericalProperty(int32_t property, const float* values, int32_t count) = 0;
    // At most 16 values into `values`.
    virtual int32_t getNumericalProperty(int32_t property, float* values, int32_t& count) = 0;
};

class KV_EXPORT XRIPCServer
{
public:
    // Assigned by the owner before start, alive until stop has returned.
    XRIPCServerHandler* handler = nullptr;

    struct That;

    XRIPCServer();
    // Keeps `that` (a fresh record when null) with `handler` null; the record must not be kept
    // by another server.
    explicit XRIPCServer(That* that);
    // Runs stop, then closes the buffers.
    ~XRIPCServer();
    XRIPCServer(const XRIPCServer&) = delete;
    XRIPCServer& operator=(const XRIPCServer&) = delete;

    // Takes the service activity and creates the buffers; harmless when repeated.
    bool initialize();
    // Initialises and starts the four session loops; true at once while they run.
    bool start();
    // Ends the loops (each runs the handler's stop) and lets the service activity go; the
    // buffers stay until destruction.
    void stop();

    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
