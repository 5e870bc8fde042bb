/*
 * Turns camera-to-IMU extrinsics into a registry record, publishes it unless a usable one is
 * present, and converts a lighthouse matrix to a pose.
 */
#include "xr/engine/ImuExtrinsics.h"

#include "xr/engine/EngineHud.h"

#include "frames/geometry/PoseGeometry.h"

namespace PE {

DeviceCalibrationRecord multiCameraImuExtrinsicsRecord(const char* deviceTypeName,
                                                       const KV::Extrinsics& extrinsics,
                                                       bool refined)
{
    // The order matters: translation first, then the quaternion with w last.
    const float values[7] = {extrinsics.getTx(), extrinsics.getTy(), extrinsics.getTz(),
                             extrinsics.getQx(), extrinsics.getQy(), extrinsics.getQz(),
                             extrinsics.getQw()};
    DeviceCalibrationRecord record;
    record.slot = std::int32_t(deviceTypeIdOfName(deviceTypeName));
    record.kind = kImuExtrinsicsRecordKind;
    record.firstPose = Pose3f::fromExtrinsicsOrNaN(values).inversed();
    record.secondPose = Pose3f();
    record.refined = refined;
    return record;
}

bool setMultiCameraImuExtrinsics(const char* deviceTypeName, const KV::Extrinsics& extrinsics,
                                 bool refined)
{
    const DeviceCalibrationRecord record =
        multiCameraImuExtrinsicsRecord(deviceTypeName, extrinsics, refined);
    // A device name that is not known gives slot 255, which ends here before the registry is
    // touched.
    if (record.slot < 0 || record.slot >= DeviceCalibrationRegistry::kSlotCount)
        return false;
    DeviceCalibrationRegistry& registry = DeviceCalibrationRegistry::instance();
    DeviceCalibrationRecord existing;
    // An entry blocks publishing when its kind is 1, 2 or 4 and its first pose has no NaN. A slot
    // of another kind, or with a NaN pose, is overwritten.
    if (registry.extrinsicsForSlot(record.slot, &existing) &&
        (existing.kind == 1 || existing.kind == 2 || existing.kind == 4) &&
        !existing.firstPose.hasNaN())
        return false;
    registry.publish(record);
    return true;
}

Pose3d lighthouseDeltaPoseOf(const KV::Matrix4& matrix)
{
    return toAffine3x4(matrix).toPose3d();
}

} // namespace PE
