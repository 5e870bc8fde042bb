/*
 * Checks calibration loading, saving and copying against values worked out apart from the library.
 * Most tests take a set of sensor values, let OpenCV turn them into YAML text, put that text in a
 * temporary directory and load it from there; the tests on saving go on to write it back and
 * compare fields or text. The fixture owns the directory and the default values, so file names can
 * repeat from test to test. Refused input is compared by its exact exception text, and the
 * geometry tests redo the projection or lens formula by hand.
 */
#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/debug.h>

#include <testsupport/FileSizeLimit.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace {

// A sensor-like calibration: barrel-distorted 640x480 colour camera, 640x480 depth camera a few
// centimetres to its side, a disparity model. No infrared entries.
struct SensorValues
{
    // Row by row this is fx, 0, cx / 0, fy, cy / 0, 0, 1, in pixels. The centre is the middle of a
    // 640x480 image: (640 - 1) / 2 = 319.5 and (480 - 1) / 2 = 239.5.
    cv::Mat rgbK = (cv::Mat_<double>(3, 3) << 525.0, 0, 319.5, 0, 525.0, 239.5, 0, 0, 1);
    // OpenCV's order: k1, k2, p1, p2, k3. UndistortionMapsFollowTheLensModel repeats the first
    // four as literals, so change both together.
    cv::Mat rgbD = (cv::Mat_<double>(1, 5) << -0.1, 0.05, 0.001, -0.0005, 0.0);
    // Focal length and centre differ from the colour camera's, so mixing up the two cameras
    // changes the results.
    cv::Mat depthK = (cv::Mat_<double>(3, 3) << 575.8, 0, 314.5, 0, 575.8, 235.5, 0, 0, 1);
    // Must stay all zero: tests expect zero_depth_distortion to be set and the depth undistortion
    // map to be the identity.
    cv::Mat depthD = cv::Mat::zeros(1, 5, CV_64F);
    cv::Mat R;
    cv::Mat T = (cv::Mat_<double>(3, 1) << -0.025, 0.0005, 0.001);
    // This and the offset differ from the loader's defaults (0.075 and 1090), which lets a test
    // tell a value that was read from one that was filled in.
    double baseline = 0.0757;
    double offset = 1087.3;

    // Turns a rotation vector in radians into a 3x3 matrix of doubles. The angle is about 0.011
    // rad (0.65 degrees): small, but not the identity, so using R where its inverse belongs shifts
    // the projected pixel measurably.
    SensorValues() { cv::Rodrigues(cv::Vec3d(0.01, -0.005, 0.002), R); }
};

// Sizes are stored as one row of two ints, width first.
cv::Mat sizeMat(int width, int height) { return (cv::Mat_<int>(1, 2) << width, height); }

