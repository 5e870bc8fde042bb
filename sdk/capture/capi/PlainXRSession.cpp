// The plain functions of the XR session: each copies its plain records into the class records,
// forwards to the session and copies the results back.

#include <KV/PlainApi.h>
#include <KV/Utilities.h>
#include <KV/XRSession.h>

#include <cstring>
#include <new>

namespace {

// The handle is dereferenced at once, so every function that goes through here needs a non-null
// session. Only KV_XRSession_delete and KV_XRSession_lastSessionError accept a null one.
KV::XRSession& sessionOf(KV_XRSession* session) { return *reinterpret_cast<KV::XRSession*>(session); }

KV::Mesh& meshOf(KV_Mesh* mesh) { return *reinterpret_cast<KV::Mesh*>(mesh); }

// The numeric value of the enum crosses unchanged, so the plain status constants must keep the
// same numbers as KV::XRStatus.
int statusOf(KV::XRStatus status) { return static_cast<int>(status); }

// Copies a result record byte for byte into the caller's plain one. A null out is allowed and
// skips the copy, which lets a caller ask for the status alone. Equal size is enforced at compile
// time; equal field order is left to whoever edits the two records.
template <typename Plain, typename Record>
void copyOut(const Record& record, Plain* out)
{
    static_assert(sizeof(Plain) == sizeof(Record), "a plain record has its class record's bytes");
    if (out)
        std::memcpy(static_cast<void*>(out), &record, sizeof(Record));
}

} // namespace

