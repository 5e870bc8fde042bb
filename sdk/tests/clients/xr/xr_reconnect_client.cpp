// An application of the XR channel that outlives its tracking service: it connects, reads the
// service's current pose over and over (asking for anything newer than time 0, so that it never
// moves the service on), and reports each change of the answer's status; once the session has
// re-attached to a restarted service and read a pose from it, it ends.
//
//   xr_reconnect_client
//
// Prints "ready" after its first pose, then "status <n> <t>" at each change of status (t: the
// monotonic clock's nanoseconds when the answer came, as std::chrono::steady_clock counts them),
// "reattached" when the session's reconnect callback runs and "pose" for the first pose read
// after it. Exit status 0 after that pose; 2 when no service could be reached at the start.

#include <KV/XRSession.h>

#include <atomic>
#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 1;
    }
    std::atomic<bool> reattached{false};
    KV::XRSession session;
    if (session.connectToServer([&reattached] { reattached = true; }) != KV::XRStatus::Ok) {
        std::fprintf(stderr, "%s: %s\n", argv[0], session.lastSessionError());
        return 2;
    }
    KV::XRStatus last = KV::XRStatus::NotImplemented;
    bool ready = false, announced = false;
    for (;;) {
        KV::XRPose pose;
        const KV::XRStatus status = session.readLastWorldFromCameraPose(0, pose, 0.0);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (!ready) {
            if (status != KV::XRStatus::Ok)
                continue;
            ready = true;
            last = status;
            std::printf("ready\n");
            std::fflush(stdout);
            continue;
        }
        if (reattached && !announced) {
            announced = true;
            std::printf("reattached\n");
            std::fflush(stdout);
        }
        if (status != last) {
            last = status;
            std::printf("status %d %lld\n", int(status),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
            std::fflush(stdout);
        }
        if (announced && status == KV::XRStatus::Ok) {
            std::printf("pose\n");
            std::fflush(stdout);
            break;
        }
    }
    session.disconnectFromServer();
    return 0;
}
