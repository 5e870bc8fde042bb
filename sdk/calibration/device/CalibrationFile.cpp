/*
 * Turns a device calibration JSON text into lens models, rigid extrinsics and IMU values, and
 * compares sets of them. parseCalibrationFile settles the pixel convention and device kind first,
 * sizes the output arrays to the cameras found, then parses the cameras, the IMU block and the
 * serial in that order. A missing mandatory key or malformed number throws, while a matrix of the
 * wrong length makes a helper return false and parsing goes on. NaN marks values that were not
 * read, and the comparison uses it to recognise invalid entries.
 */
#include "calibration/device/CalibrationFile.h"

#include "base/Paths.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "frames/rectification/StereoRectification.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace bv {

namespace {

using kvjson::Json;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// A number, or the string "nan" in any case; anything else is invalid.
double numberFromValue(const Json& value, const std::string& key)
{
    if (value.isNumber())
        return value.numberValue();
    // JSON has no NaN literal, so a file spells it as a string. "NaN" matches as well, while a
    // quoted "1.5" throws.
    if (value.isString() && lowerCase(value.stringValue()) == "nan")
        return kNaN;
    throwOptionInvalidValue(key, value.dump());
}

double requiredNumber(const Json& object, const std::string& key)
{
    if (!jsonHasValue(object, key))
        throwOptionMissingValue(key);
    return numberFromValue(object[key], key);
}

std::vector<double> numbersOf(const Json& array, const std::string& key)
{
    // One bad element throws for the whole array. The count is not checked here, so callers
    // compare the size before indexing.
    std::vector<double> out;
    out.reserve(array.arrayItems().size());
    for (const Json& item : array.arrayItems())
        out.push_back(numberFromValue(item, key));
    return out;
}

std::string requiredString(const Json& object, const std::string& key)
{
    if (!jsonHasValue(object, key))
        throwOptionMissingValue(key);
    if (!object[key].isString())
        throwOptionInvalidValue(key, object[key].dump());
    return object[key].stringValue();
}

// "width" or "height" when it is an integer of at least 1.
bool readSize(const Json& camera, const char* key, int32_t& out)
{
    // out is written only on success, so the caller's preset size survives a zero or non-integer
    // value.
    const Json& value = camera[key];
    if (!value.isInteger() || value.intValue() < 1)
        return false;
    out = value.intValue();
    return true;
}

void setNaN(KV::Extrinsics& e)
{
    e.setExtrinsics(kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, kNaNf);
}

void setDefault(KV::KBIntrinsics& k)
{
    k.setKBIntrinsics(kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, 0, 0);
}

KV::Extrinsics extrinsicsFromPose(const Pose3f& pose)
{
    float v[7];
    pose.toTranslationAndQuaternion(v);
    KV::Extrinsics e;
    e.setExtrinsics(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    return e;
}

// [rx, ry, rz, tx, ty, tz] (numbers or "nan"); fewer than six are invalid.
void applyExtrinsicsOffsets(const Json& offsets, Pose3f& pose)
{
    // The whole array is converted first, so a malformed entry after the sixth still throws
    // although only six reach applyPoseAdjustment.
    const std::vector<double> o = numbersOf(offsets, "extrinsicsOffsets");
    if (o.size() < 6)
        throwOptionInvalidValue("extrinsicsOffsets", "six numbers are needed");
    pose = applyPoseAdjustment(Json(Json::array(o.begin(), o.begin() + 6)), pose);
}

// The pose of "extrinsics" (16 numbers) with "extrinsicsOffsets" applied; false on another count.
bool readRigidPose(const Json& block, Pose3f& pose)
{
    // A missing matrix throws, but one with 15 or 17 elements returns false and leaves pose as the
    // caller had it. Offsets are optional.
    if (!jsonHasValue(block, "extrinsics"))
        throwOptionMissingValue("extrinsics");
    const Json& matrix = block["extrinsics"];
    if (!matrix.isArray() || matrix.arrayItems().size() != 16)
        return false;
    // This covers the fourth row too, which poseFromRowMajorArray skips.
    numbersOf(matrix, "extrinsics"); // every element must be a number
    pose = poseFromRowMajorArray(matrix.arrayItems());
    if (block["extrinsicsOffsets"].isArray())
        applyExtrinsicsOffsets(block["extrinsicsOffsets"], pose);
    return true;
}

// Fills one camera's fisheye model and extrinsics. The lens values are collected before anything
// is stored, so a missing one throws with both outputs unchanged. False means an incomplete
// camera: its intrinsics are stored all the same and its extrinsics are NaN.
bool parseCameraIntrinsicsAndExtrinsics(const Json& camera, CalibrationDeviceType type,
                                        KV::KBIntrinsics& fisheye, KV::Extrinsics& extrinsics)
{
    if (!jsonHasValue(camera, "intrinsics"))
        throwOptionMissingValue("intrinsics");
    const Json& in = camera["intrinsics"];
    static const char* const kKeys[8] = {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"};
    double v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = requiredNumber(in, kKeys[i]);
    // Each side falls back on its own: width 800 without a valid height gives 800 by 480. For
    // kinds other than MakerDeviceA the fallback still counts as complete.
    int32_t width = 640, height = 480;
    const bool widthValid = readSize(camera, "width", width);
    const bool heightValid = readSize(camera, "height", height);
    auto store = [&] {
        fisheye.setKBIntrinsics(float(v[0]), float(v[1]), float(v[2]), float(v[3]), float(v[4]),
                                float(v[5]), float(v[6]), float(v[7]), width, height);
    };
    // This exit comes before the offsets, so the intrinsics stored here are the unadjusted file
    // values.
    if (type == CalibrationDeviceType::MakerDeviceA && !(widthValid && heightValid)) {
        store();
        setNaN(extrinsics);
        return false;
    }
    if (camera["intrinsicsOffsets"].isArray()) {
        const std::vector<double> offsets = numbersOf(camera["intrinsicsOffsets"],
                                                      "intrinsicsOffsets");
        // Offsets are added by position in kKeys order: fx 400 with a first offset of 1.5 becomes
        // 401.5. Entries past the eighth are not used.
        if (offsets.size() < 8)
            throwOptionInvalidValue("intrinsicsOffsets", "eight numbers are needed");
        for (int i = 0; i < 8; ++i)
            v[i] += offsets[size_t(i)];
    }
    store();
    Pose3f pose;
    if (!readRigidPose(camera, pose)) {
        setNaN(extrinsics);
        return false;
    }
    extrinsics = extrinsicsFromPose(pose);
    return true;
}

// Fills one camera's polynomial model; no offsets apply here. Fields are written one by one, so a
// missing key throws with the earlier fields already set. False is returned only for a
// MakerDeviceA camera without a valid width and height.
bool parseCameraPoly3Intrinsics(const Json& camera, CalibrationDeviceType type,
                                KV::Intrinsics& poly)
{
    if (!jsonHasValue(camera, "poly3Intrinsics"))
        throwOptionMissingValue("poly3Intrinsics");
    const Json& in = camera["poly3Intrinsics"];
    poly.fx = float(requiredNumber(in, "fx"));
    poly.fy = float(requiredNumber(in, "fy"));
    poly.cx = float(requiredNumber(in, "cx"));
    poly.cy = float(requiredNumber(in, "cy"));
    poly.k1 = float(requiredNumber(in, "k1"));
    poly.k2 = float(requiredNumber(in, "k2"));
    poly.k3 = float(requiredNumber(in, "k3"));
    // Neither value is read from the file; zeroing them keeps a reused array entry from showing
    // old ones.
    poly.p1 = poly.p2 = 0.f;
    poly.width = 640;
    poly.height = 480;
    const bool widthValid = readSize(camera, "width", poly.width);
    const bool heightValid = readSize(camera, "height", poly.height);
    return type != CalibrationDeviceType::MakerDeviceA || (widthValid && heightValid);
}

void setImuNaN(double gyroScale[16], double accelScale[16], double gyroBias[3],
               double accelBias[3])
{
    std::fill(gyroScale, gyroScale + 16, kNaN);
    std::fill(accelScale, accelScale + 16, kNaN);
    std::fill(gyroBias, gyroBias + 3, kNaN);
    std::fill(accelBias, accelBias + 3, kNaN);
}

// Storage order (s1, c0, c5, 0), (c2, s0, c4, 0), (c3, c1, s2, 0), (0, 0, 0, 1): the first two
// axes of the file are exchanged.
void assembleScaleMatrix(const std::vector<double>& s, const std::vector<double>& c, double out[16])
{
    // With s = (1.1, 1.2, 1.3) the diagonal becomes 1.2, 1.1, 1.3, 1. parseImuCalibration
    // exchanges the first two bias values to match.
    const double values[16] = {s[1], c[0], c[5], 0, c[2], s[0], c[4], 0,
                               c[3], c[1], s[2], 0, 0,    0,    0,    1};
    std::copy(values, values + 16, out);
}

// Reads the IMU pose, then scales and biases. A pose matrix without 16 elements returns false with
// the outputs untouched. An absent scale or bias key keeps the pose, sets the four arrays to NaN
// and still returns true. A key with the wrong count, such as two gyro biases, gives NaN arrays
// and false.
bool parseImuCalibration(const Json& root, Pose3f& imuPose, double gyroScale[16],
                         double accelScale[16], double gyroBias[3], double accelBias[3])
{
    if (!jsonHasValue(root, "imu"))
        throwOptionMissingValue("imu");
    const Json& imu = root["imu"];
    Pose3f pose;
    if (!readRigidPose(imu, pose))
        return false;
    imuPose = pose;

    // A key's position here is also its index in kCounts and v, so the three must change together.
    // Accel comes first in the plain factors but second in the cross-axis ones, hence v[0] pairs
    // with v[3] and v[1] with v[2] below.
    static const char* const kKeys[6] = {"scaleFactors_accel", "scaleFactors_gyro",
                                         "scaleFactorsCrossAxis_gyro",
                                         "scaleFactorsCrossAxis_accel", "bias_accel",
                                         "bias_gyro"};
    static const size_t kCounts[6] = {3, 3, 6, 6, 3, 3};
    for (const char* key : kKeys) {
        if (!jsonHasValue(imu, key)) {
            setImuNaN(gyroScale, accelScale, gyroBias, accelBias);
            return true;
        }
    }
    std::vector<double> v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = numbersOf(imu[kKeys[i]], kKeys[i]);
        if (v[i].size() != kCounts[i]) {
            setImuNaN(gyroScale, accelScale, gyroBias, accelBias);
            return false;
        }
    }
    assembleScaleMatrix(v[0], v[3], accelScale);
    assembleScaleMatrix(v[1], v[2], gyroScale);
    // Same axis exchange as in the scale matrices: a file bias of (1, 2, 3) is stored as (2, 1,
    // 3).
    const double accel[3] = {v[4][1], v[4][0], v[4][2]};
    const double gyro[3] = {v[5][1], v[5][0], v[5][2]};
    std::copy(accel, accel + 3, accelBias);
    std::copy(gyro, gyro + 3, gyroBias);
    return true;
}

// An unknown name is no error: it gives Unspecified, and parseCalibrationFile then tries the file
// name. The maker constants must be lower case to match.
CalibrationDeviceType deviceTypeFromName(const std::string& name)
{
    const std::string lower = lowerCase(name);
    if (lower == "openvr")
        return CalibrationDeviceType::OpenVR;
    if (lower == "openvr_stereo" || lower == "index")
        return CalibrationDeviceType::OpenVRStereo;
    if (lower == kMakerDeviceAName)
        return CalibrationDeviceType::MakerDeviceA;
    if (lower == kMakerDeviceBName)
        return CalibrationDeviceType::MakerDeviceB;
    if (lower == kMakerDeviceCName)
        return CalibrationDeviceType::MakerDeviceC;
    return CalibrationDeviceType::Unspecified;
}

// Reads "metadata": whether principal points are written as floats, and the device kind.
void parseCalibrationMetadata(const Json& root, bool& floatConvention,
                              CalibrationDeviceType& type)
{
    // These results stand when metadata is absent. Once it is present, the pixel convention is
    // mandatory, and a text other than "float" counts as the other convention.
    floatConvention = false;
    type = CalibrationDeviceType::Unspecified;
    if (!jsonHasValue(root, "metadata"))
        return;
    const Json& metadata = root["metadata"];
    floatConvention = lowerCase(requiredString(metadata, "pixel_coordinates_convention")) ==
                      "float";
    if (jsonHasValue(metadata, "device_type"))
        type = deviceTypeFromName(requiredString(metadata, "device_type"));
}

bool close(float a, float b)
{
    // If just one side is NaN, the difference is NaN, the comparison is false and the values count
    // as different.
    return (std::isnan(a) && std::isnan(b)) || std::fabs(double(a) - double(b)) <= 1e-7;
}

bool allClose(const float* a, const float* b, int n)
{
    for (int i = 0; i < n; ++i)
        if (!close(a[i], b[i]))
            return false;
    return true;
}

// One NaN or infinity makes the sum non-finite, so a single test covers the array. Adding in
// double keeps large finite floats from overflowing.
bool finiteSum(const float* v, int n)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += v[i];
    return std::isfinite(sum);
}

void fisheyeValues(const KV::KBIntrinsics& k, float out[8])
{
    const float v[8] = {k.getFx(), k.getFy(), k.getCx(), k.getCy(),
                        k.getK1(), k.getK2(), k.getK3(), k.getK4()};
    std::copy(v, v + 8, out);
}

void extrinsicsValues(const KV::Extrinsics& e, float out[7])
{
    const float v[7] = {e.getTx(), e.getTy(), e.getTz(), e.getQx(),
                        e.getQy(), e.getQz(), e.getQw()};
    std::copy(v, v + 7, out);
}

} // namespace

