// Test helper: an application of the shared library that reads, through the XR session alone,
// each pose a tracking service has and the colour and depth frames of the same time, until the
// service has nothing newer.
//
//   kv_xr_pose_client <output>
//
// Per set, <output> gets the 160 pose bytes, then the depth frame's time, width and height and
// the FNV-1a hash of its millimetres, then the colour frame's presentation time, width and
// height and the hash of its luma plane. Exit status 0 when every set was read; 2 when no
// service could be reached; 3 to 5 when a pose, depth or colour read failed.

#include "FramePlayer.h"

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/XRSession.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

namespace {

template <typename T> void put(std::ofstream& out, const T& value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output>\n", argv[0]);
        return 1;
    }
    KV::XRSession session;
    if (session.connectToServer([] {}) != KV::XRStatus::Ok) {
        std::fprintf(stderr, "%s: %s\n", argv[0], session.lastSessionError());
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    double last = 0;
    for (;;) {
        KV::XRPose pose;
        const KV::XRStatus status = session.readLastWorldFromCameraPose(0, pose, last);
        if (status == KV::XRStatus::NoNewerData)
            break;
        if (status != KV::XRStatus::Ok)
            return 3;
        KV::DepthFrame depth;
        if (session.readLastDepthFrame(depth, last) != KV::XRStatus::Ok)
            return 4;
        KV::ColorFrame colour;
        if (session.readLastVisibleFrame(colour, last) != KV::XRStatus::Ok)
            return 5;
        put(out, pose);
        put(out, depth.timestamp());
        put(out, int32_t(depth.width()));
        put(out, int32_t(depth.height()));
        put(out, xrtest::fnv1a(depth.depthInMillimeters(), uint64_t(depth.width()) * uint64_t(depth.height()) * sizeof(float)));
        put(out, colour.presentationTimestamp());
        put(out, int32_t(colour.width()));
        put(out, int32_t(colour.height()));
        put(out, xrtest::fnv1a(colour.yData(), colour.ySize()));
        last = pose.time;
    }
    session.disconnectFromServer();
    return out ? 0 : 6;
}
