/*
 * Turns calibration text into a KCCalibration and a KCCalibration back into text. Reading starts
 * in KCCalibrationParser_ParseString, which finds the version first and picks a layout by it; the
 * layout builds a table of keys with pointers into the record. The key=value reader resets the
 * targets in that table and fills those whose key it meets, after which ParseString applies the
 * rules for old versions and rewrites the stereo extrinsic. Writing fetches the device's record,
 * replaces its IMU extrinsics, formats the text and puts it in place by a rename. Both directions
 * depend on the same token rules, so a written value must contain no white space.
 */
#include "driver/control/CalibrationText.h"

#include "base/Paths.h"
#include "base/StagedFiles.h"
#include "base/geometry/Pose3.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "driver/control/DriverState.h"
#include "driver/DriverLog.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

// Temperature of the infrared cameras assumed by texts older than version 3.
constexpr double kDefaultInfraredTemperature = 45.0;
// Texts older than this version carry unusable IMU cross-axis terms.
constexpr int kFirstVersionWithCrossAxis = 5;
// First version of the dual-visible layout.
constexpr int kDualVisibleVersion = 5000;
// Fixed IMU translation written by the writer (metres).
constexpr float kImuTx = 0.00812f;
constexpr float kImuTy = -0.00604f;
constexpr float kImuTz = 0.00845f;
// Image size written for the visible camera.
constexpr int kWrittenVisibleWidth = 640;
constexpr int kWrittenVisibleHeight = 480;

// The trailing space sets a "version 3" line apart from a "version=3" pair. As this is an array,
// its sizeof counts the NUL, so sizeof - 1 gives the 8 characters to compare.
const char kVersionLinePrefix[] = "version ";

bool isSpace(char c)
{
    // std::isspace is undefined for negative values other than EOF, and a byte above 127 is
    // negative where char is signed, hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Offers one pair to the entries; `versionLine` pairs also feed "version" and "calib_date".
void offerPair(const char* key, const char* value, const KCCalibrationEntry* entries,
               std::size_t count)
{
    // A version line has no '=' of its own, so the reader joins it with the line after it.
    // "version 3\ncalib_date=X" arrives here as the key "version 3\ncalib_date" with the value X.
    const bool versionLine =
        std::strncmp(key, kVersionLinePrefix, sizeof(kVersionLinePrefix) - 1) == 0;
    bool matched = false;
    // The first entry with exactly this key takes the value, so a key listed twice in a table
    // fills only its first target. A key repeated in the text overwrites the earlier value.
    for (std::size_t i = 0; i < count && !matched; ++i)
    {
        const auto& entry = entries[i];
        if (std::strcmp(entry.key, key) != 0)
            continue;
        matched = true;
        // Number conversion is lenient: text after the number is ignored, so "45.5C" reads as 45.5
        // and an integer entry reads "12.7" as 12. A value that does not start with a number gives
        // 0, not the reset value.
        switch (entry.type)
        {
        case KCCalibrationValue_Integer:
            *static_cast<std::int32_t*>(entry.target) =
                static_cast<std::int32_t>(std::strtol(value, nullptr, 10));
            break;
        case KCCalibrationValue_Real:
            *static_cast<double*>(entry.target) = std::strtod(value, nullptr);
            break;
        case KCCalibrationValue_Text:
            // The target must have room for kCalibrationTokenBytes bytes. The reader's values are
            // at most 63 characters long, so nothing is cut off here.
            std::snprintf(static_cast<char*>(entry.target), kCalibrationTokenBytes, "%s", value);
            break;
        }
    }
    // The joined key is taken apart only when no entry asked for it by its full text.
    if (!versionLine || matched)
        return;
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& entry = entries[i];
        if (std::strcmp(entry.key, "version") == 0 && entry.type == KCCalibrationValue_Integer)
        {
            // The number starts right behind the prefix and strtol stops at the line break, so
            // "version 3\ncalib_date" gives 3. If no digits follow, end stays at number and -1 is
            // stored, the same value as for a text without a version.
            const char* number = key + sizeof(kVersionLinePrefix) - 1;
            char* end = nullptr;
            const long v = std::strtol(number, &end, 10);
            *static_cast<std::int32_t*>(entry.target) =
                end == number ? -1 : static_cast<std::int32_t>(v);
        }
        else if (std::strcmp(entry.key, "calib_date") == 0 && entry.type == KCCalibrationValue_Text)
        {
            // The name behind the version number is not checked: the value of the joined pair is
            // taken as the date whatever the second line's key is.
            std::snprintf(static_cast<char*>(entry.target), kCalibrationTokenBytes, "%s", value);
        }
    }
}

