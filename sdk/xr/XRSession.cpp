/*
 * Forwards session calls to the XR service through an IPC client and turns the integer answers
 * into statuses. A call usually runs through one helper that takes the session's own lock and then
 * a system-wide lock for the call's channel, and only then fetches the client. Control, images,
 * maps and low-latency prediction have separate guards, so a long image read does not hold up a
 * control call. Connecting must come first: without a client a guarded call returns its fallback,
 * usually NotConnected. Failures found on this side leave a text that lastSessionError hands out
 * once.
 */
#include <KV/BVDispatchDependentObject.h>
#include <KV/Utilities.h>
#include <KV/XRSession.h>

#include "xr/channel/XRIPCObjects.h"
#include "xr/client/XRIPCClient.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

namespace KV {

namespace {

constexpr const char* kServiceNotRunning = "The XR service is not currently running!";
constexpr const char* kClientFailed = "The XR client failed to initialize!";
constexpr const char* kCouldNotStart = "The XR service could not start the session!";
constexpr const char* kNotConnected = "Client is not connected!";
constexpr const char* kDenseMapMissing = "getDenseMap is not implemented yet.";
constexpr const char* kPoseListMissing = "XRSession::readWorldFromCameraPoses is not yet implemented!";

// The kind picks two locks with one number: the session's own mutex through kindMutex and the
// system-wide one through channelMutex.
constexpr int kSessionUltraLowLatency = 2;
constexpr int kSessionControl = 3;
constexpr int kSessionImages = 4;
constexpr int kSessionMaps = 5;

constexpr int32_t kExposureAndGainProperty = 0;
constexpr int32_t kAppUsageHintProperty = 1;

XRStatus statusOf(int32_t value) { return XRStatus(value); }

} // namespace

struct XRSession::That : BVDispatchDependentObject {
    // Recursive, so that a thread already inside a channel, such as one running a stereo callback
    // that calls the session again, does not block on the lock it holds itself.
    std::recursive_mutex ultraLowLatencyMutex;
    std::recursive_mutex controlMutex;
    std::recursive_mutex imageMutex;
    std::recursive_mutex mapMutex;
    // Guards `client` itself: it changes under the control channel's guard but is read under
    // every channel's.
    std::mutex clientMutex;
    std::shared_ptr<XRIPCClient> client;
    std::mutex errorMutex;
    std::string lastError;
    std::string lastErrorCopy;

    std::recursive_mutex& kindMutex(int kind)
    {
        switch (kind) {
        case kSessionUltraLowLatency:
            return ultraLowLatencyMutex;
        case kSessionControl:
            return controlMutex;
        case kSessionImages:
            return imageMutex;
        // Kind 5, the maps channel, arrives here, and so would any number not listed above.
        default:
            return mapMutex;
        }
    }

    // Returns a counted reference, not a bare pointer: the caller's client stays alive even if
    // another thread disconnects in the middle of the call.
    std::shared_ptr<XRIPCClient> currentClient()
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        return client;
    }
    void setClient(std::shared_ptr<XRIPCClient> next)
    {
        std::shared_ptr<XRIPCClient> previous;
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            // The swap moves the old client out before the new one goes in, so the assignment
            // below never destroys a client while clientMutex is held.
            previous.swap(client);
            client = std::move(next);
        }
        // `previous` (its watcher joined) goes here, outside the pointer's lock.
    }

    // Keeps only the latest text. A status that comes back from the service does not pass through
    // here, so it leaves the stored text as it was.
    XRStatus fail(XRStatus status, const char* text)
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        lastError = text;
        return status;
    }

    // Runs `call` with the client under the channel guard of `kind`: the process's lock of the
    // kind, then the system-wide one. Without a client: `disconnected`'s result.
    template <typename Call, typename Disconnected>
    auto guarded(int kind, Call call, Disconnected disconnected) -> decltype(disconnected())
    {
        std::lock_guard<std::recursive_mutex> local(kindMutex(kind));
        SystemWideMutexScopedLock global(*channelMutex(kind));
        // Fetched only after both locks are held: a call that waited behind a connect or
        // disconnect on its channel sees the result of it, not the client from before the wait.
        const std::shared_ptr<XRIPCClient> c = currentClient();
        if (!c)
            return disconnected();
        return call(*c);
    }
    template <typename Call> XRStatus guarded(int kind, Call call)
    {
        // The fallback also fixes the return type of the other overload, so calls without their
        // own fallback yield an XRStatus.
        return guarded(kind, call, [this] { return fail(XRStatus::NotConnected, kNotConnected); });
    }
};

