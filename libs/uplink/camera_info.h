#pragma once

// What an image carries about the camera that took it: calibration, properties and the depth
// sensor's own constants.

#include "uplink/message.h"

#include <limits>

namespace uplink {

// Pinhole intrinsics, pose relative to the depth camera and distortion. Every member starts at the
// lowest float; a calibration whose fx is not positive counts as absent.
class CameraCalibration : public Serializable
{
public:
    bool archive(Serializer& s) override;
    bool operator==(const CameraCalibration& other) const;
    bool isValid() const { return fx > 0.f; }

    static constexpr float kUnset = -std::numeric_limits<float>::max();
    float fx = kUnset, fy = kUnset, cx = kUnset, cy = kUnset;
    float tx = kUnset, ty = kUnset, tz = kUnset;
    float qx = kUnset, qy = kUnset, qz = kUnset, qw = kUnset;
    float k1 = kUnset, k2 = kUnset, k3 = kUnset, p1 = kUnset, p2 = kUnset;
};

class CameraProperties : public Serializable
{
public:
    bool archive(Serializer& s) override;

    double exposureTime = -1.0;
    uint16_t whiteBalanceMode = 65535;
    float whiteBalanceRedGain = std::numeric_limits<float>::quiet_NaN();
    float whiteBalanceGreenGain = std::numeric_limits<float>::quiet_NaN();
    float whiteBalanceBlueGain = std::numeric_limits<float>::quiet_NaN();
    float isoSpeed = std::numeric_limits<float>::quiet_NaN();
    float focusPosition = std::numeric_limits<float>::quiet_NaN();
};

class CameraInfo : public Serializable
{
public:
    bool archive(Serializer& s) override;

    double timestamp = -1.0; // seconds
    double duration = -1.0;
    CameraCalibration calibration;
    CameraProperties properties;
    float cmosAndEmitterDistance = std::numeric_limits<float>::quiet_NaN();
    float referencePlaneDistance = std::numeric_limits<float>::quiet_NaN();
    float planePixelSize = std::numeric_limits<float>::quiet_NaN();
    int32_t pixelSizeFactor = -1;
    int32_t streamConfig = -1;
    bool isRegisteredToColor = false;
    bool gmcEnabled = false;
    bool gmcSmooth = false;
    float gmcStartB = std::numeric_limits<float>::quiet_NaN();
    float gmcDeltaB = std::numeric_limits<float>::quiet_NaN();
};

} // namespace uplink