// The entry list for one call of the reader, together with the key strings it had to build. Keys
// passed to add() are kept as bare pointers and must outlive the table, which string literals do.
// The targets point into the caller's record, so that record must stay in place until the read is
// done.
struct Table
{
    std::vector<KCCalibrationEntry> entries;
    std::vector<std::string> keys; // storage of composed keys

    void add(const char* key, double* target)
    {
        entries.push_back({key, KCCalibrationValue_Real, target});
    }
    void addComposed(const std::string& key, double* target)
    {
        keys.push_back(key);
        // The null key marks the entry as waiting for finish(). A pointer taken now could dangle,
        // because a growing vector moves its strings and short strings commonly keep their
        // characters inside the string object.
        entries.push_back({nullptr, KCCalibrationValue_Real, target});
    }
    // Points the composed entries at their stored keys once the key list no longer grows.
    void finish()
    {
        // The k-th entry without a key belongs to the k-th stored string, because addComposed
        // appends to both lists together. This must run after the last addComposed and before the
        // read, which hands each key to strcmp.
        std::size_t k = 0;
        for (auto& e : entries)
            if (!e.key)
                e.key = keys[k++].c_str();
    }
};

// Registers one camera's numeric fields under the given prefix: "vis_" yields "vis_fx", and
// "vis_1_" yields "vis_1_fx". The colour matrix and isReference are not among them; the stereo
// layout adds the matrix itself, and ParseString sets the flag.
void addVisibleCamera(Table& t, const std::string& prefix, KCVisibleCameraCalibration& c,
                      bool withKbInMiddle)
{
    struct Field
    {
        const char* name;
        double KCVisibleCameraCalibration::*member;
    };
    using V = KCVisibleCameraCalibration;
    // Pointers to members keep this table independent of a particular camera, so it can be static;
    // the loop below binds each one to the camera passed in.
    static const Field kFields[] = {
        {"fx", &V::fx},       {"fy", &V::fy},       {"cx", &V::cx},       {"cy", &V::cy},
        {"k1", &V::k1},       {"k2", &V::k2},       {"k3", &V::k3},       {"k4", &V::k4},
        {"k5", &V::k5},       {"kb_fx", &V::kb_fx}, {"kb_fy", &V::kb_fy}, {"kb_cx", &V::kb_cx},
        {"kb_cy", &V::kb_cy}, {"kb_k1", &V::kb_k1}, {"kb_k2", &V::kb_k2}, {"kb_k3", &V::kb_k3},
        {"kb_k4", &V::kb_k4}, {"p1", &V::p1},       {"p2", &V::p2},       {"tx", &V::tx},
        {"ty", &V::ty},       {"tz", &V::tz},       {"rx", &V::rx},       {"ry", &V::ry},
        {"rz", &V::rz},       {"du", &V::du},       {"dv", &V::dv},       {"nx", &V::nx},
        {"ny", &V::ny},       {"kb_tx", &V::kb_tx}, {"kb_ty", &V::kb_ty}, {"kb_tz", &V::kb_tz},
        {"kb_rx", &V::kb_rx}, {"kb_ry", &V::kb_ry}, {"kb_rz", &V::kb_rz},
    };
    (void)withKbInMiddle;
    for (const auto& f : kFields)
        t.addComposed(prefix + f.name, &(c.*f.member));
}

// Adds the scale factors only. Biases and extrinsics come from the two functions below, so a
// layout that reads the whole IMU block calls all three.
void addImuScaleBiasExtrinsics(Table& t, KCCalibration& r)
{
    t.add("imu_scale_fac_gyro_x", &r.imu_scale_fac_gyro_x);
    t.add("imu_scale_fac_gyro_y", &r.imu_scale_fac_gyro_y);
    t.add("imu_scale_fac_gyro_z", &r.imu_scale_fac_gyro_z);
    t.add("imu_scale_fac_accel_x", &r.imu_scale_fac_accel_x);
    t.add("imu_scale_fac_accel_y", &r.imu_scale_fac_accel_y);
    t.add("imu_scale_fac_accel_z", &r.imu_scale_fac_accel_z);
}

