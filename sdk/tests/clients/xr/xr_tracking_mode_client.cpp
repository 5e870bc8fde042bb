// An application of the XR channel that starts tracking in a given mode and leaves.
//
//   xr_tracking_mode_client <mode>
//
// Exit status 0 once the service accepted the start, 1 on wrong arguments, 2 when no service
// could be reached and 3 when the service refused the start.

#include <KV/XRSession.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    char* end = nullptr;
    const long mode = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
    if (argc != 2 || end == argv[1] || *end != '\0' || mode < 0 || mode > 2) {
        std::fprintf(stderr, "usage: %s <mode: 0, 1 or 2>\n", argv[0]);
        return 1;
    }
    KV::XRSession session;
    if (session.connectToServer(nullptr) != KV::XRStatus::Ok) {
        std::fprintf(stderr, "%s: %s\n", argv[0], session.lastSessionError());
        return 2;
    }
    KV::XRSessionSettings settings;
    settings.trackingMode = int32_t(mode);
    const KV::XRStatus started = session.startTracking(settings);
    if (started != KV::XRStatus::Ok)
        std::fprintf(stderr, "%s: the service does not start tracking (%d): %s\n", argv[0], int(started),
                     session.lastSessionError());
    session.disconnectFromServer();
    return started == KV::XRStatus::Ok ? 0 : 3;
}
