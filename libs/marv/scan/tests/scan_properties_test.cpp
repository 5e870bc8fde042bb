/*
 * Exercises the settings a Scan keeps beside its frames, both in memory and in the ini file behind
 * them. Most tests set a value through the Scan and read it back, and where the stored form
 * matters they call syncProperties or saveAll before reading the file or opening the scan again.
 * The intrinsics test goes the other way and writes the ini file before a Scan is opened on it.
 * Tests with several inputs run through a table of cases.
 */
#include "scan_test_frames.h"

#include <marv/scan/scan.h>

#include <testsupport/SyntheticSensor.h>
#include <testsupport/TempDir.h>

#include <ntk/camera/rgbd_calibration.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <QSettings>

#include <cmath>

namespace {

using marv::Scan;
using testsupport::TempDir;

// Expected values come in the order x, y, z, width, height, depth, rx, ry, rz. The size check must
// stay fatal, because the loop indexes both vectors by the length of the first.
void expectBox(const marv::BoundingBox& b, const std::vector<float>& expected)
{
    const std::vector<float> actual = {b.box.x, b.box.y, b.box.z, b.box.width, b.box.height, b.box.depth, b.rx, b.ry, b.rz};
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6) << "value " << i;
}

// Googletest builds a new fixture for each test, so no properties carry over between tests. The
// directory must be declared before the path, whose initializer uses it.
class ScanPropertiesTest : public ::testing::Test
{
protected:
    TempDir dir{"properties"};
    QString path = dir.file("s.mrvs");
};

TEST_F(ScanPropertiesTest, BoxDefaultsAndStorage)
{
    QDir().mkpath(path); // a directory the scan did not create stays when the scan goes
    {
        Scan scan(QDir(path), Scan::CreateNew);
        expectBox(scan.boundingBox(), {0, 0, 0, -1, -1, -1, 0, 0, 0});
        // The stored box starts with sizes of -1, meaning unset, while readBoundingBox fills in a
        // unit cube for whatever the properties lack.
        expectBox(scan.readBoundingBox(), {-0.5f, -0.5f, -1.4f, 1, 1, 1, 0, 0, 0});
        marv::BoundingBox box;
        box.box = ntk::Box3f(-1.25f, 0.5f, -2, 2.5f, 1.75f, 3);
        box.rx = 0.1f;
        box.ry = -0.2f;
        box.rz = 3.0f;
        scan.setBoundingBox(box);
        expectBox(scan.boundingBox(), {-1.25f, 0.5f, -2, 2.5f, 1.75f, 3, 0.1f, -0.2f, 3.0f});
        ASSERT_TRUE(scan.saveAll());
    }
    // The first Scan is already destroyed here, so these values can come only from the disk.
    Scan reopened(QDir(path), Scan::OpenExisting);
    expectBox(reopened.boundingBox(), {-1.25f, 0.5f, -2, 2.5f, 1.75f, 3, 0.1f, -0.2f, 3.0f});
}

TEST_F(ScanPropertiesTest, ImportedConfigurationConvertsTheBoxRotationToRadians)
{
    const QString config = dir.file("scan-config.ini");
    // Angles are given in degrees and end up in radians: rx=90 becomes 1.5707963. Keys change
    // names as well, size-x to bounding-box-width and offset-y to bounding-box-y.
    ASSERT_TRUE(scantest::writeFile(config, "[BoundingBox]\nrx=90\nrz=-45\nsize-x=2\noffset-y=-0.25\n"
                                            "center-y-as-height-percent=40\n[DepthSensor]\nfocal-x=575.5\n"));
    Scan scan(QDir(path), Scan::CreateNew);
    scan.importSettings(config);
    scan.importSettings(dir.file("missing.ini")); // imports nothing
    ASSERT_TRUE(scan.syncProperties());
    const QSettings stored(scan.propertiesFilePath(), QSettings::IniFormat);
    EXPECT_NEAR(stored.value("bounding-box-rx").toDouble(), 1.5707963, 1e-7);
    EXPECT_NEAR(stored.value("bounding-box-rz").toDouble(), -0.7853981, 1e-7);
    // Keys absent from the configuration stay absent from the properties, which leaves the
    // defaults of readBoundingBox in force.
    EXPECT_FALSE(stored.contains("bounding-box-ry"));
    EXPECT_EQ(stored.value("bounding-box-width").toString(), "2");
    EXPECT_EQ(stored.value("bounding-box-y").toString(), "-0.25");
    EXPECT_FALSE(stored.contains("bounding-box-height"));
    EXPECT_EQ(stored.value("DepthSensor/focal-x").toString(), "575.5");
    EXPECT_FLOAT_EQ(scan.boundingBoxYCenterAsHeightPercent(), 40.0f);
    // The box itself changes only when the scanner reads it.
    expectBox(scan.boundingBox(), {0, 0, 0, -1, -1, -1, 0, 0, 0});
    // Imported values and defaults mix per field: y, width, rx and rz come from the configuration,
    // the rest from the default box.
    expectBox(scan.readBoundingBox(), {-0.5f, -0.25f, -1.4f, 2, 1, 1, 1.5707963f, 0, -0.7853981f});
}