void addImuBias(Table& t, KCCalibration& r)
{
    t.add("imu_bias_gyro_x", &r.imu_bias_gyro_x);
    t.add("imu_bias_gyro_y", &r.imu_bias_gyro_y);
    t.add("imu_bias_gyro_z", &r.imu_bias_gyro_z);
    t.add("imu_bias_accel_x", &r.imu_bias_accel_x);
    t.add("imu_bias_accel_y", &r.imu_bias_accel_y);
    t.add("imu_bias_accel_z", &r.imu_bias_accel_z);
}

void addImuExtrinsics(Table& t, KCCalibration& r)
{
    t.add("imu_tx", &r.imu_tx);
    t.add("imu_ty", &r.imu_ty);
    t.add("imu_tz", &r.imu_tz);
    t.add("imu_rx", &r.imu_rx);
    t.add("imu_ry", &r.imu_ry);
    t.add("imu_rz", &r.imu_rz);
}

// Returns the i-th cross-axis term as a pointer into the record: 0 to 5 are the gyro terms, 6 to
// 11 the accelerometer terms. The order must match kCrossAxis in the stereo layout, which pairs
// name i with term i; swapping two here would silently swap their values. The index is not checked
// and must lie in 0 to 11.
double* crossAxisTerms(KCCalibration& r, int i)
{
    double* terms[12] = {
        &r.imu_scale_fac_gyro_off_diag_01,  &r.imu_scale_fac_gyro_off_diag_02,
        &r.imu_scale_fac_gyro_off_diag_10,  &r.imu_scale_fac_gyro_off_diag_12,
        &r.imu_scale_fac_gyro_off_diag_20,  &r.imu_scale_fac_gyro_off_diag_21,
        &r.imu_scale_fac_accel_off_diag_01, &r.imu_scale_fac_accel_off_diag_02,
        &r.imu_scale_fac_accel_off_diag_10, &r.imu_scale_fac_accel_off_diag_12,
        &r.imu_scale_fac_accel_off_diag_20, &r.imu_scale_fac_accel_off_diag_21};
    return terms[i];
}

// %g keeps six significant digits, so 1234.5678 is written as 1234.57 and 640 as 640. A NaN comes
// out as a "nan" text, which strtod reads back as NaN.
std::string formatNumber(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

} // namespace

KCStatus KCCalibrationParser_ParseKeyValues(const char* text, const KCCalibrationEntry* entries,
                                            std::size_t count)
{
    // Resetting comes before anything else, even for a null text, so that a caller can tell a
    // missing key from one that was read. The stereo layout's probe and the version test in
    // ParseString depend on it.
    for (std::size_t i = 0; i < count; ++i)
    {
        switch (entries[i].type)
        {
        case KCCalibrationValue_Integer: *static_cast<std::int32_t*>(entries[i].target) = -1; break;
        case KCCalibrationValue_Real:
            *static_cast<double*>(entries[i].target) = std::numeric_limits<double>::quiet_NaN();
            break;
        case KCCalibrationValue_Text: static_cast<char*>(entries[i].target)[0] = '\0'; break;
        }
    }
    if (!text)
        return KCStatus_Success;

    const char* pos = text;
    while (*pos)
    {
        // The key is everything from pos to the next '=', line breaks included. A line without '='
        // therefore becomes the start of the following key, which is how the version line gets
        // through. White space right before '=' also stays in the key and keeps it from matching.
        const char* equals = std::strchr(pos, '=');
        if (!equals)
            break; // a rest without a pair ends the reading
        const std::size_t keyLength = static_cast<std::size_t>(equals - pos);
        const char* value = equals + 1;
        // Line breaks count as white space here, so the value is the next token after '=' even
        // when that token stands on a later line.
        while (*value && isSpace(*value))
            ++value;
        const char* valueEnd = value;
        while (*valueEnd && !isSpace(*valueEnd))
            ++valueEnd;
        const std::size_t valueLength = static_cast<std::size_t>(valueEnd - value);
        const char* next = valueEnd;
        // The next key starts at the first character that is not white space. As next lies at
        // least one past the '=', each round moves forward and the loop ends.
        while (*next && isSpace(*next))
            ++next;

        // Keys and values that do not fit the token buffers are skipped whole.
        if (keyLength < kCalibrationTokenBytes && valueLength < kCalibrationTokenBytes)
        {
            // The strict comparison above leaves one byte for the terminator: a token of 63
            // characters fits, one of 64 does not.
            char key[kCalibrationTokenBytes];
            char val[kCalibrationTokenBytes];
            std::memcpy(key, pos, keyLength);
            key[keyLength] = '\0';
            std::memcpy(val, value, valueLength);
            val[valueLength] = '\0';
            offerPair(key, val, entries, count);
        }
        else if (keyLength < kCalibrationTokenBytes &&
                 std::strncmp(pos, kVersionLinePrefix, sizeof(kVersionLinePrefix) - 1) == 0)
        {
            // A version line whose date is too long still gives the version.
            char key[kCalibrationTokenBytes];
            std::memcpy(key, pos, keyLength);
            key[keyLength] = '\0';
            // The empty value leaves a calib_date entry empty, so ParseString later logs the date
            // as unknown.
            offerPair(key, "", entries, count);
        }
        pos = next;
    }
    return KCStatus_Success;
}