extern "C" {

KV_XRSession* KV_XRSession_new(void)
{
    // Set before the session is constructed, so the setting already applies to anything the
    // constructor logs. It is not tied to the session: deleting the session does not restore it,
    // and it stays on even if the allocation fails.
    KV::setConsoleLoggingToWriteToFile(true);
    return reinterpret_cast<KV_XRSession*>(new (std::nothrow) KV::XRSession());
}

void KV_XRSession_delete(KV_XRSession* session) { delete reinterpret_cast<KV::XRSession*>(session); }

int KV_XRSession_connectToServer(KV_XRSession* session)
{
    return statusOf(sessionOf(session).connectToServer({}));
}

int KV_XRSession_disconnectFromServer(KV_XRSession* session)
{
    return statusOf(sessionOf(session).disconnectFromServer());
}

int KV_XRSession_startTracking(KV_XRSession* session, const KV_XRSessionSettings* settings)
{
    // Null settings start tracking with the defaults of the class record. Otherwise the copy
    // overwrites the whole record, so the caller must fill in every field; defaults do not stand
    // in for fields left unset.
    KV::XRSessionSettings record;
    if (settings)
        std::memcpy(static_cast<void*>(&record), settings, sizeof(record));
    return statusOf(sessionOf(session).startTracking(record));
}

int KV_XRSession_stopTracking(KV_XRSession* session) { return statusOf(sessionOf(session).stopTracking()); }

int KV_XRSession_pauseTracking(KV_XRSession* session) { return statusOf(sessionOf(session).pauseTracking()); }

int KV_XRSession_resumeTracking(KV_XRSession* session)
{
    return statusOf(sessionOf(session).resumeTracking());
}

int KV_XRSession_resetTracking(KV_XRSession* session) { return statusOf(sessionOf(session).resetTracking()); }

bool KV_XRSession_isTrackingRunning(KV_XRSession* session) { return sessionOf(session).isTrackingRunning(); }

int KV_XRSession_getCurrentMetrics(KV_XRSession* session, KV_XRPerformanceMetrics* out)
{
    KV::PerformanceMetrics metrics;
    const KV::XRStatus status = sessionOf(session).getCurrentMetrics(metrics);
    // The copy does not depend on the status. After a failure the caller's record holds what the
    // session left in the local one, not its earlier content, so the status must be checked before
    // the values are used.
    copyOut(metrics, out);
    return statusOf(status);
}

int KV_XRSession_predictWorldFromCameraPose(KV_XRSession* session, int frameOfReference,
                                            double time, KV_XRPose* out)
{
    KV::XRPose pose;
    const KV::XRStatus status = sessionOf(session).predictWorldFromCameraPose(frameOfReference, time, pose);
    copyOut(pose, out);
    return statusOf(status);
}

int KV_XRSession_readLastWorldFromCameraPose(KV_XRSession* session, int frameOfReference,
                                             KV_XRPose* out, double time)
{
    KV::XRPose pose;
    // Here the class method takes the pose before the time, the reverse of
    // predictWorldFromCameraPose, and the plain signature follows the same order.
    const KV::XRStatus status = sessionOf(session).readLastWorldFromCameraPose(frameOfReference, pose, time);
    copyOut(pose, out);
    return statusOf(status);
}

int KV_XRSession_readWorldFromCameraPoses(KV_XRSession* session, int frameOfReference,
                                          KV_XRPoseCallback callback, void* userData)
{
    return statusOf(sessionOf(session).readWorldFromCameraPoses(
        frameOfReference, [callback, userData](const KV::XRPose& pose) {
            // The null test sits inside the lambda, so the session is still called without a
            // callback and its status still reaches the caller.
            if (!callback)
                return;
            // The plain pose lives on this stack frame for one call only; a callback that wants to
            // keep it must copy it.
            KV_XRPose plain;
            copyOut(pose, &plain);
            callback(&plain, userData);
        }));
}

int KV_XRSession_readOpenVRTrackingStatus(KV_XRSession* session, KV_XROpenVRTrackingStatus* out,
                                          const char* device)
{
    KV::OpenVRTrackingStatus status;
    // A null device name is replaced here, so the session always receives a real string.
    const KV::XRStatus result = sessionOf(session).readOpenVRTrackingStatus(status, device ? device : "");
    copyOut(status, out);
    return statusOf(result);
}

int KV_XRSession_readLastStereoPair(KV_XRSession* session, KV_MultiCameraColorFrame* frame,
                                    double time, int requestedImage)
{
    // The session fills the caller's existing frame, so frame must be a live handle from
    // KV_MultiCameraColorFrame_new.
    return statusOf(sessionOf(session).readLastStereoPair(
        *reinterpret_cast<KV::MultiCameraColorFrame*>(frame), time,
        static_cast<KV::RequestedImage>(requestedImage)));
}

void KV_XRSession_readLastStereoPairWithoutCopy(KV_XRSession* session, double time,
                                                int requestedImage, KV_XRStereoPairCallback callback,
                                                void* userData)
{
    // The plain callback travels as the user pointer of a forwarding class callback.
    struct Forward {
        KV_XRStereoPairCallback callback;
        void* userData;
    } forward{callback, userData};
    // The lambda captures nothing, so its state has to travel through the user pointer. That
    // pointer refers to forward on this stack, which works only because the callback runs before
    // this call returns; a session that kept it for later would read a dead object.
    sessionOf(session).readLastStereoPairWithoutCopy(
        time, static_cast<KV::RequestedImage>(requestedImage),
        [](KV::XRStatus status, const KV::MultiCameraColorFrame* frame, void* user) {
            const Forward* f = static_cast<const Forward*>(user);
            // The frame is passed on as it comes and can be null, for example when the session is
            // not connected, so the callback should look at the status first.
            if (f->callback)
                f->callback(statusOf(status), reinterpret_cast<const KV_MultiCameraColorFrame*>(frame),
                            f->userData);
        },
        &forward);
}

int KV_XRSession_getDenseMap(KV_XRSession* session, KV_Mesh* mesh)
{
    return statusOf(sessionOf(session).getDenseMap(meshOf(mesh)));
}

int KV_XRSession_getGlobalSparseLineMap(KV_XRSession* session, KV_Mesh* mesh)
{
    return statusOf(sessionOf(session).getGlobalSparseLineMap(meshOf(mesh)));
}

int KV_XRSession_getSparseMap(KV_XRSession* session, KV_Mesh* points, KV_Mesh* lines)
{
    // Both meshes are dereferenced, so neither may be null even if the caller wants just one of
    // them.
    return statusOf(sessionOf(session).getSparseMap(meshOf(points), meshOf(lines)));
}

int KV_XRSession_getRoomLayout(KV_XRSession* session, KV_Mesh* first, KV_Mesh* second)
{
    return statusOf(sessionOf(session).getRoomLayout(meshOf(first), meshOf(second)));
}

int KV_XRSession_getNumericalProperty(KV_XRSession* session, int property, float* values, int* count)
{
    // The count travels both ways: the session receives the caller's number and may change it, and
    // the result is stored back whatever the status. A null count is passed as 0 and nothing is
    // reported back.
    int32_t received = count ? *count : 0;
    const KV::XRStatus status = sessionOf(session).getNumericalProperty(property, values, received);
    if (count)
        *count = received;
    return statusOf(status);
}

int KV_XRSession_setNumericalProperty(KV_XRSession* session, int property, const float* values,
                                      int count)
{
    return statusOf(sessionOf(session).setNumericalProperty(property, values, count));
}

int KV_XRSession_setAppUsageHint(KV_XRSession* session, int hint)
{
    return statusOf(sessionOf(session).setAppUsageHint(hint));
}

int KV_XRSession_setDynamicOptions(KV_XRSession* session, const char* options)
{
    return statusOf(sessionOf(session).setDynamicOptions(options ? options : ""));
}

const char* KV_XRSession_lastSessionError(KV_XRSession* session)
{
    // Null is accepted so that the error can be queried even after KV_XRSession_new has failed.
    // The text is handed over without a copy, so the caller must not free it.
    return session ? sessionOf(session).lastSessionError() : "";
}

bool KV_XRSession_isTheServiceProcessCurrentlyRunning(void)
{
    // This query and the ones below are static in the class and can be called before any session
    // exists.
    return KV::XRSession::isTheServiceProcessCurrentlyRunning();
}

bool KV_XRSession_isThereASessionRunningInAnotherProcess(void)
{
    return KV::XRSession::isThereASessionRunningInAnotherProcess();
}

bool KV_XRSession_isThereASessionRunningInAnyProcess(void)
{
    return KV::XRSession::isThereASessionRunningInAnyProcess();
}

double KV_XRsession_currentTime(void) { return KV::XRSession::currentTime(); }

} // extern "C"