TEST_F(ScanPropertiesTest, ProcessedMeshTransformRotatesAboutTheBoxCentreThenLifts)
{
    // The transform lists rx, ry, rz in degrees, then ty as a percentage of the box height. For
    // {0, 90, 0, 50}, the point (2, 2, 1) lies at (1, 0, 0) from the centre, turns to (0, 0, -1),
    // returns to (1, 2, 0) and rises by 50% of 4 to (1, 4, 0).
    struct Case
    {
        marv::ProcessedMeshTransform t;
        cv::Point3f point;
        cv::Point3f expected;
    };
    // Box from (0, 0, 0) to (2, 4, 2): centre (1, 2, 1), height 4.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, {1.5f, 2, 1}, {1.5f, 2, 1}},
        {{0, 90, 0, 0}, {2, 2, 1}, {1, 2, 0}},    // a quarter turn about y: +x goes to -z
        {{0, 90, 0, 50}, {2, 2, 1}, {1, 4, 0}},   // and half the box height up
        {{0, 0, 0, 25}, {1, 2, 1}, {1, 3, 1}},
        {{-90, 0, 0, 0}, {1, 3, 1}, {1, 2, 0}},   // negative angles turn too
        {{0, 0, 180, 0}, {2, 2, 1}, {0, 2, 1}},
    };
    Scan scan(QDir(path), Scan::CreateNew);
    marv::BoundingBox box;
    box.box = ntk::Box3f(0, 0, 0, 2, 4, 2);
    scan.setBoundingBox(box);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rx " << c.t.rx << " ry " << c.t.ry << " rz " << c.t.rz << " ty " << c.t.ty);
        // One scan serves all cases, so each write must replace the previous transform completely.
        scan.writeProcessedMeshTransform(c.t);
        const marv::ProcessedMeshTransform back = scan.processedMeshTransformParameters();
        EXPECT_EQ(back.rx, c.t.rx);
        EXPECT_EQ(back.ty, c.t.ty);
        const cv::Point3f moved = scan.processedMeshTransform().transformToCamera(c.point);
        EXPECT_NEAR(moved.x, c.expected.x, 1e-5);
        EXPECT_NEAR(moved.y, c.expected.y, 1e-5);
        EXPECT_NEAR(moved.z, c.expected.z, 1e-5);
    }
}

TEST_F(ScanPropertiesTest, ScannerIdIsStoredByName)
{
    // An id without a name, such as 7, is stored as "unknown" and reads back as -1, the same as a
    // scan whose id was never set.
    struct Case
    {
        int id;
        const char* stored;
        int readBack;
    };
    const Case cases[] = {{0, "body", 0},       {1, "room", 1},  {2, "half-room", 2}, {3, "open-space", 3},
                          {4, "small-object", 4}, {7, "unknown", -1}, {-1, "unknown", -1}};
    Scan scan(QDir(path), Scan::CreateNew);
    EXPECT_EQ(scan.scannerId(), -1);
    for (const Case& c : cases) {
        scan.setScannerId(c.id);
        EXPECT_EQ(scan.scannerId(), c.readBack) << c.id;
        // A separate QSettings object reads the file, so the change has to be written out first.
        ASSERT_TRUE(scan.syncProperties());
        EXPECT_EQ(QSettings(scan.propertiesFilePath(), QSettings::IniFormat).value("scanner-id").toString(), c.stored);
    }
}

TEST_F(ScanPropertiesTest, PositiveIntrinsicsOverridesChangeTheSharedCalibration)
{
    struct Case
    {
        const char* ini;
        bool changes;
        double depthFx, depthCy, colorCx;
    };
    // Zero, negative and non-numeric values leave the calibration as it was and yield false. A
    // valid key changes its own parameter and no other.
    const Case cases[] = {
        {"", false, 525, 239.5, 319.5},
        {"[DepthSensor]\nfocal-x=0\n", false, 525, 239.5, 319.5},
        {"[DepthSensor]\nfocal-x=abc\ncenter-y=-3\n", false, 525, 239.5, 319.5},
        {"[DepthSensor]\nfocal-x=600\ncenter-y=250\n", true, 600, 250, 319.5},
        {"[ColorSensor]\ncenter-x=330.5\n", true, 525, 239.5, 330.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        TempDir local("properties");
        ASSERT_TRUE(scantest::writeFile(local.file("s.mrvs/properties.ini"), c.ini));
        Scan scan(QDir(local.file("s.mrvs")), Scan::OpenExisting);
        // The overrides modify the calibration in place, so each case needs a new one to start
        // from the default values.
        const ntk::Ptr<ntk::RGBDCalibration> calibration = testsupport::SyntheticSensor().makeCalibration();
        EXPECT_EQ(scan.applyIntrinsicsOverrides(calibration), c.changes);
        // In an intrinsics matrix (0, 0) is the focal length in x, (0, 2) the centre in x and (1,
        // 2) the centre in y.
        EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(0, 0), c.depthFx);
        EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(1, 2), c.depthCy);
        EXPECT_DOUBLE_EQ(calibration->rgb_intrinsics.at<double>(0, 2), c.colorCx);
        EXPECT_DOUBLE_EQ(calibration->depth_pose->focalX(), c.depthFx); // poses rebuilt
    }
    Scan scan(QDir(path), Scan::CreateNew);
    // A null calibration is accepted and reported as unchanged.
    EXPECT_FALSE(scan.applyIntrinsicsOverrides(ntk::Ptr<ntk::RGBDCalibration>()));
}

TEST_F(ScanPropertiesTest, BoxHeightPercentIsStoredAsText)
{
    Scan scan(QDir(path), Scan::CreateNew);
    // -1 stands for a percentage that was never set.
    EXPECT_FLOAT_EQ(scan.boundingBoxYCenterAsHeightPercent(), -1.0f);
    scan.setBoundingBoxYCenterAsHeightPercent(37.5f);
    EXPECT_FLOAT_EQ(scan.boundingBoxYCenterAsHeightPercent(), 37.5f);
    ASSERT_TRUE(scan.syncProperties());
    EXPECT_TRUE(scantest::readFile(scan.propertiesFilePath()).contains("center-y-as-height-percent=37.5"));
}

} // namespace