XRSession::XRSession() : m_that(new That) { setConsoleLoggingVerbosity(1); }

XRSession::~XRSession()
{
    // With no client left this merely returns NotConnected. It has to run before the delete,
    // because it works on the mutexes and the client held in m_that.
    disconnectFromServer();
    delete m_that;
}

XRStatus XRSession::connectToServer(std::function<void()> callback)
{
    // The guards are taken by hand, in the same order as in guarded, because that helper would
    // turn the call away for want of a client.
    std::lock_guard<std::recursive_mutex> local(m_that->controlMutex);
    SystemWideMutexScopedLock global(*channelMutex(kSessionControl));
    if (!mutableServerActivity().isRunningInAnyProcess())
        return m_that->fail(XRStatus::SessionError, kServiceNotRunning);
    auto client = std::make_shared<XRIPCClient>(std::move(callback));
    // Published before it is initialized, so a disconnectFromServer on another thread can find the
    // client and tell it to give up while initialize is still running. For that time
    // isConnectedToServer already answers true. A client from an earlier connect is replaced here.
    m_that->setClient(client);
    if (!client->initialize()) {
        // Withdraws the client that did not start, so that later calls report NotConnected instead
        // of using it.
        m_that->setClient(nullptr);
        return m_that->fail(XRStatus::SessionError, kClientFailed);
    }
    return XRStatus::Ok;
}

XRStatus XRSession::disconnectFromServer()
{
    // Calls in flight hold their channel's guard while they wait for the service; told first,
    // they give up within one attempt, so taking the control guard below does not wait for a
    // service that never answers.
    if (const std::shared_ptr<XRIPCClient> client = m_that->currentClient())
        client->setShouldDisconnect(true);
    // The client is looked up again under the guard, and it may be a newer one than the client
    // told above if another thread connected in between; that is why the flag is set a second
    // time.
    return m_that->guarded(kSessionControl, [this](XRIPCClient& client) {
        // Calls in flight on other channels give up.
        client.setShouldDisconnect(true);
        // The helper still holds its own reference, so the client outlives this lambda. Calls on
        // other channels hold theirs too, and the client is destroyed when the last of them lets
        // go.
        m_that->setClient(nullptr);
        return XRStatus::Ok;
    });
}

bool XRSession::isConnectedToServer() const { return m_that->currentClient() != nullptr; }

XRStatus XRSession::startTracking(const XRSessionSettings& settings)
{
    return m_that->guarded(kSessionControl, [&](XRIPCClient& client) {
        int32_t status = 0;
        // A true result counts as Ok whatever the status says. On failure a nonzero status from
        // the call is passed on unchanged, and only a failure that left it at 0 becomes
        // SessionError with a text of its own.
        if (client.call_Start(settings, &status))
            return XRStatus::Ok;
        if (status != 0)
            return statusOf(status);
        return m_that->fail(XRStatus::SessionError, kCouldNotStart);
    });
}

XRStatus XRSession::stopTracking()
{
    return m_that->guarded(kSessionControl, [](XRIPCClient& client) { return statusOf(client.call_Stop()); });
}

XRStatus XRSession::pauseTracking()
{
    return m_that->guarded(kSessionControl, [](XRIPCClient& client) { return statusOf(client.call_SetTrackerPaused(true)); });
}

XRStatus XRSession::resumeTracking()
{
    return m_that->guarded(kSessionControl, [](XRIPCClient& client) { return statusOf(client.call_SetTrackerPaused(false)); });
}

XRStatus XRSession::resetTracking()
{
    return m_that->guarded(kSessionControl, [](XRIPCClient& client) { return statusOf(client.call_Reset()); });
}

XRStatus XRSession::resetPlaneDetection()
{
    return m_that->guarded(kSessionControl, [](XRIPCClient& client) { return statusOf(client.call_ResetPlaneDetection()); });
}

bool XRSession::isTrackingRunning()
{
    // Without a client the answer is a plain false and, unlike in the status calls, no error text
    // is recorded.
    return m_that->guarded(
        kSessionControl, [](XRIPCClient& client) { return client.call_IsRunning(); }, [] { return false; });
}

XRStatus XRSession::getCurrentMetrics(PerformanceMetrics& metrics)
{
    return m_that->guarded(kSessionControl, [&](XRIPCClient& client) { return statusOf(client.call_GetCurrentMetrics(metrics)); });
}

XRStatus XRSession::getCurrentPontraEngineInternalState(PontraEngineInternalState& state)
{
    return m_that->guarded(kSessionControl, [&](XRIPCClient& client) {
        return statusOf(client.call_GetCurrentPontraEngineInternalState(state));
    });
}