bool jsonHasValue(const Json& object, const std::string& key)
{
    return object.isObject() && object.hasMember(key) && !object[key].isNull();
}

Pose3f poseFromRowMajorArray(const Json::array& values)
{
    // Element (r, c) sits at 4r + c, so the translation comes from elements 3, 7 and 11 and goes
    // to m[9] to m[11]. The caller must pass at least 12 values.
    Pose3f pose;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            pose.r(r, c) = float(numberFromValue(values[size_t(4 * r + c)], "extrinsics"));
        pose.m[9 + r] = float(numberFromValue(values[size_t(4 * r + 3)], "extrinsics"));
    }
    return pose;
}

CalibrationDeviceType deviceTypeFromFileName(const std::string& path)
{
    const std::string lower = lowerCase(path);
    // The whole path is searched and the first match in this order wins. "openvr-stereo-1.json"
    // gives OpenVR, while "openvr_stereo-1.json" contains only "stereo-" and gives OpenVRStereo.
    const std::pair<std::string, CalibrationDeviceType> parts[] = {
        {std::string(kMakerDeviceAName) + "-", CalibrationDeviceType::MakerDeviceA},
        {std::string(kMakerDeviceBName) + "-", CalibrationDeviceType::MakerDeviceB},
        {"openvr-", CalibrationDeviceType::OpenVR},
        {"stereo-", CalibrationDeviceType::OpenVRStereo},
        {std::string(kMakerDeviceCName) + "-", CalibrationDeviceType::MakerDeviceC},
    };
    for (const auto& part : parts)
        if (lower.find(part.first) != std::string::npos)
            return part.second;
    return CalibrationDeviceType::Unspecified;
}

