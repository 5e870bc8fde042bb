/*
 * Archives the motion records and the camera pose member by member, in the fixed order that is
 * also their wire layout. The same routines read and write. The first member that fails is logged
 * by name and ends the routine, so a failed read leaves the members before it already replaced.
 */
#include "uplink/motion.h"

namespace uplink {

// Expects the serializer to be called s and returns from the enclosing function on failure. It
// ends in a complete statement, so uses follow one another without semicolons. The member's
// spelling becomes part of the log text, as in "Cannot archive RotationRate::x", so renaming a
// member changes the message.
#define UPLINK_ARCHIVE_NAMED(prefix, member)                                                      \
    if (!archiveNamed(s, member, prefix, #member))                                                \
        return false;

bool RotationRate::archive(Serializer& s)
{
    const char* p = "Cannot archive RotationRate::";
    UPLINK_ARCHIVE_NAMED(p, x) UPLINK_ARCHIVE_NAMED(p, y) UPLINK_ARCHIVE_NAMED(p, z)
    return true;
}

bool Acceleration::archive(Serializer& s)
{
    const char* p = "Cannot archive Acceleration::";
    UPLINK_ARCHIVE_NAMED(p, x) UPLINK_ARCHIVE_NAMED(p, y) UPLINK_ARCHIVE_NAMED(p, z)
    return true;
}

bool Attitude::archive(Serializer& s)
{
    const char* p = "Cannot archive Attitude::";
    UPLINK_ARCHIVE_NAMED(p, x) UPLINK_ARCHIVE_NAMED(p, y)
    UPLINK_ARCHIVE_NAMED(p, z) UPLINK_ARCHIVE_NAMED(p, w)
    UPLINK_ARCHIVE_NAMED(p, m11) UPLINK_ARCHIVE_NAMED(p, m12) UPLINK_ARCHIVE_NAMED(p, m13)
    UPLINK_ARCHIVE_NAMED(p, m21) UPLINK_ARCHIVE_NAMED(p, m22) UPLINK_ARCHIVE_NAMED(p, m23)
    UPLINK_ARCHIVE_NAMED(p, m31) UPLINK_ARCHIVE_NAMED(p, m32) UPLINK_ARCHIVE_NAMED(p, m33)
    return true;
}

bool MagneticField::archive(Serializer& s)
{
    const char* p = "cannot archive MagneticField::";
    UPLINK_ARCHIVE_NAMED(p, x) UPLINK_ARCHIVE_NAMED(p, y) UPLINK_ARCHIVE_NAMED(p, z)
    UPLINK_ARCHIVE_NAMED(p, accuracy)
    return true;
}

// The members are records with routines of their own, so one failure logs twice, inner first:
// "Cannot archive Attitude::m11", then "cannot archive DeviceMotion::attitude".
bool DeviceMotion::archive(Serializer& s)
{
    const char* p = "cannot archive DeviceMotion::";
    UPLINK_ARCHIVE_NAMED(p, attitude) UPLINK_ARCHIVE_NAMED(p, rotationRate)
    UPLINK_ARCHIVE_NAMED(p, gravity) UPLINK_ARCHIVE_NAMED(p, userAcceleration)
    UPLINK_ARCHIVE_NAMED(p, magneticField)
    return true;
}

bool CameraPose::archive(Serializer& s)
{
    const char* p = "cannot archive camera pose ";
    UPLINK_ARCHIVE_NAMED(p, rx) UPLINK_ARCHIVE_NAMED(p, ry) UPLINK_ARCHIVE_NAMED(p, rz)
    UPLINK_ARCHIVE_NAMED(p, tx) UPLINK_ARCHIVE_NAMED(p, ty) UPLINK_ARCHIVE_NAMED(p, tz)
    UPLINK_ARCHIVE_NAMED(p, covarianceRt)
    UPLINK_ARCHIVE_NAMED(p, statusCode)
    UPLINK_ARCHIVE_NAMED(p, timestamp)
    return true;
}

} // namespace uplink