XRStatus XRSession::predictWorldFromCameraPose(int32_t frameOfReference, double time, XRPose& pose)
{
    return m_that->guarded(kSessionControl, [&](XRIPCClient& client) {
        return statusOf(client.call_PredictWorldPose(frameOfReference, time, pose));
    });
}

XRStatus XRSession::ultraLowLatencyPredictWorldFromCameraPose(int32_t frameOfReference, double time, XRPose& pose,
                                                              XRPose hint)
{
    // Guarded by its own channel, so a prediction does not queue behind slower control calls such
    // as starting the tracker.
    return m_that->guarded(kSessionUltraLowLatency, [&](XRIPCClient& client) {
        return statusOf(client.call_UltraLowLatencyPredictWorldPose(frameOfReference, time, pose, hint));
    });
}

XRStatus XRSession::readLastWorldFromCameraPose(int32_t frameOfReference, XRPose& pose, double time)
{
    return m_that->guarded(kSessionControl, [&](XRIPCClient& client) {
        return statusOf(client.call_ReadLastWorldPose(frameOfReference, pose, time));
    });
}

XRStatus XRSession::readWorldFromCameraPoses(int32_t, const std::function<void(const XRPose&)>&)
{
    // Answers without locks or a client, connected or not, and the callback is not called.
    return m_that->fail(XRStatus::NotImplemented, kPoseListMissing);
}

XRStatus XRSession::readOpenVRTrackingStatus(OpenVRTrackingStatus& status, const std::string& device)
{
    // Runs under the maps guard, so it waits for map reads and setDynamicOptions rather than for
    // control calls.
    return m_that->guarded(kSessionMaps, [&](XRIPCClient& client) {
        return statusOf(client.call_ReadOpenVRTrackingStatus(status, device));
    });
}

XRStatus XRSession::readLastVisibleFrame(ColorFrame& frame, double time)
{
    return m_that->guarded(kSessionImages,
                           [&](XRIPCClient& client) { return statusOf(client.call_ReadLastVisibleFrame(frame, time)); });
}

XRStatus XRSession::readLastDepthFrame(DepthFrame& frame, double time)
{
    return m_that->guarded(kSessionImages,
                           [&](XRIPCClient& client) { return statusOf(client.call_ReadLastDepthFrame(frame, time)); });
}

XRStatus XRSession::readLastStereoPair(MultiCameraColorFrame& frame, double time, RequestedImage requested)
{
    return m_that->guarded(kSessionImages, [&](XRIPCClient& client) {
        return statusOf(client.call_ReadLastStereoPair(frame, time, requested));
    });
}

namespace {

// Carries the caller's callback and pointer through the single user pointer that the client's
// callback offers.
struct StereoForward {
    XRSession::StereoPairCallback callback;
    void* userData;
};

} // namespace

void XRSession::readLastStereoPairWithoutCopy(double time, RequestedImage requested, StereoPairCallback callback,
                                              void* userData)
{
    m_that->guarded(
        kSessionImages,
        [&](XRIPCClient& client) {
            // Lives on this stack frame, so the client must be done with the callback before
            // call_ReadLastStereoPair returns. The caller's callback therefore runs with the image
            // guards still held and should be short.
            StereoForward forward{callback, userData};
            client.call_ReadLastStereoPair(
                time, requested,
                [](int32_t status, const MultiCameraColorFrame* frame, void* user) {
                    const auto* f = static_cast<StereoForward*>(user);
                    if (f->callback)
                        f->callback(XRStatus(status), frame, f->userData);
                },
                &forward);
            return 0;
        },
        [&] {
            // The method returns nothing, so the missing connection is reported twice: as the
            // session's error text and to the callback, with a null frame.
            m_that->fail(XRStatus::NotConnected, kNotConnected);
            if (callback)
                callback(XRStatus::NotConnected, nullptr, userData);
            return 0;
        });
}

XRStatus XRSession::getDenseMap(Mesh&) { return m_that->fail(XRStatus::NotImplemented, kDenseMapMissing); }

XRStatus XRSession::getGlobalSparseLineMap(Mesh& mesh)
{
    return m_that->guarded(kSessionMaps, [&](XRIPCClient& client) { return statusOf(client.call_GetGlobalSparseLineMap(mesh)); });
}

XRStatus XRSession::getSparseMap(Mesh& points, Mesh& lines)
{
    return m_that->guarded(kSessionMaps, [&](XRIPCClient& client) { return statusOf(client.call_GetSparseMap(points, lines)); });
}

