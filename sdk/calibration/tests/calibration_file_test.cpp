// Device calibration files: a lenient fixture and its variants, the option errors, damaged input,
// the device kind of a file name and the equality of calibration sets.

#include "base/Exception.h"
#include "calibration/device/CalibrationFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace {

namespace fs = std::filesystem;
using bv::CalibrationDeviceType;

// Makes a new, uniquely named folder under MARAVEL_TEST_TMP, or under the system's temporary
// folder when that variable is unset or empty.
fs::path scratchFolder()
{
    const char* base = std::getenv("MARAVEL_TEST_TMP");
    fs::path root = base && *base ? base : fs::temp_directory_path();
    fs::create_directories(root);
    // mkdtemp replaces the six X characters in place, so after the call this string holds the name
    // of the folder it created.
    std::string pattern = (root / "calfile-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a scratch folder");
    return pattern;
}

// The pieces of a calibration file that the variants change.
struct FixtureParts {
    std::string metadata;                     // a top-level member with its trailing comma
    // The default pieces that are whole members end in a comma, so a variant can clear one and the
    // text around it still parses.
    std::string cam1Size = R"("width": 320, "height": 240,)";
    std::string cam1Extra;                    // further members of camera 1
    // Row-major 4 × 4 matrix with the translation in the fourth column, here an identity rotation
    // and (0.1, 0.2, 0.3).
    std::string cam1Extrinsics = "[1, 0, 0, 0.1,  0, 1, 0, 0.2,  0, 0, 1, 0.3,  0, 0, 0, 1]";
    std::string thirdCamera;                  // a member after camera 2, with its comma
    std::string imuExtra = R"("bias_gyro": [1, 2, 3],)";
    std::string serial = R"("deviceSerial": "SN-123",)";
    // Puts the cameras, the IMU and the serial into a stereoCalibration object; the metadata stays
    // at the top level.
    bool insideStereo = false;
};

// Joins the parts into one file that is deliberately not strict JSON: it has both comment styles,
// trailing commas and a number given as the string "NaN". Other tests search this text for exact
// fragments, so changing its spacing or numbers can break their replacements.
std::string fixtureText(const FixtureParts& p)
{
    // Camera 2 gives no size, which exercises the fallback size in every variant.
    const std::string body = R"(
    /* camera 1: a wide lens */
    "cam_1": {
        "intrinsics": {"fx": 280.5, "fy": 281, "cx": 160, "cy": 120,
                       "k1": 0.1, "k2": 0.01, "k3": 0.001, "k4": "NaN"},
        "poly3Intrinsics": {"fx": 290, "fy": 291, "cx": 161, "cy": 121,
                            "k1": -0.2, "k2": 0.05, "k3": 0.003},
        )" + p.cam1Size + p.cam1Extra + R"(
        "extrinsics": )" + p.cam1Extrinsics + R"(
    },
    "cam_2": {
        "intrinsics": {"fx": 300, "fy": 300, "cx": 319, "cy": 239,
                       "k1": 0, "k2": 0, "k3": 0, "k4": 0},
        "poly3Intrinsics": {"fx": 301, "fy": 302, "cx": 320, "cy": 240,
                            "k1": 0, "k2": 0, "k3": 0},
        // the fourth row is never read
        "extrinsics": [0, -1, 0, -0.05,  1, 0, 0, 0,  0, 0, 1, 0,  9, 9, 9, 9],
    },
    )" + p.thirdCamera + R"(
    "imu": {
        "extrinsics": [1, 0, 0, 0.01,  0, 1, 0, 0.02,  0, 0, 1, 0.03,  0, 0, 0, 1],
        "scaleFactors_accel": [1, 1, 1],
        "scaleFactors_gyro": [1, 2, 3],
        "scaleFactorsCrossAxis_gyro": [0, 0, 0, 0, 0, 0],
        "scaleFactorsCrossAxis_accel": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6],
        "bias_accel": [0.01, 0.02, 0.03],
        )" + p.imuExtra + R"(
    },
    )" + p.serial;
    if (p.insideStereo)
        return "// device calibration\n{" + p.metadata + "\"stereoCalibration\": {" + body +
               "},\n}\n";
    return "// device calibration\n{" + p.metadata + body + "\n}\n";
}

