// The calibration lookup of a connected stereo device in a scratch documents folder: the file
// name, the serial check, the black level, the published IMU extrinsics and the driver block.

#include "base/Exception.h"
#include "calibration/device/DeviceCalibrationContext.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "kvtest/CalibrationRegistryScope.h"
#include "kvtest/ScratchHome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using bv::DeviceCalibrationContext;
using bv::StereoDeviceKind;

// Builds one camera member of the JSON text, ending in a comma so that members can be joined. The
// camera number is worked into both focal lengths, 200 + n for the fisheye model and 300 + n for
// the polynomial one, so a test can tell from a value which camera it came from: 203 and 303 can
// only be camera 3.
std::string camera(int n, const std::string& extrinsics)
{
    return "\"cam_" + std::to_string(n) + R"(": {
        "intrinsics": {"fx": )" + std::to_string(200 + n) + R"(, "fy": 201, "cx": 319, "cy": 239,
                       "k1": 0.1, "k2": 0.2, "k3": 0.3, "k4": 0.4},
        "poly3Intrinsics": {"fx": )" + std::to_string(300 + n) + R"(, "fy": 301, "cx": 320,
                            "cy": 240, "k1": 0.5, "k2": 0.6, "k3": 0.7},
        "width": 640, "height": 480,
        "extrinsics": )" + extrinsics + "},\n";
}

// The parts of the file that the tests vary. The defaults give a file that loads on the first
// maker kind with serial SN42, so a test changes just the part it is about.
struct FileParts {
    int cameras = 3;
    std::string serial = "SN42";
    // Holds the whole member with its trailing comma. Clearing the string therefore removes the
    // option and still leaves text that parses.
    std::string blackLevel = R"("blackLevel": 64,)";
    // A row-major 4 x 4 matrix: a turn of 90° about z, with the translation (0.1, 0.2, 0.3) in the
    // last column. The driver block checks read these numbers back.
    std::string thirdExtrinsics = "[0, -1, 0, 0.1,  1, 0, 0, 0.2,  0, 0, 1, 0.3,  0, 0, 0, 1]";
};

// Joins the parts into one file. The text carries a // comment and a comma before the closing
// brace, neither of which strict JSON allows, so each test that loads it also relies on the reader
// accepting both.
std::string calibrationText(const FileParts& p)
{
    const std::string identity = "[1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  0, 0, 0, 1]";
    std::string text = "{ // stereo head\n" + p.blackLevel;
    // Only camera 3 takes the variable extrinsics; the others sit at the identity. With two
    // cameras the third matrix does not appear in the text at all.
    for (int n = 1; n <= p.cameras; ++n)
        text += camera(n, n == 3 ? p.thirdExtrinsics : identity);
    text += R"("imu": {"extrinsics": [0, -1, 0, 1,  1, 0, 0, 2,  0, 0, 1, 3,  0, 0, 0, 1]},
               "deviceSerial": ")" + p.serial + "\",\n}\n";
    return text;
}

// The log is kept beside the result so that a failed expectation can print what the loader
// reported.
struct Outcome {
    bool result = false;
    std::string log;
};

