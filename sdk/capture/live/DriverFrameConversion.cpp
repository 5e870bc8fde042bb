/*
 * Turns a driver frame and its calibration into the input record that frame creation reads, with
 * one function each for depth (format 3), infrared (1 and 2) and visible (4 to 8) frames. Each
 * function tests the format before it writes anything, so a caller can offer the same frame to all
 * three and use the one that returns true. Pixels are borrowed: the input points either into the
 * driver's buffer or into the caller's widened vector, and that storage must outlive the input.
 * Depth and infrared share one pose, while visible frames use the pose of visible camera 0.
 */
#include "capture/live/DriverFrameConversion.h"

#include "base/geometry/Rotations.h"

#include <cmath>

namespace KV {

namespace {

// The size the rectified stereo calibration is given for.
constexpr int32_t kCalibrationWidth = 1280;
// The depth intrinsics are stated for this size whatever size the frame or the requested output
// has.
constexpr int32_t kCalibrationHeight = 960;
// Visible camera 0 counts as calibrated from this focal length on.
constexpr double kMinFocalLength = 1e-5;
// The baseline is multiplied by this, so 0.05 becomes 50.
constexpr float kMillimetresPerMetre = 1000.0f;
// 8-bit driver samples as the 10-bit codes frame creation reads.
constexpr int kEightToTenBitShift = 2;

Pose3f eulerPose(double tx, double ty, double tz, double rx, double ry, double rz)
{
    return Pose3f::fromRotationAndTranslation(rotationMatrixFromEulerAngles3f({float(rx), float(ry), float(rz)}),
                                              {float(tx), float(ty), float(tz)});
}

KV::Extrinsics extrinsicsOf(const Pose3f& pose)
{
    // Seven values, translation then quaternion, passed on in the same order; a shorter array
    // would be overrun.
    float v[7];
    pose.toTranslationAndQuaternion(v);
    KV::Extrinsics e;
    e.setExtrinsics(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    return e;
}

// The coefficients are used as a pair or not at all. A NaN fails the comparison too, so it also
// leads to the fallback values.
bool squintUsable(double k0, double k1) { return k0 > 0 && k1 > 0; }

} // namespace

// Nanoseconds to seconds: 2500000000 becomes 2.5. Converting before the division keeps the
// fraction.
double driverFrameDeviceTime(const KCFrameData& frame) { return double(frame.deviceTime) / 1e9; }

bool depthOutputSize(int depthResolution, int32_t& width, int32_t& height)
{
    switch (depthResolution) {
    case 0: width = 320; height = 240; return true;
    case 1: width = 640; height = 480; return true;
    case 2: width = 1280; height = 960; return true;
    default: return false;
    }
}

int32_t visibleDemosaicMode(int visibleFormat)
{
    switch (visibleFormat) {
    case 0: return bv::kDemosaicBilinear;
    case 1: return bv::kDemosaicToYCbCr;
    case 2: return bv::kDemosaicDirectional;
    default: return bv::kDemosaicNone;
    }
}

Pose3f depthToVisiblePose(const KCCalibration& c)
{
    const KCVisibleCameraCalibration& v = c.visibleCameras[0];
    const Pose3f visible = eulerPose(0, 0, 0, v.rx, v.ry, v.rz);
    Pose3f rectifying = Pose3f::identity();
    // A NaN in this one angle marks the rectifying rotation as absent, and the identity takes its
    // place; the other two angles are not tested.
    if (!std::isnan(c.right_rectified_from_raw_rx))
        rectifying = eulerPose(0, 0, 0, c.right_rectified_from_raw_rx, c.right_rectified_from_raw_ry,
                               c.right_rectified_from_raw_rz);
    Pose3f pose = visible * rectifying;
    // Elements 9 to 11 hold the translation, after the nine of the rotation. Both factors were
    // built without translation, so nothing is lost here, and the calibrated offset goes in as
    // given instead of being rotated by the product.
    pose.m[9] = float(v.tx);
    pose.m[10] = float(v.ty);
    pose.m[11] = float(v.tz);
    return pose;
}

bool makeDepthInput(const KCFrameData& frame, const KCCalibration& c, int depthResolution,
                    bv::DepthFrameInput& input)
{
    if (frame.format != 3)
        return false;
    input.kind = 3;
    input.inputWidth = frame.width;
    input.inputHeight = frame.height;
    input.captureTime = driverFrameDeviceTime(frame);
    input.arrivalTime = frame.hostTime;
    input.pixels = reinterpret_cast<const uint16_t*>(frame.data);
    if (!depthOutputSize(depthResolution, input.targetWidth, input.targetHeight)) {
        // An unknown resolution still returns true, with pixels and times set but calibration,
        // pose and extrinsics untouched. A target size of 0 x 0 is how the caller recognises this.
        // The zeros are needed because depthOutputSize leaves its outputs alone on failure.
        input.targetWidth = input.targetHeight = 0;
        return true;
    }
    StereoCalibration& s = input.calibration;
    s.timestamp = input.captureTime;
    s.exposureDuration = frame.first;
    s.leftIntrinsics = KV::Intrinsics(kCalibrationWidth, kCalibrationHeight, float(c.fc_left), float(c.fc_left),
                                      float(c.cc_left_x), float(c.cc_left_y + frame.fifth), 0, 0, 0, 0, 0);
    s.rightIntrinsics = KV::Intrinsics(kCalibrationWidth, kCalibrationHeight, float(c.fc_right), float(c.fc_right),
                                       float(c.cc_right_x), float(c.cc_right_y + frame.tenth), 0, 0, 0, 0, 0);
    // Depth geometry: focal length, baseline (mm), the squint coefficients, the rectified size.
    const bool squint = squintUsable(c.squint_k0, c.squint_k1);
    s.block[0] = float(c.fc_right);
    s.block[1] = float(c.T) * kMillimetresPerMetre;
    // Without usable squint coefficients this falls back to 1 and block[4] to 0. Both choices hang
    // on the same flag, so a calibrated value is never mixed with a fallback.
    s.block[2] = squint ? float(c.squint_k0) : 1.0f;
    s.block[3] = 0.0f;
    s.block[4] = squint ? float(c.squint_k1) : 0.0f;
    s.block[5] = float(c.Nx);
    s.blockValue = int32_t(c.Ny);
    s.disparityOffsetA = 0.0f;
    // The horizontal distance between the two principal points: 650 on the right and 640 on the
    // left give 10.
    s.disparityOffsetB = float(c.cc_right_x - c.cc_left_x);
    s.extraValues[0] = frame.depthWords[0];
    s.extraValues[1] = frame.depthWords[1];
    input.spare = frame.fourth; // left sensor temperature
    input.pose = depthToVisiblePose(c);
    input.extrinsics = extrinsicsOf(input.pose);
    return true;
}

// What infrared and visible inputs take alike from a driver frame: kind, size, exposure, times.
template <typename Input>
void stampCameraInput(const KCFrameData& frame, Input& input)
{
    input.kind = frame.format;
    input.width = frame.width;
    input.height = frame.height;
    input.exposure = frame.first;
    input.captureTime = driverFrameDeviceTime(frame);
    input.arrivalTime = frame.hostTime;
}

bool makeInfraredInput(const KCFrameData& frame, const KCCalibration& c, std::vector<uint16_t>& widened,
                       bv::InfraredFrameInput& input)
{
    if (frame.format != 1 && frame.format != 2)
        return false;
    stampCameraInput(frame, input);
    // Widening the first factor makes the multiplication run in size_t, so a large frame cannot
    // overflow a 32-bit product.
    const size_t count = size_t(frame.width) * frame.height;
    // Format 2 already has 16-bit pixels and is used in place. Missing data takes this branch as
    // well, so the input gets a null pointer and the copy below never reads from one.
    if (frame.format == 2 || !frame.data) {
        input.pixels = reinterpret_cast<const uint16_t*>(frame.data);
    } else {
        // Each byte keeps its value, so 200 stays 200, unlike the visible path, which scales. The
        // pointer is taken only afterwards because assign may reallocate, and reusing the vector
        // for another frame invalidates this input.
        widened.assign(frame.data, frame.data + count);
        input.pixels = widened.data();
    }
    input.intrinsics = KV::Intrinsics(frame.width, frame.height, float(c.fc_right), float(c.fc_right),
                                      float(c.cc_right_x), float(c.cc_right_y + frame.fifth), 0, 0, 0, 0, 0);
    input.pose = depthToVisiblePose(c);
    input.extrinsics = extrinsicsOf(input.pose);
    return true;
}

bool makeVisibleInput(const KCFrameData& frame, const KCCalibration& c, int visibleFormat,
                      std::vector<uint16_t>& widened, bv::VisibleFrameInput& input)
{
    if (frame.format < 4 || frame.format > 8)
        return false;
    stampCameraInput(frame, input);
    input.pixels = frame.data;
    if ((frame.format == 6 || frame.format == 7) && frame.data) {
        const size_t count = size_t(frame.width) * frame.height;
        widened.resize(count);
        // Shifting by two multiplies by four: 255 becomes 1020, just under the 10-bit maximum of
        // 1023.
        for (size_t i = 0; i < count; ++i)
            widened[i] = uint16_t(frame.data[i]) << kEightToTenBitShift;
        input.pixels = widened.data();
    }
    // Formats 4 to 6 give type 1; 7 and 8 give type 2.
    input.imageType = frame.format <= 6 ? 1 : 2;
    input.gain = frame.second * frame.third;
    input.demosaicMode = frame.format == 6 ? visibleDemosaicMode(visibleFormat) : bv::kDemosaicNone;
    const KCVisibleCameraCalibration& v = c.visibleCameras[0];
    // A NaN focal length fails this test as well and is handled as uncalibrated.
    if (v.fx >= kMinFocalLength) {
        input.intrinsics = KV::Intrinsics(frame.width, frame.height, float(v.fx), float(v.fy), float(v.cx),
                                          float(v.cy), float(v.k1), float(v.k2), float(v.k3), float(v.p1),
                                          float(v.p2));
        input.kbIntrinsics.setKBIntrinsics(float(v.kb_fx), float(v.kb_fy), float(v.kb_cx), float(v.kb_cy),
                                           float(v.kb_k1), float(v.kb_k2), float(v.kb_k3), float(v.kb_k4),
                                           frame.width, frame.height);
        input.pose = eulerPose(v.tx, v.ty, v.tz, v.rx, v.ry, v.rz);
    } else {
        const float nan = NAN;
        // An uncalibrated camera gets size 0 and NaN intrinsics, so any later calculation with
        // them shows up as NaN instead of a plausible number. The frame is still accepted, and
        // kbIntrinsics keeps whatever the caller had in it.
        input.intrinsics = KV::Intrinsics(0, 0, nan, nan, nan, nan, nan, nan, nan, nan, nan);
        input.pose = Pose3f();
    }
    return true;
}

} // namespace KV