// All the outputs of one parse. The arrays start at zero and the vectors empty, so whatever else a
// test finds there was written by the parser.
struct Parsed {
    bool result = false;
    std::vector<KV::KBIntrinsics> fisheye;
    std::vector<KV::Extrinsics> extrinsics;
    std::vector<KV::Intrinsics> polynomial;
    Pose3f imuPose;
    double gyroScale[16] = {}, accelScale[16] = {}, gyroBias[3] = {}, accelBias[3] = {};
    std::string serial;
};

// GoogleTest builds a new fixture object for each test, so each test writes into its own folder,
// which is removed afterwards.
class CalibrationFileTest : public ::testing::Test
{
protected:
    CalibrationFileTest() : m_folder(scratchFolder()) {}
    ~CalibrationFileTest() override
    {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program; a folder that can't be removed is ignored.
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }

    std::string write(const std::string& text, const std::string& name = "device.json")
    {
        const std::string path = (m_folder / name).string();
        // Binary mode keeps the damaged texts byte for byte. The temporary stream is closed at the
        // end of this statement, so the file is complete before its path is handed on. An earlier
        // file of the same name is overwritten.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Writes the text and parses it with every optional output supplied. The file name matters,
    // since the device kind can be taken from it. Option errors pass through to the caller.
    Parsed parse(const std::string& text, const std::string& name = "device.json")
    {
        Parsed p;
        p.result = bv::parseCalibrationFile(write(text, name), p.fisheye, p.extrinsics, p.imuPose,
                                            p.gyroScale, p.accelScale, p.gyroBias, p.accelBias,
                                            &p.serial, &p.polynomial);
        return p;
    }

    fs::path m_folder;
};

// Expects translation x, y, z and then quaternion x, y, z, w. The quaternion is compared as it
// stands, so the negated one fails although it is the same rotation.
void expectExtrinsics(const KV::Extrinsics& e, const std::vector<float>& expected)
{
    const float v[7] = {e.getTx(), e.getTy(), e.getTz(), e.getQx(),
                        e.getQy(), e.getQz(), e.getQw()};
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(v[i], expected[size_t(i)], 1e-6) << "value " << i;
}

// Samples one translation and one rotation value in place of testing all seven.
bool extrinsicsAreNaN(const KV::Extrinsics& e)
{
    return std::isnan(e.getTx()) && std::isnan(e.getQw());
}

TEST_F(CalibrationFileTest, ReadsTheLenientFixture)
{
    const Parsed p = parse(fixtureText({}));
    ASSERT_TRUE(p.result);
    ASSERT_EQ(p.fisheye.size(), 2u);
    ASSERT_EQ(p.polynomial.size(), 2u);
    ASSERT_EQ(p.extrinsics.size(), 2u);

    // Integer convention without metadata: half a pixel on both lens models.
    EXPECT_FLOAT_EQ(p.fisheye[0].getFx(), 280.5f);
    // The file says 160; without metadata its coordinates count from pixel centres, so half a
    // pixel is added.
    EXPECT_FLOAT_EQ(p.fisheye[0].getCx(), 160.5f);
    EXPECT_FLOAT_EQ(p.fisheye[0].getCy(), 120.5f);
    // The string "NaN" is accepted as a number here and does not make the parse fail.
    EXPECT_TRUE(std::isnan(p.fisheye[0].getK4()));
    EXPECT_EQ(p.fisheye[0].getWidth(), 320);
    EXPECT_EQ(p.fisheye[0].getHeight(), 240);
    // Camera 2 has no size in the file and gets 640 × 480.
    EXPECT_EQ(p.fisheye[1].getWidth(), 640);
    EXPECT_EQ(p.fisheye[1].getHeight(), 480);
    EXPECT_FLOAT_EQ(p.polynomial[0].cx, 161.5f);
    EXPECT_FLOAT_EQ(p.polynomial[0].cy, 121.5f);
    EXPECT_FLOAT_EQ(p.polynomial[0].k3, 0.003f);
    // The file has no tangential terms for this model, so they must come out as zero.
    EXPECT_EQ(p.polynomial[0].p1, 0.f);
    EXPECT_EQ(p.polynomial[0].p2, 0.f);
    EXPECT_EQ(p.polynomial[1].width, 640);

    // sin 45° and cos 45°, the z and w parts of a quaternion that turns by 90° about z.
    const float s = std::sqrt(0.5f);
    expectExtrinsics(p.extrinsics[0], {0.1f, 0.2f, 0.3f, 0, 0, 0, 1});
    expectExtrinsics(p.extrinsics[1], {-0.05f, 0, 0, 0, 0, s, s}); // 90 degrees about z

    // The nine rotation numbers come first in the pose, so the translation is at indices 9 to 11.
    EXPECT_FLOAT_EQ(p.imuPose.m[9], 0.01f);
    EXPECT_FLOAT_EQ(p.imuPose.m[11], 0.03f);
    EXPECT_FLOAT_EQ(p.imuPose.r(0, 0), 1.f);

    // The first two gyro axes change places: the file's factors 1, 2, 3 end up on the diagonal as
    // 2, 1, 3.
    const double gyro[16] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1};
    // The six cross-axis factors 0.1 to 0.6 go to indices 1, 9, 4, 8, 6 and 2 in that order. They
    // all differ, so a misplaced one shows up.
    const double accel[16] = {1, 0.1, 0.6, 0, 0.3, 1, 0.5, 0, 0.4, 0.2, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) {
        EXPECT_DOUBLE_EQ(p.gyroScale[i], gyro[i]) << i;
        EXPECT_DOUBLE_EQ(p.accelScale[i], accel[i]) << i;
    }
    // The biases follow the same exchange of the first two axes: 1, 2, 3 is read as 2, 1, 3.
    EXPECT_DOUBLE_EQ(p.gyroBias[0], 2);
    EXPECT_DOUBLE_EQ(p.gyroBias[1], 1);
    EXPECT_DOUBLE_EQ(p.gyroBias[2], 3);
    EXPECT_DOUBLE_EQ(p.accelBias[0], 0.02);
    EXPECT_DOUBLE_EQ(p.accelBias[1], 0.01);
    EXPECT_EQ(p.serial, "SN-123");
}