XRStatus XRSession::getRoomLayout(Mesh& first, Mesh& second)
{
    return m_that->guarded(kSessionMaps, [&](XRIPCClient& client) { return statusOf(client.call_GetRoomLayout(first, second)); });
}

XRStatus XRSession::getNumericalProperty(int32_t property, float* values, int32_t& count)
{
    return m_that->guarded(kSessionControl, [&](XRIPCClient& client) {
        return statusOf(client.call_GetNumericalProperty(property, values, count));
    });
}

// Reads through the array overload and takes the first value, cut towards zero: 2.9 gives 2 and
// -2.9 gives -2. A failed read, an empty answer, NaN or infinity leaves 0.
XRStatus XRSession::getNumericalProperty(int32_t property, int32_t& value)
{
    float values[16] = {};
    int32_t count = 0;
    value = 0;
    const XRStatus status = getNumericalProperty(property, values, count);
    if (status == XRStatus::Ok && count > 0 && std::isfinite(values[0]))
        value = int32_t(std::trunc(values[0]));
    return status;
}

// Unlike the integer and bool overloads, this one leaves the caller's value untouched when the
// read fails or brings nothing, so the caller can preset a default.
XRStatus XRSession::getNumericalProperty(int32_t property, float& value)
{
    float values[16] = {};
    int32_t count = 0;
    const XRStatus status = getNumericalProperty(property, values, count);
    if (status == XRStatus::Ok && count > 0)
        value = values[0];
    return status;
}

XRStatus XRSession::getNumericalProperty(int32_t property, bool& value)
{
    float values[16] = {};
    int32_t count = 0;
    value = false;
    const XRStatus status = getNumericalProperty(property, values, count);
    if (status == XRStatus::Ok && count > 0)
        value = values[0] != 0.f; // NaN compares unequal: true
    return status;
}

XRStatus XRSession::setNumericalProperty(int32_t property, const float* values, int32_t count)
{
    return m_that->guarded(kSessionControl, [&](XRIPCClient& client) {
        return statusOf(client.call_SetNumericalProperty(property, values, count));
    });
}

XRStatus XRSession::setNumericalProperty(int32_t property, int32_t value)
{
    // Values travel as floats, which hold integers exactly only up to 2^24 in magnitude: 16777217
    // would be sent as 16777216.
    const float values[1] = {float(value)};
    return setNumericalProperty(property, values, 1);
}

XRStatus XRSession::setNumericalProperty(int32_t property, float value) { return setNumericalProperty(property, &value, 1); }

XRStatus XRSession::setNumericalProperty(int32_t property, bool value)
{
    const float values[1] = {value ? 1.f : 0.f};
    return setNumericalProperty(property, values, 1);
}

XRStatus XRSession::setAppUsageHint(int32_t hint) { return setNumericalProperty(kAppUsageHintProperty, hint); }

XRStatus XRSession::setAppUsageHint(XRAppUsageHint hint) { return setAppUsageHint(int32_t(hint)); }

XRStatus XRSession::setVisibleExposureAndGain(float exposure, float gain, bool automatic)
{
    // The three values go in one call, so exposure, gain and the automatic switch arrive together;
    // their order in the array is part of the property's format.
    const float values[3] = {exposure, gain, automatic ? 1.f : 0.f};
    return setNumericalProperty(kExposureAndGainProperty, values, 3);
}

XRStatus XRSession::setDynamicOptions(const std::string& options)
{
    return m_that->guarded(kSessionMaps, [&](XRIPCClient& client) { return statusOf(client.call_SetDynamicOptions(options)); });
}

// Hands out each error once: after a call without a connection the first query returns that text
// and the next returns "none".
const char* XRSession::lastSessionError()
{
    std::lock_guard<std::mutex> lock(m_that->errorMutex);
    if (m_that->lastError.empty())
        return "none";
    // The text moves into a second string so that the returned pointer survives later failures,
    // which write only lastError. It holds until another query finds a new error or the session is
    // destroyed.
    m_that->lastErrorCopy.swap(m_that->lastError);
    m_that->lastError.clear();
    return m_that->lastErrorCopy.c_str();
}

bool XRSession::isTheServiceProcessCurrentlyRunning() { return mutableServerActivity().isRunningInAnyProcess(); }

bool XRSession::isThereASessionRunningInAnotherProcess() { return mutableClientActivity().isRunningInAnotherProcess(); }

bool XRSession::isThereASessionRunningInAnyProcess() { return mutableClientActivity().isRunningInAnyProcess(); }

// Seconds on the monotonic clock. Its starting point is unspecified, so the value serves for
// differences and for comparison with other times of the same clock, not as a date.
double XRSession::currentTime()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

} // namespace KV