// Loads with stderr captured. It suits loads that return: an exception would skip the line that
// ends the capture, and GoogleTest allows only one stderr capture at a time. The test that expects
// a throw calls loadCalibrationFile itself.
Outcome load(DeviceCalibrationContext& context)
{
    testing::internal::CaptureStderr();
    Outcome out;
    out.result = context.loadCalibrationFile();
    out.log = testing::internal::GetCapturedStderr();
    return out;
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// context looks for it. The folder must exist already, as ofstream creates files but no
// directories. Binary mode keeps the newlines as written.
void write(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Reading a calibration file publishes the device's IMU pose into the process-wide registry.
class CalibrationLookup : public ::testing::Test
{
protected:
    // GoogleTest makes a new fixture object for each test, so this scope begins before the test
    // body and ends after it.
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_F(CalibrationLookup, MatchingFileOfTheFirstMakerKind)
{
    kvtest::ScratchHome scratch("lookup");
    // The lookup name is the maker name of the kind, a hyphen, the device serial and ".json",
    // directly in the documents folder.
    const fs::path file = scratch.documents() / (std::string(bv::kMakerDeviceAName) + "-SN42.json");
    write(file, calibrationText({}));

    DeviceCalibrationContext context(StereoDeviceKind::MakerDeviceA, "SN42");
    const Outcome out = load(context);
    // Fatal on failure, since everything below reads values that only a successful load provides.
    ASSERT_TRUE(out.result) << out.log;
    EXPECT_NE(out.log.find("INFO: Attempting to open " + file.string() + " and find calibration.\n"),
              std::string::npos) << out.log;
    EXPECT_NE(out.log.find("INFO: Successfully opened " + file.string() + ".\n"), std::string::npos);

    EXPECT_EQ(context.blackLevel(), 64);
    // The gain stretches the range left above the black level back to full scale: 1023 / (1023 -
    // 64) = 1023 / 959, about 1.067.
    EXPECT_FLOAT_EQ(context.blackLevelGain(), 1023.f / 959.f);
    EXPECT_EQ(context.calibration().fisheye.size(), 3u);
    EXPECT_TRUE(std::isnan(context.gyroScale()[0])); // no factors in the file

    // The registry holds the inverse of the IMU pose in slot 2.
    DeviceCalibrationRecord record;
    // Also fatal, because the record is meaningful only when the lookup fills it.
    ASSERT_TRUE(DeviceCalibrationRegistry::instance().extrinsicsForSlot(2, &record));
    EXPECT_EQ(record.kind, 4);
    EXPECT_FALSE(record.refined);
    // This file supplies only the first pose; the second is marked as absent by NaN, which has to
    // be tested for as it never compares equal.
    EXPECT_TRUE(record.secondPose.hasNaN());
    // This comparison would miss an error shared with inversed(), so the three literal translation
    // values below pin the result independently.
    const Pose3f expected = context.imuPose().inversed();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(record.firstPose.m[i], expected.m[i], 1e-6) << i;
    // R = Rz(90°), t = (1, 2, 3): the inverse translation is −Rᵀ·t = (−2, 1, −3).
    EXPECT_NEAR(record.firstPose.m[9], -2.f, 1e-6);
    EXPECT_NEAR(record.firstPose.m[10], 1.f, 1e-6);
    EXPECT_NEAR(record.firstPose.m[11], -3.f, 1e-6);

    // The driver block comes from the third camera, angles in degrees.
    const bv::DriverCalibrationBlock& block = context.driverCalibrationBlock();
    EXPECT_EQ(block.present, 1);
    // 303 is 300 + 3, the polynomial focal length of camera 3, and the 203 below is its fisheye
    // counterpart.
    EXPECT_NEAR(block.polynomial[0], 303, 1e-4);
    // The file says cx = 320. The block counts from the pixel corner rather than the pixel centre,
    // so half a pixel is added.
    EXPECT_NEAR(block.polynomial[2], 320.5, 1e-4);
    // Index 7 is the slot after k3. The polynomial model in the file stops at k3, so it reads zero
    // here, while the fisheye model has a k4 and gives 0.4 in the same slot.
    EXPECT_NEAR(block.polynomial[7], 0, 1e-9);
    EXPECT_NEAR(block.fisheye[0], 203, 1e-4);
    EXPECT_NEAR(block.fisheye[7], 0.4, 1e-6);
    // Each pose holds the translation in its first three numbers and the angles in the next three.
    // The matrix of camera 3 turns x into y, which comes out as 0, 0 and 90 degrees.
    for (const auto& pose : block.poses) {
        EXPECT_NEAR(pose[0], 0.1, 1e-6);
        EXPECT_NEAR(pose[2], 0.3, 1e-6);
        EXPECT_NEAR(pose[3], 0, 1e-3);
        EXPECT_NEAR(pose[4], 0, 1e-3);
        EXPECT_NEAR(pose[5], 90, 1e-3);
    }
}

TEST_F(CalibrationLookup, FailuresAndBlackLevels)
{
    // One row of the table: the device asked for, one change to an otherwise good file, and what
    // the load must then return, log and leave as black level.
    struct Case {
        const char* name;
        StereoDeviceKind kind;
        std::string deviceSerial;
        std::function<void(FileParts&)> change;
        bool result;
        std::string logged;   // a text the log must hold ("" for none checked)
        int blackLevel;
    };
    const std::string ignored = "is outside 0 to 1022 and is ignored.";
    // The rows at the edges of the black level matter most: 1022 is accepted, while 1023 and -1
    // are dropped with a message and the load still succeeds. Bad serials, too few cameras and
    // incomplete matrices fail the load.
    const std::vector<Case> cases = {
        {"mismatched serial", StereoDeviceKind::MakerDeviceA, "SN42",
         [](FileParts& f) { f.serial = "SN43"; }, false, "", 0},
        {"second kind: another file name", StereoDeviceKind::MakerDeviceB, "SN42",
         [](FileParts&) {}, false,
         std::string("/Documents/") + bv::kMakerDeviceBName + "-SN42.json and find calibration.",
         0},
        {"path separator in the serial", StereoDeviceKind::MakerDeviceA, "../SN42",
         [](FileParts&) {}, false, "cannot name a calibration file", 0},
        {"dots and slash in the serial", StereoDeviceKind::MakerDeviceA, "a/..",
         [](FileParts&) {}, false, "cannot name a calibration file", 0},
        {"empty serial", StereoDeviceKind::MakerDeviceA, "", [](FileParts&) {}, false,
         "cannot name a calibration file", 0},
        {"two cameras on the first kind", StereoDeviceKind::MakerDeviceA, "SN42",
         [](FileParts& f) { f.cameras = 2; }, false, "needs three cameras", 0},
        {"incomplete camera", StereoDeviceKind::MakerDeviceA, "SN42",
         [](FileParts& f) { f.thirdExtrinsics = "[1, 0, 0, 0]"; }, false, "is incomplete", 0},
        {"black level 1023", StereoDeviceKind::MakerDeviceA, "SN42",
         [](FileParts& f) { f.blackLevel = R"("blackLevel": 1023,)"; }, true, ignored, 0},
        {"black level -1", StereoDeviceKind::MakerDeviceA, "SN42",
         [](FileParts& f) { f.blackLevel = R"("blackLevel": -1,)"; }, true, ignored, 0},
        {"black level 1022", StereoDeviceKind::MakerDeviceA, "SN42",
         [](FileParts& f) { f.blackLevel = R"("blackLevel": 1022,)"; }, true, "", 1022},
        {"no black level", StereoDeviceKind::MakerDeviceA, "SN42",
         [](FileParts& f) { f.blackLevel.clear(); }, true, "INFO: Blacklevel setting is missing in ",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder and a fresh context for each row keep one case from finding the file or
        // the values of another.
        kvtest::ScratchHome scratch("lookup");
        FileParts parts;
        c.change(parts);
        // The file is written under the first maker's name and SN42 whatever the row asks for.
        // That is why the second kind finds nothing, even though a file for the same serial is
        // present.
        write(scratch.documents() / (std::string(bv::kMakerDeviceAName) + "-SN42.json"),
              calibrationText(parts));
        DeviceCalibrationContext context(c.kind, c.deviceSerial);
        const Outcome out = load(context);
        EXPECT_EQ(out.result, c.result) << out.log;
        // For rows with no text to check, find("") gives position 0, which is not npos, so the
        // expectation passes.
        EXPECT_NE(out.log.find(c.logged), std::string::npos) << out.log;
        // A load that fails reports 0 even when the file holds a valid level: the row with the
        // mismatched serial still has 64 in its text.
        EXPECT_EQ(context.blackLevel(), c.blackLevel);
        // Level 0 gives a gain of 1 and level 1022 gives 1023 / 1. Level 1023 would divide by
        // zero, which is the reason for the upper limit.
        EXPECT_FLOAT_EQ(context.blackLevelGain(), 1023.f / float(1023 - c.blackLevel));
    }
}

TEST_F(CalibrationLookup, MismatchKeepsTheReadValuesAndSkipNeedsNoFile)
{
    kvtest::ScratchHome scratch("lookup");
    FileParts parts;
    parts.serial = "OTHER";
    // The name says SN42 and the content says OTHER, so the file is found and read before the
    // serial check turns it down.
    write(scratch.documents() / (std::string(bv::kMakerDeviceBName) + "-SN42.json"),
          calibrationText(parts));
    DeviceCalibrationContext context(StereoDeviceKind::MakerDeviceB, "SN42");
    EXPECT_FALSE(load(context).result);
    // The cameras stay readable after the failed check, so a filled calibration does not prove
    // that the load succeeded; the return value does. The driver block is not marked present in
    // this state.
    EXPECT_EQ(context.calibration().fisheye.size(), 3u);
    EXPECT_EQ(context.driverCalibrationBlock().present, 0);

    // The third argument makes the load succeed without a file. Nothing is read, so the camera
    // list stays empty.
    DeviceCalibrationContext skipping(StereoDeviceKind::MakerDeviceB, "NOFILE", true);
    EXPECT_TRUE(skipping.loadCalibrationFile());
    EXPECT_TRUE(skipping.calibration().fisheye.empty());
}

TEST_F(CalibrationLookup, NullBlackLevelIsAMissingOption)
{
    kvtest::ScratchHome scratch("lookup");
    FileParts parts;
    // A key with a null value differs from a missing key: without the key the load succeeds at
    // level 0 with a log line, with null it throws.
    parts.blackLevel = R"("blackLevel": null,)";
    write(scratch.documents() / (std::string(bv::kMakerDeviceAName) + "-SN42.json"),
          calibrationText(parts));
    DeviceCalibrationContext context(StereoDeviceKind::MakerDeviceA, "SN42");
    try {
        context.loadCalibrationFile();
        // Reached only if nothing was thrown; without it a load that returned normally would pass
        // the test.
        ADD_FAILURE() << "no error";
    } catch (const bv::exception& e) {
        EXPECT_STREQ(e.what(), "OptionMissingValueException: Providing a value for option key "
                               "`blackLevel' is mandatory.");
    }
}

// The capture source's part of the stereo step: a monochrome side-by-side image of
// cameraCount cameras, with what the context passed recorded.
class TestParameterStep : public bv::StereoFrameParameterStep
{
public:
    void fillStereoFrameInput(double frameTime, float blackLevelGain, std::int32_t blackLevel,
                              std::int32_t cameraCount, const bv::StereoDriverFrame& frame,
                              const bv::DriverCalibrationBlock& block, bool kindOne,
                              bv::StereoFrameInput& input) override
    {
        // Filled by position, so the order here must follow the member order of Seen.
        seen = {frameTime, blackLevelGain, blackLevel, cameraCount, frame.record, block.present,
                kindOne};
        input.kind = bv::kStereoMono8;
        input.width = kWidth;
        input.height = kHeight;
        input.cameraCount = cameraCount;
        // A row spans all cameras side by side: four cameras of 8 pixels make 32 pixels.
        input.rowPixels = cameraCount * kWidth;
        // The input only points at the buffer of this step, so the step has to stay alive while
        // the image is being used.
        input.pixels = pixels.data();
        input.captureTime = frameTime;
        input.blackLevel = blackLevel;
    }
    static constexpr int kWidth = 8, kHeight = 4;
    // Room for four cameras, 4 x 8 x 4 = 128 bytes. A test that asks for more cameras needs a
    // larger buffer.
    std::vector<uint8_t> pixels = std::vector<uint8_t>(4 * kWidth * kHeight, 77);
    struct Seen {
        double frameTime = 0;
        float gain = 0;
        std::int32_t blackLevel = 0, cameraCount = 0;
        const void* record = nullptr;
        std::int32_t blockPresent = 0;
        bool kindOne = false;
    } seen;
};

TEST_F(CalibrationLookup, StereoFramesCarryTheDeviceCalibration)
{
    kvtest::ScratchHome scratch("lookup");
    FileParts parts;
    parts.cameras = 5;
    write(scratch.documents() / (std::string(bv::kMakerDeviceAName) + "-SN42.json"),
          calibrationText(parts));
    DeviceCalibrationContext context(StereoDeviceKind::MakerDeviceA, "SN42");
    TestParameterStep step;
    const int record = 7;
    // The driver counts nanoseconds and the frame uses seconds: 2,500,000,000 becomes 2.5, which a
    // double holds exactly, so the checks below can use plain equality.
    const bv::StereoDriverFrame driverFrame{2'500'000'000ull, &record};
    std::shared_ptr<bv::MultiCameraColorFrame> frame;

    // Nothing before the calibration is read, nor without the source's step.
    context.setFrameParameterStep(&step);
    // The step is already set here, so the unread calibration is the only cause for refusal.
    // Further down the roles are reversed, with the calibration loaded and the step removed. The
    // frame pointer stays null after the refusal.
    EXPECT_FALSE(context.makeStereoFrame(frame, 2, driverFrame, context.driverCalibrationBlock()));
    EXPECT_FALSE(frame);
    ASSERT_TRUE(load(context).result);
    context.setFrameParameterStep(nullptr);
    EXPECT_FALSE(context.makeStereoFrame(frame, 2, driverFrame, context.driverCalibrationBlock()));
    context.setFrameParameterStep(&step);

    // Four cameras side by side: each carries its camera of the file (the fifth is not used).
    ASSERT_TRUE(context.makeStereoFrame(frame, 4, driverFrame, context.driverCalibrationBlock()));
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->cameraCount(), 4);
    for (int k = 0; k < 4; ++k) {
        // The loop counts from 0 and the file from cam_1, hence 301 + k and 201 + k for the camera
        // at position k.
        const ImageMetadata& m = frame->cameraAt(k)->metadata;
        EXPECT_NEAR(m.intrinsics.fx, 301 + k, 1e-4) << k;
        EXPECT_NEAR(m.intrinsics.cx, 320.5, 1e-4) << k; // integer convention in the file
        EXPECT_NEAR(m.kannalaBrandt.fx, 201 + k, 1e-4) << k;
        EXPECT_FALSE(std::isnan(m.cameraPose[6])) << k;
        EXPECT_EQ(m.timestamp, 2.5);
    }
    EXPECT_EQ(step.seen.frameTime, 2.5);
    EXPECT_FLOAT_EQ(step.seen.gain, 1023.f / 959.f);
    EXPECT_EQ(step.seen.blackLevel, 64);
    EXPECT_EQ(step.seen.cameraCount, 4);
    // Compares addresses: the driver's record pointer is handed through to the step unchanged.
    EXPECT_EQ(step.seen.record, &record);
    EXPECT_EQ(step.seen.blockPresent, 1);
    EXPECT_FALSE(step.seen.kindOne);

    // The second maker kind takes its cameras from the source's step; skipping needs no file.
    DeviceCalibrationContext skipping(StereoDeviceKind::MakerDeviceB, "SN42", true);
    skipping.setFrameParameterStep(&step);
    // The same frame pointer is used again; it held four cameras before and must now report two.
    ASSERT_TRUE(skipping.makeStereoFrame(frame, 2, driverFrame, skipping.driverCalibrationBlock()));
    ASSERT_EQ(frame->cameraCount(), 2);
    // With no file read the intrinsics are NaN rather than zero, so unknown values cannot pass for
    // real ones.
    EXPECT_TRUE(std::isnan(frame->cameraAt(0)->metadata.intrinsics.fx));
    EXPECT_TRUE(step.seen.kindOne);
}

} // namespace