bool parseCalibrationFile(const std::string& path, std::vector<KV::KBIntrinsics>& fisheye,
                          std::vector<KV::Extrinsics>& extrinsics, Pose3f& imuPose,
                          double gyroScale[16], double accelScale[16], double gyroBias[3],
                          double accelBias[3], std::string* serial,
                          std::vector<KV::Intrinsics>* polynomial)
{
    std::string error;
    const Json document = readJsonFile(resolveSmartPath(path), error);
    if (!document.isObject())
        return false;

    bool floatConvention = false;
    CalibrationDeviceType type = CalibrationDeviceType::Unspecified;
    // Metadata is read from the outer document even when the cameras sit inside
    // "stereoCalibration". A kind named there wins over the file name.
    parseCalibrationMetadata(document, floatConvention, type);
    if (type == CalibrationDeviceType::Unspecified)
        type = deviceTypeFromFileName(path);

    // Camera, IMU and serial keys are looked up in root. A nested value that is not an object
    // becomes an empty one, which has no cameras and makes parseImuCalibration throw for "imu".
    Json root = document;
    if (document.hasMember("stereoCalibration")) {
        if (document["stereoCalibration"].isNull())
            throwOptionMissingValue("stereoCalibration");
        root = document["stereoCalibration"].isObject() ? document["stereoCalibration"]
                                                         : Json(Json::object());
    }

    // Counting stops at the first gap: cam_1, cam_2 and cam_4 make two cameras.
    size_t cameras = 0;
    while (root.hasMember("cam_" + std::to_string(cameras + 1)))
        ++cameras;
    // Only appended entries get the invalid defaults; earlier ones keep their values until parsed
    // below. If a camera throws, appended entries not yet reached stay recognisably invalid.
    const size_t oldFisheye = fisheye.size(), oldExtrinsics = extrinsics.size();
    fisheye.resize(cameras);
    extrinsics.resize(cameras);
    for (size_t i = oldFisheye; i < cameras; ++i)
        setDefault(fisheye[i]);
    for (size_t i = oldExtrinsics; i < cameras; ++i)
        setNaN(extrinsics[i]);
    if (polynomial)
        polynomial->resize(cameras, KV::Intrinsics());

    bool complete = true;
    for (size_t i = 0; i < cameras; ++i) {
        const Json& camera = root["cam_" + std::to_string(i + 1)];
        // The &= evaluates its right side even when complete is already false, so later cameras
        // are still read after a bad one.
        complete &= parseCameraIntrinsicsAndExtrinsics(camera, type, fisheye[i], extrinsics[i]);
        if (polynomial)
            complete &= parseCameraPoly3Intrinsics(camera, type, (*polynomial)[i]);
        // Shifts principal points by half a pixel into the float convention: 320 becomes 320.5.
        // The fisheye setter takes the whole model, so the other values are passed back unchanged.
        if (!floatConvention) {
            KV::KBIntrinsics& k = fisheye[i];
            k.setKBIntrinsics(k.getFx(), k.getFy(), k.getCx() + 0.5f, k.getCy() + 0.5f, k.getK1(),
                              k.getK2(), k.getK3(), k.getK4(), k.getWidth(), k.getHeight());
            if (polynomial) {
                (*polynomial)[i].cx += 0.5f;
                (*polynomial)[i].cy += 0.5f;
            }
        }
    }

    complete &= parseImuCalibration(root, imuPose, gyroScale, accelScale, gyroBias, accelBias);

    // An absent serial does not make the result false; the caller gets "notPresent" and decides. A
    // missing IMU block has thrown before this point, leaving the serial unset.
    if (serial) {
        if (jsonHasValue(root, "deviceSerial")) {
            if (!root["deviceSerial"].isString())
                throwOptionInvalidValue("deviceSerial", root["deviceSerial"].dump());
            *serial = root["deviceSerial"].stringValue();
        } else {
            *serial = "notPresent";
        }
    }
    return complete;
}