// The file as OpenCV itself writes it, with only the entries listed.
std::string writeWithOpencv(const SensorValues& v, bool withOptional)
{
    // With MEMORY nothing reaches the disk; the name only selects the YAML format by its
    // extension.
    cv::FileStorage fs("calibration.yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    fs << "rgb_intrinsics" << v.rgbK << "rgb_distortion" << v.rgbD;
    fs << "depth_intrinsics" << v.depthK << "depth_distortion" << v.depthD;
    fs << "R" << v.R << "T" << v.T;
    fs << "rgb_size" << sizeMat(640, 480) << "raw_rgb_size" << sizeMat(640, 480);
    // depth_size has to come directly before raw_depth_size: the test on missing entries cuts the
    // text from the first key to the second.
    fs << "depth_size" << sizeMat(640, 480) << "raw_depth_size" << sizeMat(640, 480);
    // Without these three entries the loader falls back to its defaults, which
    // RequiredEntriesAloneGiveDefaultsAndDerivedInfrared checks.
    if (withOptional) {
        fs << "raw_depth_unit_in_meters" << (cv::Mat_<float>(1, 1) << 0.001f);
        fs << "min_max_depth_in_meters" << (cv::Mat_<float>(2, 1) << 0.3f, 4.5f);
        // Stored in single precision, so a loaded value is the float nearest to 0.0757 or 1087.3,
        // not the double held here.
        fs << "depth_base_and_offset"
           << (cv::Mat_<float>(1, 2) << static_cast<float>(v.baseline), static_cast<float>(v.offset));
    }
    // Ends the document and hands over the text, so no entry can be added after it.
    return fs.releaseAndGetString();
}

// GoogleTest builds a new fixture for each test, so files and changes to m_values do not carry
// over. The directory is removed when the fixture is destroyed.
class CalibrationTest : public ::testing::Test
{
protected:
    QString path(const char* name) const { return m_dir.filePath(name); }

    // Replaces a file of the same name, which the truncation test relies on as it writes
    // scratch.yml again and again. The length is passed explicitly, so text with zero bytes in it
    // is written whole. The file is closed on return, before the caller opens the path.
    QString writeFile(const char* name, const std::string& text) const
    {
        QFile file(path(name));
        // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in
        // a function that returns one.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
        return path(name);
    }

    // Opened without the Text flag, so line ends are not converted and comparing two results
    // compares the bytes.
    std::string readFile(const QString& file) const
    {
        QFile in(file);
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        return in.readAll().toStdString();
    }

    // Gives the exception's text, or an empty string if the load succeeds. Only ntk::exception is
    // caught; another type escapes and fails the test. The calibration belongs to the caller, who
    // can look at what a failed load left in it.
    std::string loadError(const QString& file, ntk::RGBDCalibration& calibration) const
    {
        try {
            calibration.loadFromFile(file);
        } catch (const ntk::exception& e) {
            return e.what();
        }
        return "";
    }

    QTemporaryDir m_dir;
    SensorValues m_values;
};

// Exact comparison: the largest absolute difference must be 0. Size and type come first because
// cv::norm throws when they differ. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void expectMatEqual(const cv::Mat& a, const cv::Mat& b)
{
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.type(), b.type());
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST_F(CalibrationTest, LoadsSensorFileWrittenByOpencv)
{
    ntk::RGBDCalibration calibration;
    calibration.loadFromFile(writeFile("calibration.yml", writeWithOpencv(m_values, true)));

    expectMatEqual(calibration.rgb_intrinsics, m_values.rgbK);
    expectMatEqual(calibration.rgb_distortion, m_values.rgbD);
    expectMatEqual(calibration.R, m_values.R);
    expectMatEqual(calibration.T, m_values.T);
    // A barrel lens (k1 = -0.1) needs undistortion; the depth camera does not.
    EXPECT_FALSE(calibration.zero_rgb_distortion);
    EXPECT_TRUE(calibration.zero_depth_distortion);
    EXPECT_EQ(calibration.rgb_size, cv::Size(640, 480));
    EXPECT_EQ(calibration.raw_depth_size, cv::Size(640, 480));
    EXPECT_EQ(calibration.min_depth_in_meters, 0.3f);
    EXPECT_EQ(calibration.max_depth_in_meters, 4.5f);
    // The field is a double but the file holds a float, so the expected value takes the same
    // detour through single precision.
    EXPECT_EQ(calibration.depth_baseline, static_cast<double>(static_cast<float>(0.0757)));
    EXPECT_EQ(calibration.depth_offset, static_cast<double>(static_cast<float>(1087.3)));
    ASSERT_TRUE(calibration.depth_pose && calibration.rgb_pose);
    // Identity extrinsics: the depth camera sits at the origin.
    EXPECT_EQ(cv::norm(calibration.depth_pose->cameraTransformMatDouble(), cv::Mat::eye(4, 4, CV_64F),
                       cv::NORM_INF),
              0.0);
    // Each pose takes its focal length and centre from its own camera's intrinsics.
    EXPECT_DOUBLE_EQ(calibration.depth_pose->focalX(), 575.8);
    EXPECT_DOUBLE_EQ(calibration.rgb_pose->imageCenterX(), 319.5);
}

TEST_F(CalibrationTest, DepthPixelLandsWhereTheStereoModelPutsIt)
{
    ntk::RGBDCalibration calibration;
    calibration.loadFromFile(writeFile("calibration.yml", writeWithOpencv(m_values, true)));

    // A pixel away from the image centre, so that both axes and the rotation contribute.
    const double u = 400, v = 300, depth = 1.2;
    // By hand, in OpenCV's camera frame (y down, z forward): back-project with the depth
    // intrinsics, move to the colour camera with x_rgb = R⁻¹·x_depth − T, project.
    const cv::Matx33d depthK(m_values.depthK), rgbK(m_values.rgbK), rotation(m_values.R);
    // With these numbers x = (400 - 314.5) · 1.2 / 575.8 ≈ 0.178 and y = (300 - 235.5) · 1.2 /
    // 575.8 ≈ 0.134, in metres.
    const cv::Vec3d inDepth((u - depthK(0, 2)) * depth / depthK(0, 0),
                            (v - depthK(1, 2)) * depth / depthK(1, 1), depth);
    // T is subtracted after the rotation; its x of -0.025 therefore moves the point 2.5 cm towards
    // positive x.
    const cv::Vec3d inRgb = rotation.inv() * inDepth - cv::Vec3d(m_values.T);
    // Comes to about 411.4 for u = 400. This is the plain pinhole projection: the colour lens is
    // distorted, yet projectToImage must return the undistorted pixel.
    const double expectedU = rgbK(0, 0) * inRgb[0] / inRgb[2] + rgbK(0, 2);
    const double expectedV = rgbK(1, 1) * inRgb[1] / inRgb[2] + rgbK(1, 2);

    // The world point is the link between the two poses, so this checks them as a pair: an error
    // in either one moves the final pixel.
    const cv::Point3f world = calibration.depth_pose->unprojectFromImage(
        cv::Point2f(static_cast<float>(u), static_cast<float>(v)), depth);
    const cv::Point3f inColour = calibration.rgb_pose->projectToImage(world);
    EXPECT_NEAR(inColour.x, expectedU, 1e-3);
    EXPECT_NEAR(inColour.y, expectedV, 1e-3);
    // z is the depth along the colour camera's axis, which the rotation and T change slightly from
    // 1.2.
    EXPECT_NEAR(inColour.z, inRgb[2], 1e-5);
    // The shift is real: a 2.5 cm baseline moves the pixel by many pixels at 1.2 m.
    EXPECT_GT(std::abs(inColour.x - u), 5.0);
}

TEST_F(CalibrationTest, RequiredEntriesAloneGiveDefaultsAndDerivedInfrared)
{
    ntk::RGBDCalibration calibration;
    SensorValues values;
    // Round numbers, so that the infrared values derived from them can be checked by hand.
    values.depthK = (cv::Mat_<double>(3, 3) << 570, 0, 320, 0, 570, 240, 0, 0, 1);
    calibration.loadFromFile(writeFile("calibration.yml", writeWithOpencv(values, false)));

    EXPECT_EQ(calibration.raw_depth_unit_in_meters, 0.001f);
    EXPECT_EQ(calibration.min_depth_in_meters, 0.4f);
    EXPECT_EQ(calibration.max_depth_in_meters, 5.0f);
    expectMatEqual(calibration.R_extrinsics, cv::Mat::eye(3, 3, CV_64F));
    expectMatEqual(calibration.T_extrinsics, cv::Mat::zeros(3, 1, CV_64F));
    EXPECT_EQ(calibration.depth_baseline, 0.075);
    EXPECT_EQ(calibration.depth_offset, 1090.0);
    EXPECT_EQ(calibration.depth_multiplicative_correction_factor, 1.0);
    EXPECT_EQ(calibration.depth_additive_correction_factor, 0.0);
    EXPECT_EQ(calibration.infrared_size, cv::Size(1280, 1024));
    // Scale 1280 / 640 = 2: fx 570 -> 1140, cx (320 + 3)·2 = 646, cy (240 + 19)·2 = 518.
    ASSERT_EQ(calibration.infrared_intrinsics.size(), cv::Size(3, 3));
    // The scale comes from the widths for both axes; the heights would give 1024 / 480 ≈ 2.13 and
    // another fy.
    EXPECT_DOUBLE_EQ(calibration.infrared_intrinsics.at<double>(0, 0), 1140.0);
    EXPECT_DOUBLE_EQ(calibration.infrared_intrinsics.at<double>(1, 1), 1140.0);
    EXPECT_DOUBLE_EQ(calibration.infrared_intrinsics.at<double>(0, 2), 646.0);
    EXPECT_DOUBLE_EQ(calibration.infrared_intrinsics.at<double>(1, 2), 518.0);
    // The derived infrared camera takes over the depth camera's distortion as it is.
    expectMatEqual(calibration.infrared_distortion, values.depthD);
}

TEST_F(CalibrationTest, ZeroDistortionNeedsEveryCoefficientNearZero)
{
    struct Case
    {
        const char* name;
        cv::Mat coefficients;
        bool zero;
    };
    // The cases bracket the limit: 9e-6 still counts as zero and 2e-5 does not. Negative entries
    // show that the magnitude counts, since a plain "less than" would take -0.1 for zero. The last
    // case is an entry that is present but empty, which must load and count as no distortion.
    const Case cases[] = {
        {"all zero", cv::Mat::zeros(1, 5, CV_64F), true},
        {"below threshold either sign", (cv::Mat_<double>(1, 5) << 9e-6, -9e-6, 0, 1e-7, 0), true},
        {"barrel lens", (cv::Mat_<double>(1, 5) << -0.1, 0, 0, 0, 0), false},
        {"pincushion lens", (cv::Mat_<double>(1, 5) << 0.05, 0, 0, 0, 0), false},
        {"only a later coefficient", (cv::Mat_<double>(1, 5) << 0, 0.02, 0, 0, 0), false},
        {"only tangential", (cv::Mat_<double>(1, 4) << 0, 0, 0, -2e-5), false},
        {"no coefficients", cv::Mat(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SensorValues values;
        values.rgbD = c.coefficients;
        ntk::RGBDCalibration calibration;
        calibration.loadFromFile(writeFile("calibration.yml", writeWithOpencv(values, false)));
        EXPECT_EQ(calibration.zero_rgb_distortion, c.zero);
    }
}

TEST_F(CalibrationTest, SaveThenLoadIsExactAndInfraredKeysAreOptional)
{
    ntk::RGBDCalibration loaded;
    loaded.loadFromFile(writeFile("calibration.yml", writeWithOpencv(m_values, true)));
    // More digits than a float can hold, so the rounding on saving shows up in the checks below.
    loaded.depth_multiplicative_correction_factor = 1.0123456789;
    loaded.depth_additive_correction_factor = -0.0123456789;
    // The transpose differs from R, so a mix-up of the two rotations in the file would be noticed.
    loaded.R_extrinsics = m_values.R.t();
    loaded.T_extrinsics = (cv::Mat_<double>(3, 1) << 0.1, 0.2, 0.3);

    // With infrared intrinsics (derived on load) the keys are written and read back as they are.
    const QString saved = path("saved.yml");
    loaded.saveToFile(saved);
    const std::string text = readFile(saved);
    EXPECT_NE(text.find("infrared_intrinsics"), std::string::npos);
    ntk::RGBDCalibration again;
    again.loadFromFile(saved);

    // Pairs of pointers let one loop cover the matrices without copying them. They are stored as
    // doubles and must come back bit for bit, unlike the scalar corrections further down.
    for (const auto& pair : {std::make_pair(&loaded.rgb_intrinsics, &again.rgb_intrinsics),
                             std::make_pair(&loaded.rgb_distortion, &again.rgb_distortion),
                             std::make_pair(&loaded.depth_intrinsics, &again.depth_intrinsics),
                             std::make_pair(&loaded.depth_distortion, &again.depth_distortion),
                             std::make_pair(&loaded.infrared_intrinsics, &again.infrared_intrinsics),
                             std::make_pair(&loaded.infrared_distortion, &again.infrared_distortion),
                             std::make_pair(&loaded.R, &again.R), std::make_pair(&loaded.T, &again.T),
                             std::make_pair(&loaded.R_extrinsics, &again.R_extrinsics),
                             std::make_pair(&loaded.T_extrinsics, &again.T_extrinsics)})
        expectMatEqual(*pair.first, *pair.second);
    EXPECT_EQ(again.zero_rgb_distortion, loaded.zero_rgb_distortion);
    EXPECT_EQ(again.rgb_size, loaded.rgb_size);
    EXPECT_EQ(again.raw_rgb_size, loaded.raw_rgb_size);
    EXPECT_EQ(again.depth_size, loaded.depth_size);
    EXPECT_EQ(again.raw_depth_size, loaded.raw_depth_size);
    EXPECT_EQ(again.infrared_size, loaded.infrared_size);
    EXPECT_EQ(again.raw_depth_unit_in_meters, loaded.raw_depth_unit_in_meters);
    EXPECT_EQ(again.min_depth_in_meters, loaded.min_depth_in_meters);
    EXPECT_EQ(again.max_depth_in_meters, loaded.max_depth_in_meters);
    // Stored as floats: exact after rounding to single precision.
    EXPECT_EQ(again.depth_baseline, static_cast<double>(static_cast<float>(loaded.depth_baseline)));
    EXPECT_EQ(again.depth_offset, static_cast<double>(static_cast<float>(loaded.depth_offset)));
    EXPECT_EQ(again.depth_multiplicative_correction_factor, static_cast<double>(1.0123456789f));
    EXPECT_EQ(again.depth_additive_correction_factor, static_cast<double>(-0.0123456789f));
    // Extrinsics reach the depth pose.
    const cv::Vec3f t = again.depth_pose->cameraTranslation();
    // loaded got its extrinsics after its poses were built, so the pose checked is the one again
    // built during its own load.
    EXPECT_NEAR(t[0], 0.1f, 1e-7f);

    // A second round trip reproduces the same text.
    const QString savedAgain = path("saved-again.yml");
    // The values that get rounded to float were rounded by the first save, so a second save has
    // nothing left to change.
    again.saveToFile(savedAgain);
    EXPECT_EQ(readFile(savedAgain), text);

    // Without infrared intrinsics only the infrared size is written.
    ntk::RGBDCalibration noInfrared;
    // Works on a copy, so releasing the infrared matrices leaves loaded as it was.
    loaded.copyTo(noInfrared);
    noInfrared.infrared_intrinsics.release();
    noInfrared.infrared_distortion.release();
    noInfrared.saveToFile(path("no-infrared.yml"));
    const std::string noInfraredText = readFile(path("no-infrared.yml"));
    EXPECT_NE(noInfraredText.find("infrared_size"), std::string::npos);
    EXPECT_EQ(noInfraredText.find("infrared_intrinsics"), std::string::npos);
    EXPECT_EQ(noInfraredText.find("infrared_distortion"), std::string::npos);
}

// A disk that fills while a calibration is written: the writer fails naming the file and errno's
// reason, and the earlier file stays as it was with nothing beside it. A device is written in place
// and its failure said too.
TEST_F(CalibrationTest, AWriteThatFailsKeepsTheEarlierFileAndSaysWhy)
{
    // The level is shared by the whole program, so it is kept here and put back at the end of the
    // test.
    const int savedLevel = ntk::logLevel;
    ntk::logLevel = -1;
    ntk::RGBDCalibration calibration;
    calibration.loadFromFile(writeFile("sensor.yml", writeWithOpencv(m_values, true)));
    const QString saved = path("calibration.yml");
    QString error;
    ASSERT_TRUE(calibration.saveToFile(saved, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    const std::string before = readFile(saved);
    // Makes the new text differ from the saved one; otherwise the comparison with the earlier file
    // could not tell whether it had been overwritten.
    calibration.depth_baseline = 0.25;
    {
        // 64 is far below the length of a saved calibration, so the write has to fail. The block
        // ends the limit before the checks and the later write to the device.
        testsupport::FileSizeLimit full(64);
        EXPECT_FALSE(calibration.saveToFile(saved, &error));
    }
    EXPECT_EQ(error, QString("Could not write calibration file %1: %2")
                         .arg(saved, QString::fromLocal8Bit(std::strerror(EFBIG))));
    EXPECT_EQ(readFile(saved), before);
    // Hidden files are listed too, so a leftover temporary file would show. entryList sorts by
    // name, which fixes the expected order.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"calibration.yml", "sensor.yml"}));
    // Not every system has this device; where it exists, writes to it fail with ENOSPC.
    if (QFileInfo::exists("/dev/full")) {
        EXPECT_FALSE(calibration.saveToFile("/dev/full", &error));
        EXPECT_EQ(error, QString("Could not write calibration file /dev/full: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(ENOSPC))));
    }
    ntk::logLevel = savedLevel;
}

TEST_F(CalibrationTest, MissingFileAndMissingEntriesReportTheirTexts)
{
    ntk::RGBDCalibration calibration;
    EXPECT_EQ(loadError(path("absent.yml"), calibration), ": Could not find calibration file.");
    // A directory is reported like a missing file.
    EXPECT_EQ(loadError(m_dir.path(), calibration), ": Could not find calibration file.");
    // Both loads failed before touching a field. This also matters below, where the same object is
    // used again: the intrinsics found there can only come from the partial file.
    EXPECT_TRUE(calibration.rgb_intrinsics.empty());

    // Drop depth_size: entries read before it are kept, poses are not built.
    std::string text = writeWithOpencv(m_values, true);
    // "depth_size:" is also the tail of "raw_depth_size:", so this finds the right key only
    // because the bare one is written first.
    const size_t start = text.find("depth_size:");
    const size_t end = text.find("raw_depth_size:");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos);
    text.erase(start, end - start);
    EXPECT_EQ(loadError(writeFile("partial.yml", text), calibration),
              ": Could not read field depth_size from yml file.");
    expectMatEqual(calibration.rgb_intrinsics, m_values.rgbK);
    EXPECT_EQ(calibration.rgb_size, cv::Size(640, 480));
    // Poses are built only after the required entries have been read, so a load that stops early
    // leaves the pointer null.
    EXPECT_FALSE(calibration.depth_pose);

    // Wrong shapes of required entries are refused rather than read out of bounds.
    cv::FileStorage fs("c.yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    // A 2x2 matrix where 3x3 is needed. The file holds nothing else, so the message also shows
    // that the shape is checked before the next entry is looked for.
    fs << "rgb_intrinsics" << cv::Mat::eye(2, 2, CV_64F);
    EXPECT_EQ(loadError(writeFile("shape.yml", fs.releaseAndGetString()), calibration),
              ": Could not read field rgb_intrinsics from yml file.");

    // An entry that is not a matrix.
    EXPECT_EQ(loadError(writeFile("scalar.yml", "%YAML:1.0\n---\nrgb_intrinsics: 3\n"), calibration),
              ": Bad CvMat obj.");
}

TEST_F(CalibrationTest, TruncatedAndCorruptedFilesNeverCrash)
{
    ntk::RGBDCalibration reference;
    reference.loadFromFile(writeFile("calibration.yml", writeWithOpencv(m_values, true)));
    reference.saveToFile(path("full.yml"));
    const std::string text = readFile(path("full.yml"));
    const QString scratch = path("scratch.yml");

    // Turns each outcome into a string. The calibration is new on each call, so nothing from an
    // earlier text can hide a missing entry. An exception of another type escapes and fails the
    // test.
    auto tryLoad = [&](const std::string& content) -> std::string {
        writeFile("scratch.yml", content);
        ntk::RGBDCalibration calibration;
        try {
            calibration.loadFromFile(scratch);
            return "loaded";
        } catch (const ntk::exception& e) {
            return e.what();
        } catch (const cv::Exception&) {
            return "parse error";
        }
    };

    int loadedCount = 0;
    // Starts with an empty file and cuts every 7 characters, so the cuts fall inside keys, numbers
    // and headers alike without loading once per character.
    for (size_t length = 0; length < text.size(); length += 7) {
        const std::string outcome = tryLoad(text.substr(0, length));
        // Texts that are not a calibration file our writers could produce are refused naming
        // the file.
        const bool known = outcome == "loaded" || outcome.rfind(": " + scratch.toStdString() + ": ", 0) == 0 ||
                           outcome == ": Bad CvMat obj." ||
                           (outcome.rfind(": Could not read field ", 0) == 0 &&
                            outcome.find(" from yml file.") != std::string::npos);
        // "parse error" is not among the accepted outcomes: a truncated file must not let a
        // cv::Exception through, while the random changes below may.
        EXPECT_TRUE(known) << "length " << length << ": " << outcome;
        loadedCount += outcome == "loaded";
    }
    // Once every required entry is in, truncated optional entries are dropped, not fatal.
    EXPECT_GT(loadedCount, 0);

    // A fixed seed gives the same 300 texts on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int i = 0; i < 300; ++i) {
        // Each round starts from the intact text and overwrites at most four bytes, fewer if a
        // position is drawn twice.
        std::string mutated = text;
        for (int k = 0; k < 4; ++k)
            mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
        tryLoad(mutated); // must only return or throw
    }
}

TEST_F(CalibrationTest, CopyToIsDeepAndKeepsAbsentPoses)
{
    ntk::RGBDCalibration empty;
    ntk::RGBDCalibration target;
    target.loadFromFile(writeFile("calibration.yml", writeWithOpencv(m_values, true)));
    // Copying a calibration that was never loaded must clear what the target held, its poses
    // included, rather than skip what is absent.
    empty.copyTo(target);
    EXPECT_FALSE(target.depth_pose);
    EXPECT_FALSE(target.rgb_pose);
    EXPECT_TRUE(target.rgb_intrinsics.empty());

    ntk::RGBDCalibration source;
    source.loadFromFile(writeFile("calibration.yml", writeWithOpencv(m_values, true)));
    // The target's poses are null at this point, so the copy has to create them.
    source.copyTo(target);
    ASSERT_TRUE(target.depth_pose && target.rgb_pose);
    EXPECT_NE(target.rgb_pose.get(), source.rgb_pose.get());
    // Assigning a cv::Mat shares its data, so without a real copy this write would show in source
    // as well.
    target.rgb_intrinsics.at<double>(0, 0) = 1.0;
    EXPECT_EQ(source.rgb_intrinsics.at<double>(0, 0), 525.0);
    EXPECT_EQ(target.depth_baseline, source.depth_baseline);
}

TEST_F(CalibrationTest, UndistortionMapsFollowTheLensModel)
{
    ntk::RGBDCalibration calibration;
    // Nothing is loaded yet, so there are no intrinsics or sizes to build maps from.
    EXPECT_THROW(calibration.initUndistortMaps(), ntk::exception);
    calibration.loadFromFile(writeFile("calibration.yml", writeWithOpencv(m_values, true)));
    calibration.initUndistortMaps();
    // OpenCV's fixed-point form: the first map holds whole pixel positions, the second an index
    // that encodes the fractions.
    ASSERT_EQ(calibration.rgb_undistort_map1.type(), CV_16SC2);
    ASSERT_EQ(calibration.rgb_undistort_map1.size(), cv::Size(640, 480));
    ASSERT_EQ(calibration.depth_undistort_map1.size(), cv::Size(640, 480));

    // Undistorted pixel (600, 50) is read from its distorted position (k1, k2, p1, p2 by hand).
    const cv::Matx33d K(m_values.rgbK);
    const double k1 = -0.1, k2 = 0.05, p1 = 0.001, p2 = -0.0005;
    const int u = 600, v = 50;
    // x = (600 - 319.5) / 525 ≈ 0.534 and y = (50 - 239.5) / 525 ≈ -0.361, so r2 ≈ 0.416 and the
    // radial factor is about 0.967. The source position comes out near (590.3, 56.7), closer to
    // the centre as a barrel lens requires.
    const double x = (u - K(0, 2)) / K(0, 0), y = (v - K(1, 2)) / K(1, 1);
    const double r2 = x * x + y * y;
    const double radial = 1 + k1 * r2 + k2 * r2 * r2;
    const double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
    const double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
    // at() takes the row first, hence (v, u).
    const cv::Vec2s whole = calibration.rgb_undistort_map1.at<cv::Vec2s>(v, u);
    const unsigned short fraction = calibration.rgb_undistort_map2.at<unsigned short>(v, u);
    // A double, so that the divisions below keep their fractions.
    const double tableSize = cv::INTER_TAB_SIZE;
    // The index is row · 32 + column, in steps of 1/32 pixel. For example 714 = 22 · 32 + 10 means
    // 10/32 in x and 22/32 in y.
    const double sourceX = whole[0] + (fraction % cv::INTER_TAB_SIZE) / tableSize;
    const double sourceY = whole[1] + (fraction / cv::INTER_TAB_SIZE) / tableSize;
    // One table step of tolerance, since the map rounds positions to that grid.
    EXPECT_NEAR(sourceX, K(0, 0) * xd + K(0, 2), 1.0 / tableSize);
    EXPECT_NEAR(sourceY, K(1, 1) * yd + K(1, 2), 1.0 / tableSize);

    // No distortion: the depth map is the identity.
    const cv::Vec2s same = calibration.depth_undistort_map1.at<cv::Vec2s>(v, u);
    EXPECT_EQ(same, cv::Vec2s(u, v));
}

TEST_F(CalibrationTest, NonVectorExtrinsicTranslationFailsPoseUpdate)
{
    ntk::RGBDCalibration calibration;
    calibration.loadFromFile(writeFile("calibration.yml", writeWithOpencv(m_values, true)));
    // Two elements where a translation needs three. Setting the field does not rebuild the poses,
    // so updatePoses is called directly, and OpenCV's own exception comes through instead of an
    // ntk::exception.
    calibration.T_extrinsics = cv::Mat::zeros(2, 1, CV_64F);
    EXPECT_THROW(calibration.updatePoses(), cv::Exception);
}

} // namespace
