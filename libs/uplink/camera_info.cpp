#include "uplink/camera_info.h"

#include <cstring>

namespace uplink {

#define UPLINK_ARCHIVE_NAMED(prefix, member)                                                      \
    if (!archiveNamed(s, member, prefix, #member))                                                \
        return false;

bool CameraCalibration::archive(Serializer& s)
{
    const char* p = "cannot archive camera calibration member: ";
    UPLINK_ARCHIVE_NAMED(p, fx) UPLINK_ARCHIVE_NAMED(p, fy)
    UPLINK_ARCHIVE_NAMED(p, cx) UPLINK_ARCHIVE_NAMED(p, cy)
    UPLINK_ARCHIVE_NAMED(p, tx) UPLINK_ARCHIVE_NAMED(p, ty) UPLINK_ARCHIVE_NAMED(p, tz)
    UPLINK_ARCHIVE_NAMED(p, qx) UPLINK_ARCHIVE_NAMED(p, qy)
    UPLINK_ARCHIVE_NAMED(p, qz) UPLINK_ARCHIVE_NAMED(p, qw)
    UPLINK_ARCHIVE_NAMED(p, k1) UPLINK_ARCHIVE_NAMED(p, k2) UPLINK_ARCHIVE_NAMED(p, k3)
    UPLINK_ARCHIVE_NAMED(p, p1) UPLINK_ARCHIVE_NAMED(p, p2)
    return true;
}

bool CameraCalibration::operator==(const CameraCalibration& o) const
{
    // Exact comparison, bit for bit, so that two NaNs compare equal.
    const float a[16] = {fx, fy, cx, cy, tx, ty, tz, qx, qy, qz, qw, k1, k2, k3, p1, p2};
    const float b[16] = {o.fx, o.fy, o.cx, o.cy, o.tx, o.ty, o.tz, o.qx,
                         o.qy, o.qz, o.qw, o.k1, o.k2, o.k3, o.p1, o.p2};
    return std::memcmp(a, b, sizeof(a)) == 0;
}

bool CameraProperties::archive(Serializer& s)
{
    const char* p = "cannot archive camera properties member: ";
    UPLINK_ARCHIVE_NAMED(p, exposureTime)
    UPLINK_ARCHIVE_NAMED(p, whiteBalanceMode)
    UPLINK_ARCHIVE_NAMED(p, whiteBalanceRedGain)
    UPLINK_ARCHIVE_NAMED(p, whiteBalanceGreenGain)
    UPLINK_ARCHIVE_NAMED(p, whiteBalanceBlueGain)
    UPLINK_ARCHIVE_NAMED(p, isoSpeed)
    UPLINK_ARCHIVE_NAMED(p, focusPosition)
    return true;
}

bool CameraInfo::archive(Serializer& s)
{
    const char* p = "cannot archive camera info member: ";
    UPLINK_ARCHIVE_NAMED(p, timestamp)
    UPLINK_ARCHIVE_NAMED(p, duration)
    UPLINK_ARCHIVE_NAMED(p, calibration)
    UPLINK_ARCHIVE_NAMED(p, properties)
    UPLINK_ARCHIVE_NAMED(p, cmosAndEmitterDistance)
    UPLINK_ARCHIVE_NAMED(p, referencePlaneDistance)
    UPLINK_ARCHIVE_NAMED(p, planePixelSize)
    UPLINK_ARCHIVE_NAMED(p, pixelSizeFactor)
    UPLINK_ARCHIVE_NAMED(p, streamConfig)
    UPLINK_ARCHIVE_NAMED(p, isRegisteredToColor)
    UPLINK_ARCHIVE_NAMED(p, gmcEnabled)
    UPLINK_ARCHIVE_NAMED(p, gmcSmooth)
    UPLINK_ARCHIVE_NAMED(p, gmcStartB)
    UPLINK_ARCHIVE_NAMED(p, gmcDeltaB)
    return true;
}

} // namespace uplink
