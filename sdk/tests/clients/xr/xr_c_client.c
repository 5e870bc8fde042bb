/* A C11 application of the XR channel on the plain header alone: it connects to a running
   tracking service and reads, at each pose's time, the latest world pose the service has, until
   the service has nothing newer.

     xr_c_client <output> [<metrics output>]

   Writes each pose's 160 bytes (KV_XRPose) to <output> and, when asked, the service's timing
   read after each pose (the 72 bytes of KV_XRPerformanceMetrics) to <metrics output>. Exit
   status 0 when every pose was read; 1 on wrong arguments or an output that cannot be written; 2
   when no service could be reached (with the session's error); 3 when a pose or the metrics read
   failed. */

#include <KV/PlainApi.h>

#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s <output> [<metrics output>]\n", argv[0]);
        return 1;
    }
    FILE* out = fopen(argv[1], "wb");
    if (!out) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    FILE* metricsOut = argc == 3 ? fopen(argv[2], "wb") : NULL;
    if (argc == 3 && !metricsOut) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        fclose(out);
        return 1;
    }
    KV_XRSession* session = KV_XRSession_new();
    int result = 0;
    if (KV_XRSession_connectToServer(session) != KV_XRStatus_Ok) {
        fprintf(stderr, "%s: %s\n", argv[0], KV_XRSession_lastSessionError(session));
        result = 2;
    }
    double last = 0.0;
    while (result == 0) {
        KV_XRPose pose = KV_XRPose_init();
        const int status = KV_XRSession_readLastWorldFromCameraPose(session, 0, &pose, last);
        if (status == KV_XRStatus_NoNewerData)
            break;
        if (status != KV_XRStatus_Ok) {
            fprintf(stderr, "%s: status %d, %s\n", argv[0], status, KV_XRSession_lastSessionError(session));
            result = 3;
            break;
        }
        if (fwrite(&pose, sizeof(pose), 1, out) != 1)
            result = 1;
        last = pose.time;
        if (metricsOut && result == 0) {
            KV_XRPerformanceMetrics metrics = KV_XRPerformanceMetrics_init();
            const int read = KV_XRSession_getCurrentMetrics(session, &metrics);
            if (read != KV_XRStatus_Ok) {
                fprintf(stderr, "%s: metrics status %d, %s\n", argv[0], read, KV_XRSession_lastSessionError(session));
                result = 3;
            } else if (fwrite(&metrics, sizeof(metrics), 1, metricsOut) != 1) {
                result = 1;
            }
        }
    }
    if (result != 2)
        KV_XRSession_disconnectFromServer(session);
    KV_XRSession_delete(session);
    if (fclose(out) != 0 && result == 0)
        result = 1;
    if (metricsOut && fclose(metricsOut) != 0 && result == 0)
        result = 1;
    return result;
}