// Fills the record just as the text states it: the stereo extrinsic lands in the left camera's
// slot unchanged, and ParseString inverts it afterwards. Neither r nor date may be null, and date
// needs kCalibrationTokenBytes bytes. Fields without an entry in the table, such as
// fc_left_compensated, keep what they held before the call.
KCStatus KCCalibrationParser_ParseInfraredStereoLayout(const char* text, KCCalibration* r, char* date)
{
    r->visibleCameraCount = 1;
    r->infraredCameraCount = 2;
    // The stereo extrinsic keys come in two spellings.
    double probe = 0;
    // The reader first sets probe to NaN, so a NaN afterwards means that this spelling is absent
    // and the other one is used. With "raw_rightFromLeft_tx=0.05" the prefix becomes
    // "raw_rightFromLeft_". Only tx is tested; the other five keys must use the same spelling to
    // be found.
    const KCCalibrationEntry probeEntry{"raw_rightFromLeft_tx", KCCalibrationValue_Real, &probe};
    KCCalibrationParser_ParseKeyValues(text, &probeEntry, 1);
    const char* stereo = std::isnan(probe) ? "raw_right_from_left_" : "raw_rightFromLeft_";

    Table t;
    t.entries.push_back({"version", KCCalibrationValue_Integer, &r->version});
    t.entries.push_back({"calib_date", KCCalibrationValue_Text, date});
    t.add("fc_left", &r->fc_left);
    t.add("fc_right", &r->fc_right);
    t.add("cc_left_x", &r->cc_left_x);
    t.add("cc_left_y", &r->cc_left_y);
    t.add("cc_right_x", &r->cc_right_x);
    t.add("cc_right_y", &r->cc_right_y);
    t.add("T", &r->T);
    t.add("squint_k0", &r->squint_k0);
    t.add("squint_k1", &r->squint_k1);
    t.add("Nx", &r->Nx);
    t.add("Ny", &r->Ny);
    addVisibleCamera(t, "vis_", r->visibleCameras[0], true);
    addImuScaleBiasExtrinsics(t, *r);
    static const char* kCrossAxis[12] = {
        "imu_scale_fac_gyro_off_diag_01",  "imu_scale_fac_gyro_off_diag_02",
        "imu_scale_fac_gyro_off_diag_10",  "imu_scale_fac_gyro_off_diag_12",
        "imu_scale_fac_gyro_off_diag_20",  "imu_scale_fac_gyro_off_diag_21",
        "imu_scale_fac_accel_off_diag_01", "imu_scale_fac_accel_off_diag_02",
        "imu_scale_fac_accel_off_diag_10", "imu_scale_fac_accel_off_diag_12",
        "imu_scale_fac_accel_off_diag_20", "imu_scale_fac_accel_off_diag_21"};
    for (int i = 0; i < 12; ++i)
        t.add(kCrossAxis[i], crossAxisTerms(*r, i));
    addImuBias(t, *r);
    addImuExtrinsics(t, *r);
    // Both raw cameras share the same field names and differ only in the prefix. The right one
    // gets no extrinsic entries, because ParseString makes it the reference and writes zeros.
    for (int cam = 0; cam < 2; ++cam)
    {
        auto& c = r->infraredCameras[cam];
        const std::string p = cam == 0 ? "raw_left_" : "raw_right_";
        t.addComposed(p + "fx", &c.fx);
        t.addComposed(p + "fy", &c.fy);
        t.addComposed(p + "cx", &c.cx);
        t.addComposed(p + "cy", &c.cy);
        t.addComposed(p + "k1", &c.k1);
        t.addComposed(p + "k2", &c.k2);
        t.addComposed(p + "p1", &c.p1);
        t.addComposed(p + "p2", &c.p2);
        t.addComposed(p + "k3", &c.k3);
    }
    auto& left = r->infraredCameras[0];
    t.addComposed(std::string(stereo) + "tx", &left.tx);
    t.addComposed(std::string(stereo) + "ty", &left.ty);
    t.addComposed(std::string(stereo) + "tz", &left.tz);
    t.addComposed(std::string(stereo) + "rx", &left.rx);
    t.addComposed(std::string(stereo) + "ry", &left.ry);
    t.addComposed(std::string(stereo) + "rz", &left.rz);
    t.add("left_rectified_from_raw_rx", &r->left_rectified_from_raw_rx);
    t.add("left_rectified_from_raw_ry", &r->left_rectified_from_raw_ry);
    t.add("left_rectified_from_raw_rz", &r->left_rectified_from_raw_rz);
    t.add("right_rectified_from_raw_rx", &r->right_rectified_from_raw_rx);
    t.add("right_rectified_from_raw_ry", &r->right_rectified_from_raw_ry);
    t.add("right_rectified_from_raw_rz", &r->right_rectified_from_raw_rz);
    t.add("dsr_left_yStartIn", &r->dsr_left_yStartIn);
    t.add("dsr_left_initBuffFill", &r->dsr_left_initBuffFill);
    t.add("dsr_left_samplingIntervalX", &r->dsr_left_samplingIntervalX);
    t.add("dsr_left_samplingIntervalY", &r->dsr_left_samplingIntervalY);
    t.add("dsr_left_yOffsetOut", &r->dsr_left_yOffsetOut);
    t.add("dsr_left_xOffsetOut", &r->dsr_left_xOffsetOut);
    t.add("dsr_right_yStartIn", &r->dsr_right_yStartIn);
    t.add("dsr_right_initBuffFill", &r->dsr_right_initBuffFill);
    t.add("dsr_right_samplingIntervalX", &r->dsr_right_samplingIntervalX);
    t.add("dsr_right_samplingIntervalY", &r->dsr_right_samplingIntervalY);
    t.add("dsr_right_yOffsetOut", &r->dsr_right_yOffsetOut);
    t.add("dsr_right_xOffsetOut", &r->dsr_right_xOffsetOut);
    t.add("temp_left", &r->infraredCameras[0].temperature);
    t.add("temp_right", &r->infraredCameras[1].temperature);
    t.add("temp_imu_accel", &r->temp_imu_accel);
    t.add("temp_imu_gyro", &r->temp_imu_gyro);
    auto& vis = r->visibleCameras[0];
    t.add("color_correction_matrix_m00", &vis.m00);
    t.add("color_correction_matrix_m01", &vis.m01);
    t.add("color_correction_matrix_m02", &vis.m02);
    t.add("color_correction_matrix_m10", &vis.m10);
    t.add("color_correction_matrix_m11", &vis.m11);
    t.add("color_correction_matrix_m12", &vis.m12);
    t.add("color_correction_matrix_m20", &vis.m20);
    t.add("color_correction_matrix_m21", &vis.m21);
    t.add("color_correction_matrix_m22", &vis.m22);
    t.finish();
    return KCCalibrationParser_ParseKeyValues(text, t.entries.data(), t.entries.size());
}