// Each case changes a few parts of the standard fixture and states the return value and the
// outputs to expect. A false result here still comes with partly filled outputs, unlike an
// unreadable file.
TEST_F(CalibrationFileTest, Variants)
{
    const float s = std::sqrt(0.5f);
    // One variant: the edit to the parts, the file name to write, the expected return value and
    // the checks on the outputs.
    struct Case {
        const char* name;
        std::function<void(FixtureParts&)> change;
        std::string fileName;
        bool result;
        std::function<void(const Parsed&)> check;
    };
    const std::vector<Case> cases = {
        {"float convention", [](FixtureParts& f) {
             // The upper-case value shows that case is ignored. With this convention the centres
             // are taken as written, so 160 stays 160.
             f.metadata = R"("metadata": {"pixel_coordinates_convention": "FLOAT"},)";
         }, "device.json", true, [](const Parsed& p) {
             EXPECT_FLOAT_EQ(p.fisheye[0].getCx(), 160.f);
             EXPECT_FLOAT_EQ(p.polynomial[1].cy, 240.f);
         }},
        {"cameras 1, 2 and 4", [](FixtureParts& f) {
             // There is no camera 3, so camera 4 is not added; its member has no intrinsics to
             // read.
             f.thirdCamera = R"("cam_4": {"nothing": 0},)";
         }, "device.json", true, [](const Parsed& p) { EXPECT_EQ(p.fisheye.size(), 2u); }},
        {"inside stereoCalibration, metadata at the top", [](FixtureParts& f) {
             f.insideStereo = true;
             // The convention must still apply to cameras nested one level deeper: cx stays 160
             // and gets no half pixel.
             f.metadata = R"("metadata": {"pixel_coordinates_convention": "float"},)";
         }, "device.json", true, [](const Parsed& p) {
             ASSERT_EQ(p.fisheye.size(), 2u);
             EXPECT_FLOAT_EQ(p.fisheye[0].getCx(), 160.f);
             EXPECT_DOUBLE_EQ(p.gyroScale[0], 2);
             EXPECT_EQ(p.serial, "SN-123");
         }},
        {"12-number extrinsics", [](FixtureParts& f) {
             // Sixteen numbers are needed even though the fourth row is not used. With twelve the
             // result is false and this camera's extrinsics are NaN, while camera 2 is still read.
             f.cam1Extrinsics = "[1, 0, 0, 0.1,  0, 1, 0, 0.2,  0, 0, 1, 0.3]";
         }, "device.json", false, [](const Parsed& p) {
             EXPECT_TRUE(extrinsicsAreNaN(p.extrinsics[0]));
             EXPECT_FALSE(extrinsicsAreNaN(p.extrinsics[1]));
         }},
        {"no size on an unspecified device", [](FixtureParts& f) { f.cam1Size.clear(); },
         "device.json", true, [](const Parsed& p) {
             // Without a known device kind a missing size is no error: both lens models fall back
             // to 640 × 480.
             EXPECT_EQ(p.fisheye[0].getWidth(), 640);
             EXPECT_EQ(p.polynomial[0].height, 480);
         }},
        {"no size on the first maker kind (metadata)", [](FixtureParts& f) {
             // A width of zero without a height counts as no size. For this device kind there is
             // no fallback, so the result is false and the extrinsics are NaN, but the lens values
             // are kept.
             f.cam1Size = R"("width": 0,)";
             // The convention has to be given along with the device type, because metadata without
             // it raises an option error.
             f.metadata = std::string(R"("metadata": {"pixel_coordinates_convention": "integer",
                                      "device_type": ")") + bv::kMakerDeviceAName + "\"},";
         }, "device.json", false, [](const Parsed& p) {
             EXPECT_TRUE(extrinsicsAreNaN(p.extrinsics[0]));
             EXPECT_FLOAT_EQ(p.fisheye[0].getFx(), 280.5f);
         }},
        {"no size on the first maker kind (file name)", [](FixtureParts& f) { f.cam1Size.clear(); },
         std::string(bv::kMakerDeviceAName) + "-SN.json", false,
         [](const Parsed& p) { EXPECT_TRUE(extrinsicsAreNaN(p.extrinsics[0])); }},
        {"imu without bias_gyro", [](FixtureParts& f) { f.imuExtra.clear(); }, "device.json",
         true, [](const Parsed& p) {
             // A missing gyro bias turns all scales and biases into NaN, yet the parse succeeds
             // and the pose is still read. In the next case a bias of two numbers gives the same
             // NaN values but a false result.
             EXPECT_TRUE(std::isnan(p.gyroScale[0]));
             EXPECT_TRUE(std::isnan(p.accelScale[15]));
             EXPECT_TRUE(std::isnan(p.gyroBias[2]));
             EXPECT_TRUE(std::isnan(p.accelBias[0]));
             EXPECT_FLOAT_EQ(p.imuPose.m[10], 0.02f);
         }},
        {"imu with a short bias", [](FixtureParts& f) { f.imuExtra = R"("bias_gyro": [1, 2],)"; },
         "device.json", false, [](const Parsed& p) { EXPECT_TRUE(std::isnan(p.gyroScale[5])); }},
        {"no serial", [](FixtureParts& f) { f.serial.clear(); }, "device.json", true,
         [](const Parsed& p) { EXPECT_EQ(p.serial, "notPresent"); }},
        {"offsets", [](FixtureParts& f) {
             // The intrinsics offsets are added to fx, fy, cx, cy and then the distortion terms;
             // the surplus ninth number is ignored. The extrinsics offsets are three rotation
             // numbers, here a quarter turn about z in radians, and then a translation.
             f.cam1Extra = R"("intrinsicsOffsets": [1, 2, 3, 4, 0, 0, 0, 0, 99],
                              "extrinsicsOffsets": [0, 0, 1.5707963267948966, 1, 2, 3],)";
         }, "device.json", true, [s](const Parsed& p) {
             // 280.5 + 1.
             EXPECT_FLOAT_EQ(p.fisheye[0].getFx(), 281.5f);
             EXPECT_FLOAT_EQ(p.fisheye[0].getCx(), 163.5f); // offset, then half a pixel
             EXPECT_FLOAT_EQ(p.polynomial[0].fx, 290.f);    // the polynomial model is not offset
             // Rz(90°)·(0.1, 0.2, 0.3) + (1, 2, 3)
             expectExtrinsics(p.extrinsics[0], {0.8f, 2.1f, 3.3f, 0, 0, s, s});
         }},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure reported inside this round, including those from the
        // shared helpers.
        SCOPED_TRACE(c.name);
        // New default parts for each case, so no change carries over to the next.
        FixtureParts parts;
        c.change(parts);
        const Parsed p = parse(fixtureText(parts), c.fileName);
        EXPECT_EQ(p.result, c.result);
        // The checks index both cameras, so a shorter result has to stop the test here. An ASSERT
        // inside a check only leaves that check's lambda.
        ASSERT_GE(p.fisheye.size(), 2u);
        c.check(p);
    }
}

