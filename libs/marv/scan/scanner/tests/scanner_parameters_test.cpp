/*
 * Checks the scanner settings object from the C++ side, through Qt's property system and from QML.
 * The scene names are mapped to ids and back, including values that have no counterpart, and a
 * copy is compared field by field with its source. The last test registers the QML types and
 * builds the object from a line of QML, so both its enum names and its property names have to
 * resolve there.
 */
#include <marv/reconstruct/gpu_fusion_check.h>
#include <marv/scan/scanner/scanner_parameters.h>

#include <testsupport/HubRecorder.h>

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QVariant>

#include <memory>

#include <string>

namespace {

struct NameCase
{
    int id;
    const char* name;
};

TEST(ScannerParameters, NamesTheFiveScenesBothWays)
{
    const NameCase names[] = {{0, "body"}, {1, "room"}, {2, "half-room"}, {3, "open-space"}, {4, "small-object"}};
    for (const NameCase& c : names) {
        EXPECT_EQ(marv::scannerIdName(c.id), QString(c.name));
        EXPECT_EQ(marv::scannerIdFromName(c.name), c.id);
    }
    // The ids -1 and 5 lie just outside the valid range 0 to 4 on either side.
    for (int id : {-1, 5, 6, 100})
        EXPECT_EQ(marv::scannerIdName(id), QString("unknown")) << id;
    // Names must match exactly, including case and trailing blanks. "unknown" is the answer for a
    // bad id but no scene itself, so it maps to -1.
    for (const char* name : {"Body", "unknown", "", "room "})
        EXPECT_EQ(marv::scannerIdFromName(name), -1) << name;
}

// A field added to the class needs a value here and a check below, or a copy that forgets it goes
// unnoticed.
TEST(ScannerParameters, CopiesAllFourteenValues)
{
    marv::ScannerParameters source;
    source.scanPath = "a.mrvs";
    source.scanConfigFile = "conf.ini";
    source.scannerId = marv::ScannerParameters::HalfRoomScannerId;
    source.boundingBoxSizeX = 1;
    source.boundingBoxSizeY = 2;
    source.boundingBoxSizeZ = 3;
    source.boundingBoxYCenterAsHeightPercent = 0.25f;
    source.minDepth = 0.3f;
    source.maxDepth = 2.0f;
    source.feedbackMode = marv::ScannerParameters::NoFeedback;
    source.feedbackQuality = marv::ScannerParameters::VeryHighQuality;
    source.recordingMode = marv::ScannerParameters::RecordSmartKeyFrames;
    source.enableSurfelsLiveModeler = true;
    source.enableDetectTrackLoss = false;
    // The object name belongs to the QObject and not to the settings, so the copy's name must stay
    // empty.
    source.setObjectName("not copied");

    marv::ScannerParameters copy;
    copy.copyValuesFrom(source);
    EXPECT_EQ(copy.scanPath, "a.mrvs");
    EXPECT_EQ(copy.scanConfigFile, "conf.ini");
    EXPECT_EQ(copy.scannerId, marv::ScannerParameters::HalfRoomScannerId);
    EXPECT_EQ(copy.boundingBoxSizeX, 1);
    EXPECT_EQ(copy.boundingBoxSizeY, 2);
    EXPECT_EQ(copy.boundingBoxSizeZ, 3);
    EXPECT_EQ(copy.boundingBoxYCenterAsHeightPercent, 0.25f);
    EXPECT_EQ(copy.minDepth, 0.3f);
    EXPECT_EQ(copy.maxDepth, 2.0f);
    EXPECT_EQ(copy.feedbackMode, marv::ScannerParameters::NoFeedback);
    EXPECT_EQ(copy.feedbackQuality, marv::ScannerParameters::VeryHighQuality);
    EXPECT_EQ(copy.recordingMode, marv::ScannerParameters::RecordSmartKeyFrames);
    EXPECT_TRUE(copy.enableSurfelsLiveModeler);
    EXPECT_FALSE(copy.enableDetectTrackLoss);
    EXPECT_TRUE(copy.objectName().isEmpty());
}

TEST(ScannerParameters, ExposesItsValuesAsQtProperties)
{
    marv::ScannerParameters parameters;
    EXPECT_EQ(parameters.property("scanPath").toString(), "new_scan.mrvs");
    EXPECT_EQ(parameters.property("boundingBoxSizeX").toFloat(), -1.0f);
    EXPECT_EQ(parameters.property("recordingMode").toInt(), int(marv::ScannerParameters::RecordFramesWithPose));
    // For an undeclared name setProperty() would add a dynamic property and return false, so true
    // proves that the property is declared. The double 1.5 converts to float exactly, which allows
    // the plain comparison.
    EXPECT_TRUE(parameters.setProperty("maxDepth", 1.5));
    EXPECT_EQ(parameters.maxDepth, 1.5f);
}

TEST(ScannerParameters, FeedsBackOnTheCpuWithoutGpuFusion)
{
    if (marv::checkGpuFusionSupport(marv::KinectFusion::Params()))
        GTEST_SKIP() << "this machine has GPU fusion";
    EXPECT_EQ(marv::ScannerParameters().feedbackMode, marv::ScannerParameters::CPUFeedback);
}

} // namespace

namespace {

TEST(ScannerParameters, IsCreatableFromQmlWithItsScannerIds)
{
    testsupport::qtApplication();
    // The types have to be registered before create() needs them, or the import in the QML text
    // fails.
    marv::registerScannerParametersQmlTypes();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import marv 0.1\n"
                      "ScannerParameters { maxDepth: 2.5; scannerId: ScannerId.HalfRoomScannerId;"
                      " recordingMode: ScannerParameters.RecordSmartKeyFrames }",
                      QUrl());
    // The caller owns the created object. Declared after the engine, it is destroyed first.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    const auto* parameters = qobject_cast<marv::ScannerParameters*>(object.get());
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->maxDepth, 2.5f);
    EXPECT_EQ(parameters->scannerId, marv::ScannerParameters::HalfRoomScannerId);
    EXPECT_EQ(parameters->recordingMode, marv::ScannerParameters::RecordSmartKeyFrames);
}

} // namespace