// A lens entry is valid when its size is at least 1 by 1 and its values are finite. Two invalid
// entries match whatever they hold, so unset defaults do not make sets differ.
bool CameraCalibrationSet::operator==(const CameraCalibrationSet& other) const
{
    if (polynomial.size() != other.polynomial.size())
        return false;
    for (size_t i = 0; i < polynomial.size(); ++i) {
        const KV::Intrinsics& a = polynomial[i];
        const KV::Intrinsics& b = other.polynomial[i];
        const float va[9] = {a.fx, a.fy, a.cx, a.cy, a.k1, a.k2, a.p1, a.p2, a.k3};
        const float vb[9] = {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.p1, b.p2, b.k3};
        const bool validA = a.width >= 1 && a.height >= 1 && finiteSum(va, 9);
        const bool validB = b.width >= 1 && b.height >= 1 && finiteSum(vb, 9);
        if (validA != validB)
            return false;
        if (validA && (!allClose(va, vb, 9) || a.width != b.width || a.height != b.height))
            return false;
    }
    for (size_t i = 0; i < other.fisheye.size(); ++i) {
        if (i >= fisheye.size())
            return false;
        const KV::KBIntrinsics& a = fisheye[i];
        const KV::KBIntrinsics& b = other.fisheye[i];
        float va[8], vb[8];
        fisheyeValues(a, va);
        fisheyeValues(b, vb);
        // Fisheye entries also need positive fx and fy, unlike the polynomial ones above.
        const bool validA = a.getWidth() >= 1 && a.getHeight() >= 1 && va[0] > 0 && va[1] > 0 &&
                            finiteSum(va, 8);
        const bool validB = b.getWidth() >= 1 && b.getHeight() >= 1 && vb[0] > 0 && vb[1] > 0 &&
                            finiteSum(vb, 8);
        if (validA != validB)
            return false;
        if (validA && (!allClose(va, vb, 8) || a.getWidth() != b.getWidth() ||
                       a.getHeight() != b.getHeight()))
            return false;
    }
    for (size_t i = 0; i < other.extrinsics.size(); ++i) {
        if (i >= extrinsics.size())
            return false;
        float va[7], vb[7];
        extrinsicsValues(extrinsics[i], va);
        extrinsicsValues(other.extrinsics[i], vb);
        // Extrinsics carry no size, so non-finite values alone mark them invalid. Quaternions are
        // compared by component: q and -q count as different although they are the same rotation.
        const bool validA = finiteSum(va, 7), validB = finiteSum(vb, 7);
        if (validA != validB)
            return false;
        if (validA && !allClose(va, vb, 7))
            return false;
    }
    return true;
}

} // namespace bv