// Damages one key at a time in an otherwise good file and expects an exception with an exact
// message. Missing and null values share one kind of error, unsuitable values give the other.
TEST_F(CalibrationFileTest, MalformedKeysRaiseTheOptionErrors)
{
    // The key is opened with a backtick and closed with an apostrophe; the rest of each message
    // supplies the closing mark.
    const std::string missing = "OptionMissingValueException: Providing a value for option key `";
    const std::string invalid = "OptionInvalidValueException: The value for option key `";
    // Replaces the first occurrence of one fragment by another. The replacements keep the text
    // parseable, so that the key and not the syntax causes the error.
    struct Case {
        std::string from, to, message;
        bool insideStereo;
    };
    // Fragments are chosen by where they first occur: "intrinsics" is found in camera 1, while the
    // extrinsics beginning 1, 0, 0, 0.01 match only the IMU, as camera 1 has 0.1 there. Renaming
    // the old value to "x" leaves it in place as an unknown member.
    const std::vector<Case> cases = {
        {R"("intrinsics":)", R"("lens":)", missing + "intrinsics' is mandatory.", false},
        {R"("fx": 280.5,)", "", missing + "fx' is mandatory.", false},
        {R"("fx": 280.5,)", R"("fx": "wide",)", invalid + "fx' is invalid (\"wide\")", false},
        {R"("poly3Intrinsics")", R"("poly")", missing + "poly3Intrinsics' is mandatory.", false},
        {R"("imu":)", R"("gyro":)", missing + "imu' is mandatory.", false},
        {R"("extrinsics": [1, 0, 0, 0.01)", R"("extrinsics": null, "x": [1, 0, 0, 0.01)",
         missing + "extrinsics' is mandatory.", false},
        {R"("deviceSerial": "SN-123")", R"("deviceSerial": 5)", invalid + "deviceSerial' is invalid (5)",
         false},
        {"// device calibration\n{", R"({"metadata": {"device_type": "openvr"},)",
         missing + "pixel_coordinates_convention' is mandatory.", false},
        {"\"stereoCalibration\": {", "\"stereoCalibration\": null, \"x\": {",
         missing + "stereoCalibration' is mandatory.", true},
        {R"("width": 320,)", R"("intrinsicsOffsets": [1, 2, 3],)",
         invalid + "intrinsicsOffsets' is invalid (eight numbers are needed)", false},
        {R"("width": 320,)", R"("extrinsicsOffsets": [0, 0, 0, 1, 2],)",
         invalid + "extrinsicsOffsets' is invalid (six numbers are needed)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        FixtureParts parts;
        parts.insideStereo = c.insideStereo;
        std::string text = fixtureText(parts);
        const size_t at = text.find(c.from);
        // Catches a fragment that no longer matches the fixture; replacing at npos would throw
        // std::out_of_range instead of naming the fragment.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        try {
            parse(text);
            // Reached only when the parse did not throw, whatever it returned.
            ADD_FAILURE() << "no error";
        } catch (const bv::exception& e) {
            // The whole message is compared, so any change of wording in the parser has to be made
            // here too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// When the text can't be read as a JSON object the function returns false without throwing, and
// values the caller already had survive.
TEST_F(CalibrationFileTest, UnreadableOrNonObjectLeavesOutputsUntouched)
{
    // An array at the top level, an object that is cut off, and an empty file.
    for (const std::string& text : {std::string("[1, 2]"), std::string("{\"cam_1\": "),
                                    std::string("")}) {
        // The outputs are given recognisable contents first, so that clearing or resizing them
        // would be noticed.
        std::vector<KV::KBIntrinsics> fisheye(3);
        std::vector<KV::Extrinsics> extrinsics(1);
        extrinsics[0].setExtrinsics(1, 2, 3, 0, 0, 0, 1);
        Pose3f imu = Pose3f::identity();
        // Only the first element is 7; the others are zero.
        double g[16] = {7}, a[16] = {}, gb[3] = {}, ab[3] = {};
        std::string serial = "kept";
        // The polynomial output is optional and left out here.
        EXPECT_FALSE(bv::parseCalibrationFile(write(text), fisheye, extrinsics, imu, g, a, gb, ab,
                                              &serial, nullptr));
        EXPECT_EQ(fisheye.size(), 3u);
        EXPECT_EQ(extrinsics[0].getTy(), 2.f);
        EXPECT_EQ(imu.r(1, 1), 1.f);
        EXPECT_EQ(g[0], 7);
        EXPECT_EQ(serial, "kept");
    }
    std::vector<KV::KBIntrinsics> fisheye;
    std::vector<KV::Extrinsics> extrinsics;
    Pose3f imu;
    // Left uninitialised on purpose of no check: the test looks only at the return value for an
    // absent file.
    double g[16], a[16], gb[3], ab[3];
    EXPECT_FALSE(bv::parseCalibrationFile((m_folder / "absent.json").string(), fisheye,
                                          extrinsics, imu, g, a, gb, ab, nullptr, nullptr));
}

// Feeds the parser cut and altered copies of the fixture. Most outcomes are open; what counts is
// that it returns or raises an option error.
TEST_F(CalibrationFileTest, DamagedTextNeverCrashes)
{
    const std::string valid = fixtureText({});
    // A fixed seed: the standard defines this generator's sequence, so each run tests the same
    // texts and a failure can be repeated.
    std::mt19937 random(11);
    std::vector<std::string> texts;
    // Prefixes of 0, 7, 14 and so on characters, so that the cut falls inside many different kinds
    // of token.
    for (size_t n = 0; n < valid.size(); n += 7)
        texts.push_back(valid.substr(0, n));
    for (int i = 0; i < 200; ++i) {
        std::string t = valid;
        // Up to four characters change, since a position can be drawn twice or receive the
        // character it already had. The new ones are in 0 to 127 and include control characters.
        for (int k = 0; k < 4; ++k)
            t[random() % t.size()] = char(random() % 128);
        texts.push_back(t);
    }
    // Each text either reads (completely or not) or raises an option error; nothing else.
    for (const std::string& t : texts) {
        try {
            // The result is ignored on purpose, as a changed digit can still give a good file. An
            // exception of another type is not caught below and fails the test.
            parse(t);
        } catch (const bv::exception& e) {
            EXPECT_NE(std::string(e.what()).find("Option"), std::string::npos) << e.what();
        }
    }
    // A cut text is not JSON: nothing is read.
    const Parsed half = parse(valid.substr(0, valid.size() / 2));
    // False and an empty list together show that nothing from the intact first half was handed
    // out.
    EXPECT_FALSE(half.result);
    EXPECT_TRUE(half.fisheye.empty());
}

// The kind comes from a prefix that is followed by a dash. The file's own name goes before its
// folder, and the folder counts only if the name gives nothing.
TEST(CalibrationFileNames, DeviceTypeFromFileName)
{
    // The constants are used in place of literals, so the cases follow the names the parser knows.
    const std::string a = bv::kMakerDeviceAName, b = bv::kMakerDeviceBName,
                      c = bv::kMakerDeviceCName;
    // For example, a folder starting with c and a file starting with a give device A, but the same
    // folder with device.json gives device C. The bare name without a dash stays unspecified.
    const std::vector<std::pair<std::string, CalibrationDeviceType>> cases = {
        {"/docs/" + a + "-SN1.json", CalibrationDeviceType::MakerDeviceA},
        {"/docs/" + b + "-SN1.json", CalibrationDeviceType::MakerDeviceB},
        {"/docs/OpenVR-x.json", CalibrationDeviceType::OpenVR},
        {"/docs/stereo-x.json", CalibrationDeviceType::OpenVRStereo},
        {"/docs/" + c + "-SN1.json", CalibrationDeviceType::MakerDeviceC},
        {"/" + c + "-cal/" + a + "-SN1.json", CalibrationDeviceType::MakerDeviceA},
        {"/" + c + "-cal/device.json", CalibrationDeviceType::MakerDeviceC},
        {"/docs/" + a + ".json", CalibrationDeviceType::Unspecified},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(bv::deviceTypeFromFileName(path), type) << path;
    // If two names were equal, the cases above could not tell their kinds apart.
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
}

// Starts from a set with one entry in each list and changes one thing per case; any single
// difference must make the sets unequal.
TEST(CameraCalibrationSetEquality, ComparesValidEntriesClosely)
{
    bv::CameraCalibrationSet base;
    base.fisheye.resize(1);
    // The arguments are the two focal lengths, the principal point, four distortion terms, then
    // width and height.
    base.fisheye[0].setKBIntrinsics(300, 300, 320, 240, 0.1f, 0, 0, 0, 640, 480);
    base.extrinsics.resize(1);
    base.extrinsics[0].setExtrinsics(0.1f, 0, 0, 0, 0, 0, 1);
    base.polynomial.resize(1);
    base.polynomial[0] = KV::Intrinsics(640, 480, 300, 300, 320, 240, 0, 0, 0, 0, 0);
    const float nan = std::nanf("");

    struct Case {
        const char* name;
        std::function<void(bv::CameraCalibrationSet&)> change;
        bool equal;
    };
    // The first case changes nothing and guards against a comparison that is always false.
    const std::vector<Case> cases = {
        {"same", [](bv::CameraCalibrationSet&) {}, true},
        {"fx moved", [](auto& s) {
             s.fisheye[0].setKBIntrinsics(301, 300, 320, 240, 0.1f, 0, 0, 0, 640, 480);
         }, false},
        {"width moved", [](auto& s) {
             s.fisheye[0].setKBIntrinsics(300, 300, 320, 240, 0.1f, 0, 0, 0, 320, 480);
         }, false},
        {"fisheye invalid on one side", [nan](auto& s) {
             // A NaN principal point makes this entry invalid on one side only, which must not
             // pass as equal.
             s.fisheye[0].setKBIntrinsics(300, 300, nan, 240, 0.1f, 0, 0, 0, 640, 480);
         }, false},
        {"extrinsics moved", [](auto& s) { s.extrinsics[0].setExtrinsics(0.2f, 0, 0, 0, 0, 0, 1); },
         false},
        {"extrinsics NaN on one side", [nan](auto& s) {
             s.extrinsics[0].setExtrinsics(nan, 0, 0, 0, 0, 0, 1);
         }, false},
        {"polynomial moved", [](auto& s) { s.polynomial[0].k1 = 0.01f; }, false},
        {"polynomial count", [](auto& s) { s.polynomial.clear(); }, false},
        {"another camera", [](auto& s) { s.fisheye.resize(2); }, false},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so the base stays as it was for the next one.
        bv::CameraCalibrationSet other = base;
        c.change(other);
        EXPECT_EQ(base == other, c.equal) << c.name;
    }

    // Entries that are invalid on both sides compare equal whatever they hold.
    bv::CameraCalibrationSet a = base, b = base;
    // The two entries are invalid for different reasons, a negative focal length and a zero width.
    // The extrinsics and polynomial lists are still valid and identical, so only the fisheye
    // entries are put to the test.
    a.fisheye[0].setKBIntrinsics(-1, 300, 320, 240, 0, 0, 0, 0, 640, 480);
    b.fisheye[0].setKBIntrinsics(300, 300, 320, 240, 0, 0, 0, 0, 0, 480);
    EXPECT_TRUE(a == b);
}

} // namespace
