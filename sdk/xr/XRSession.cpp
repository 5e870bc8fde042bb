#include <KV/Utilities.h>
#include <KV/XRSession.h>

#include <chrono>
#include <mutex>

namespace KV {

namespace {

constexpr const char* kServiceNotRunning = "The XR service is not currently running!";
constexpr const char* kNotConnected = "Client is not connected!";
constexpr const char* kDenseMapMissing = "getDenseMap is not implemented yet.";
constexpr const char* kPoseListMissing =
    "XRSession::readWorldFromCameraPoses is not yet implemented!";

} // namespace

// No tracking service exists in this build, so a session never has a client.
struct XRSession::That {
    std::mutex mutex;
    std::string lastError;
    std::string lastErrorCopy;

    XRStatus fail(XRStatus status, const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastError = text;
        return status;
    }
    XRStatus notConnected() { return fail(XRStatus::NotConnected, kNotConnected); }
};

XRSession::XRSession() : m_that(new That) { setConsoleLoggingVerbosity(1); }

XRSession::~XRSession()
{
    disconnectFromServer();
    delete m_that;
}

XRStatus XRSession::connectToServer(std::function<void()>)
{
    return m_that->fail(XRStatus::SessionError, kServiceNotRunning);
}

XRStatus XRSession::disconnectFromServer() { return m_that->notConnected(); }

bool XRSession::isConnectedToServer() const { return false; }

XRStatus XRSession::startTracking(const XRSessionSettings&) { return m_that->notConnected(); }

XRStatus XRSession::stopTracking() { return m_that->notConnected(); }

XRStatus XRSession::pauseTracking() { return m_that->notConnected(); }

XRStatus XRSession::resumeTracking() { return m_that->notConnected(); }

XRStatus XRSession::resetTracking() { return m_that->notConnected(); }

bool XRSession::isTrackingRunning() { return false; }

XRStatus XRSession::getCurrentMetrics(PerformanceMetrics&) { return m_that->notConnected(); }

XRStatus XRSession::predictWorldFromCameraPose(int32_t, double, XRPose&)
{
    return m_that->notConnected();
}

XRStatus XRSession::readLastWorldFromCameraPose(int32_t, XRPose&, double)
{
    return m_that->notConnected();
}

XRStatus XRSession::readWorldFromCameraPoses(int32_t, const std::function<void(const XRPose&)>&)
{
    return m_that->fail(XRStatus::NotImplemented, kPoseListMissing);
}

XRStatus XRSession::readOpenVRTrackingStatus(OpenVRTrackingStatus&, const std::string&)
{
    return m_that->notConnected();
}

XRStatus XRSession::readLastStereoPair(MultiCameraColorFrame&, double, RequestedImage)
{
    return m_that->notConnected();
}

void XRSession::readLastStereoPairWithoutCopy(double, RequestedImage, StereoPairCallback callback,
                                              void* userData)
{
    m_that->notConnected();
    if (callback)
        callback(XRStatus::NotConnected, nullptr, userData);
}

XRStatus XRSession::getDenseMap(Mesh&)
{
    return m_that->fail(XRStatus::NotImplemented, kDenseMapMissing);
}

XRStatus XRSession::getGlobalSparseLineMap(Mesh&) { return m_that->notConnected(); }

XRStatus XRSession::getSparseMap(Mesh&, Mesh&) { return m_that->notConnected(); }

XRStatus XRSession::getRoomLayout(Mesh&, Mesh&) { return m_that->notConnected(); }

XRStatus XRSession::getNumericalProperty(int32_t, float*, int32_t&)
{
    return m_that->notConnected();
}

XRStatus XRSession::setNumericalProperty(int32_t, const float*, int32_t)
{
    return m_that->notConnected();
}

XRStatus XRSession::setAppUsageHint(int32_t) { return m_that->notConnected(); }

XRStatus XRSession::setDynamicOptions(const std::string&) { return m_that->notConnected(); }

const char* XRSession::lastSessionError()
{
    std::lock_guard<std::mutex> lock(m_that->mutex);
    if (m_that->lastError.empty())
        return "none";
    m_that->lastErrorCopy.swap(m_that->lastError);
    m_that->lastError.clear();
    return m_that->lastErrorCopy.c_str();
}

bool XRSession::isTheServiceProcessCurrentlyRunning() { return false; }

bool XRSession::isThereASessionRunningInAnotherProcess() { return false; }

bool XRSession::isThereASessionRunningInAnyProcess() { return false; }

double XRSession::currentTime()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

} // namespace KV