// Reads two visible cameras and the IMU block. The infrared, rectified, temperature and cross-axis
// fields have no entries here, so they are not reset to NaN but keep the caller's contents.
KCStatus KCCalibrationParser_ParseDualVisibleLayout(const char* text, KCCalibration* r, char* date)
{
    r->visibleCameraCount = 2;
    Table t;
    t.entries.push_back({"version", KCCalibrationValue_Integer, &r->version});
    t.entries.push_back({"calib_date", KCCalibrationValue_Text, date});
    addVisibleCamera(t, "vis_0_", r->visibleCameras[0], false);
    addVisibleCamera(t, "vis_1_", r->visibleCameras[1], false);
    addImuScaleBiasExtrinsics(t, *r);
    addImuBias(t, *r);
    addImuExtrinsics(t, *r);
    t.finish();
    return KCCalibrationParser_ParseKeyValues(text, t.entries.data(), t.entries.size());
}

// Builds the rotation matrix, inverts it and reads the angles off the result. For (0, 0, 0.1) the
// inverse is a turn by -0.1 about z, so the output is (0, 0, -0.1). The inputs are passed by
// value, so the output pointers may refer to the same variables, as they do in ParseString. NaN
// angles give NaN results.
void KCCalibrationParser_InvertEulerAngles(double rx, double ry, double rz, double* outRx,
                                           double* outRy, double* outRz)
{
    const double cx = std::cos(rx), sx = std::sin(rx);
    const double cy = std::cos(ry), sy = std::sin(ry);
    const double cz = std::cos(rz), sz = std::sin(rz);
    const double R[3][3] = {{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
                            {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
                            {-sy, cy * sx, cy * cx}};
    // Inverse as adjugate over determinant (the determinant in single precision).
    double adj[3][3];
    adj[0][0] = R[1][1] * R[2][2] - R[1][2] * R[2][1];
    adj[0][1] = R[0][2] * R[2][1] - R[0][1] * R[2][2];
    adj[0][2] = R[0][1] * R[1][2] - R[0][2] * R[1][1];
    adj[1][0] = R[1][2] * R[2][0] - R[1][0] * R[2][2];
    adj[1][1] = R[0][0] * R[2][2] - R[0][2] * R[2][0];
    adj[1][2] = R[0][2] * R[1][0] - R[0][0] * R[1][2];
    adj[2][0] = R[1][0] * R[2][1] - R[1][1] * R[2][0];
    adj[2][1] = R[0][1] * R[2][0] - R[0][0] * R[2][1];
    adj[2][2] = R[0][0] * R[1][1] - R[0][1] * R[1][0];
    // A rotation has determinant 1 up to rounding, and the cast to float rounds such a tiny error
    // away, so the division leaves the adjugate practically unchanged.
    const double det = static_cast<float>(R[0][0] * adj[0][0] + R[0][1] * adj[1][0] +
                                          R[0][2] * adj[2][0]);
    double Q[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            Q[i][j] = adj[i][j] / det;
    // The z angle comes first because the other two are computed with it turned out of the matrix:
    // the second argument for y is then cos(y), and the arguments for x are sin(x) and cos(x).
    // Reading x from the upper two rows avoids Q[2][1] and Q[2][2], which both shrink to zero as y
    // nears 90 degrees.
    const double z = std::atan2(Q[1][0], Q[0][0]);
    const double y = std::atan2(-Q[2][0], Q[0][0] * std::cos(z) + Q[1][0] * std::sin(z));
    const double x = std::atan2(Q[0][2] * std::sin(z) - Q[1][2] * std::cos(z),
                                Q[1][1] * std::cos(z) - Q[0][1] * std::sin(z));
    *outRx = x;
    *outRy = y;
    *outRz = z;
}

KCStatus KCCalibrationParser_ParseString(const char* text, KCCalibration* record)
{
    if (!record)
        return KCStatus_InvalidParameter;
    // A first pass with this single entry finds the version, since the table for the full read
    // depends on it. The layout then reads the version again into the same field. A null text
    // leaves it at -1 and still ends in success.
    const KCCalibrationEntry versionEntry{"version", KCCalibrationValue_Integer, &record->version};
    KCCalibrationParser_ParseKeyValues(text, &versionEntry, 1);
    char date[kCalibrationTokenBytes] = {};

    // Version 4999 still takes the stereo branch and 5000 the dual-visible one. A missing version,
    // being -1, counts as the oldest stereo text.
    if (record->version >= kDualVisibleVersion)
    {
        KCCalibrationParser_ParseDualVisibleLayout(text, record, date);
        record->visibleCameras[0].isReference = 1;
        record->visibleCameras[1].isReference = 0;
    }
    else
    {
        KCCalibrationParser_ParseInfraredStereoLayout(text, record, date);
        auto& left = record->infraredCameras[0];
        // The text gives the extrinsic as right from left, while the record keeps the right camera
        // as reference. The translation is negated component by component, so 0.05 is stored as
        // -0.05, and the angles are replaced by those of the inverse rotation. Missing keys stay
        // NaN through both steps.
        left.tx = -left.tx;
        left.ty = -left.ty;
        left.tz = -left.tz;
        KCCalibrationParser_InvertEulerAngles(left.rx, left.ry, left.rz, &left.rx, &left.ry, &left.rz);
        left.isReference = 0;
        auto& right = record->infraredCameras[1];
        // As the reference, the right camera has the identity as its extrinsic. The layout does
        // not fill these fields, so they are written here.
        right.tx = right.ty = right.tz = right.rx = right.ry = right.rz = 0.0;
        right.isReference = 1;
        record->visibleCameras[0].isReference = 0;
        // This has to follow the layout read, which would otherwise reset the values again.
        // Version 2 gets 45 for both cameras whatever its text says, while version 3 keeps what
        // was read. Likewise version 4 has its cross-axis terms zeroed and version 5 keeps them.
        if (record->version < 3)
        {
            record->infraredCameras[0].temperature = kDefaultInfraredTemperature;
            record->infraredCameras[1].temperature = kDefaultInfraredTemperature;
        }
        if (record->version < kFirstVersionWithCrossAxis)
            for (int i = 0; i < 12; ++i)
                *crossAxisTerms(*record, i) = 0.0;
    }
    // The date is used for this log line only and is not kept in the record.
    if (date[0] == '\0')
        std::snprintf(date, sizeof(date), "%s", "<Unknown date and time>");
    LOGG_outputStrLog(LOG_INFO_E, 0, LOGG_MODULE_HOST, "", "KCCalibrationParser_ParseString",
                      __LINE__, "Calibrated on %s, version: %d\n", date, int(record->version));
    return KCStatus_Success;
}

// Only the rotation of imuPose reaches the text; the translation comes from the fixed constants.
// The date is written as given, so it must contain no white space and stay below 64 characters for
// the reader to take it back whole.
std::string KCCalibration_formatText(const KCCalibration& calibration, const Pose3f& imuPose,
                                     const std::string& date)
{
    // Working on a copy leaves the caller's record untouched. The reference vis points into that
    // copy, and only IMU fields are changed below, so the visible camera is written with its own
    // values.
    KCCalibration c = calibration;
    const auto& vis = c.visibleCameras[0];
    const BVMatrix3<float> rvis = rotationMatrixFromEulerAngles3f(
        {float(vis.rx), float(vis.ry), float(vis.rz)});
    const Pose3f visPose = Pose3f::fromRotationAndTranslation(
        rvis, {float(vis.tx), float(vis.ty), float(vis.tz)});
    // Rotation by 180 degrees about y, from the camera frame of the engine to the device's.
    const float pi = static_cast<float>(M_PI);
    const Pose3f fix =
        Pose3f::fromTranslationAndQuaternion({0.f, 0.f, 0.f}, quaternionFromAngleAxis(pi, {0.f, 1.f, 0.f}));
    // The factors must keep this order, since rotations do not commute. Only the rotation part of
    // the product is used afterwards.
    const Pose3f product = fix * imuPose * visPose;
    BVMatrix3<float> rotation = product.rotation();
    // Chained float products drift slightly from a true rotation, so the axes are made orthonormal
    // again before angles are read from them.
    orthonormalizeRotation3f(rotation);
    const BVVector3<float> angles = eulerAnglesFromRotationMatrix3f(rotation);
    c.imu_rx = angles.x;
    c.imu_ry = angles.y;
    c.imu_rz = angles.z;
    // The constants are floats widened to double, but six significant digits hide the rounding
    // error, so 0.00812 appears in the text as 0.00812.
    c.imu_tx = kImuTx;
    c.imu_ty = kImuTy;
    c.imu_tz = kImuTz;

    // This line has no '=' on purpose of the format: the reader joins it with calib_date, so the
    // two must stay adjacent and in this order. Read back, version 1 selects the stereo layout,
    // gives both infrared cameras 45 degrees and zeroes the cross-axis terms. Other keys of that
    // layout that are not written below, such as squint_k0, come back as NaN.
    std::string out = "version 1\n";
    // An empty value must not be written: the reader would skip the line break and take the
    // following "fc_left=..." token as the date.
    out += "calib_date=" + (date.empty() ? std::string("unknown") : date) + "\n";
    auto line = [&](const char* key, double value) {
        out += key;
        out += '=';
        out += formatNumber(value);
        out += '\n';
    };
    line("fc_left", c.fc_left);
    line("cc_left_x", c.cc_left_x);
    line("cc_left_y", c.cc_left_y);
    line("fc_right", c.fc_right);
    line("cc_right_x", c.cc_right_x);
    line("cc_right_y", c.cc_right_y);
    line("T", c.T);
    line("Nx", c.Nx);
    line("Ny", c.Ny);
    line("vis_fx", vis.fx);
    line("vis_fy", vis.fy);
    line("vis_cx", vis.cx);
    line("vis_cy", vis.cy);
    // The size is fixed at 640 by 480, whatever nx and ny hold in the record.
    line("vis_nx", kWrittenVisibleWidth);
    line("vis_ny", kWrittenVisibleHeight);
    line("vis_k1", vis.k1);
    line("vis_k2", vis.k2);
    // Tangential distortion is written as zero regardless of the record's p1 and p2.
    line("vis_p1", 0);
    line("vis_p2", 0);
    line("vis_k3", vis.k3);
    line("vis_tx", vis.tx);
    line("vis_ty", vis.ty);
    line("vis_tz", vis.tz);
    line("vis_rx", vis.rx);
    line("vis_ry", vis.ry);
    line("vis_rz", vis.rz);
    line("vis_kb_fx", vis.kb_fx);
    line("vis_kb_fy", vis.kb_fy);
    line("vis_kb_cx", vis.kb_cx);
    line("vis_kb_cy", vis.kb_cy);
    line("vis_kb_k1", vis.kb_k1);
    line("vis_kb_k2", vis.kb_k2);
    line("vis_kb_k3", vis.kb_k3);
    line("vis_kb_k4", vis.kb_k4);
    line("vis_kb_tx", vis.kb_tx);
    line("vis_kb_ty", vis.kb_ty);
    line("vis_kb_tz", vis.kb_tz);
    line("vis_kb_rx", vis.kb_rx);
    line("vis_kb_ry", vis.kb_ry);
    line("vis_kb_rz", vis.kb_rz);
    line("imu_scale_fac_gyro_x", c.imu_scale_fac_gyro_x);
    line("imu_scale_fac_gyro_y", c.imu_scale_fac_gyro_y);
    line("imu_scale_fac_gyro_z", c.imu_scale_fac_gyro_z);
    line("imu_scale_fac_accel_x", c.imu_scale_fac_accel_x);
    line("imu_scale_fac_accel_y", c.imu_scale_fac_accel_y);
    line("imu_scale_fac_accel_z", c.imu_scale_fac_accel_z);
    line("imu_bias_gyro_x", c.imu_bias_gyro_x);
    line("imu_bias_gyro_y", c.imu_bias_gyro_y);
    line("imu_bias_gyro_z", c.imu_bias_gyro_z);
    line("imu_bias_accel_x", c.imu_bias_accel_x);
    line("imu_bias_accel_y", c.imu_bias_accel_y);
    line("imu_bias_accel_z", c.imu_bias_accel_z);
    line("imu_tx", c.imu_tx);
    line("imu_ty", c.imu_ty);
    line("imu_tz", c.imu_tz);
    line("imu_rx", c.imu_rx);
    line("imu_ry", c.imu_ry);
    line("imu_rz", c.imu_rz);
    return out;
}

bool writeCalibrationTextWithUpdatedImuExtrinsics(const std::string& path, const Pose3f& imuPose)
{
    KCCalibration calibration{};
    if (KelvoraCore_GetCalibration(&calibration) != KCStatus_Success)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Cannot read the device calibration; nothing written\n");
        return false;
    }
    // The format yields 20 characters for a four-digit year, which fits the buffer with its
    // terminator. It contains no space, as the reader ends a value at the first one, and the Z
    // matches the UTC time from gmtime_r.
    char date[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string text = KCCalibration_formatText(calibration, imuPose, date);

    // Written beside the target and renamed over it once whole, so a failed write keeps the
    // earlier calibration file.
    const std::string target = bv::resolveSmartPath(path);
    bv::clearStalePartials(target);
    const std::string partial = bv::partialPathOf(target);
    // Must be called right after the failing call, before another one can change errno. EIO stands
    // in when a call fails without setting errno, so that a failure never looks like 0, which
    // means success below.
    const auto reason = [] { return errno != 0 ? errno : EIO; };
    int failure = 0;
    // Clears a leftover value so that an older error is not reported as the reason for this one.
    errno = 0;
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file)
        failure = reason();
    else
    {
        // fwrite may only have filled the stream's buffer; the flush makes an error such as a full
        // disk show up here, before the rename.
        if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)
            failure = reason();
        // The file is closed even after a failed write, and a close error counts only if nothing
        // failed earlier, so the first cause is the one logged.
        if (std::fclose(file) != 0 && failure == 0)
            failure = reason();
        // The rename waits until the file is written and closed without error, so the target's
        // name never comes to refer to a file known to be incomplete.
        if (failure == 0 && std::rename(partial.c_str(), target.c_str()) != 0)
            failure = reason();
        if (failure != 0)
            std::remove(partial.c_str());
    }
    // The saved code is used rather than errno, which the close and the removal may have changed
    // since.
    if (failure != 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Could not write the calibration file %s: %s\n", target.c_str(),
                   std::strerror(failure));
        return false;
    }
    return true;
}
