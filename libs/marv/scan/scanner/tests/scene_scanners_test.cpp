/*
 * Checks how the body, small object and room scanners turn their presets and the caller's
 * parameters into the depth range, bounding box and reconstruction settings of a new scan. Each
 * test sets the parameters first, calls newScan on a temporary folder and then reads the results
 * back from the scanner, its scan or its reconstructor. A table drives the depth and box checks;
 * the plain tests look at the half-room settings and at the vertical place of the box.
 */
#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/scan/scan.h>
#include <marv/scan/scanner/scene_scanners.h>

#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QSettings>
#include <QVector3D>

#include <memory>
#include <ostream>
#include <string>

using marv::ScannerParameters;

namespace {

enum class Scene { Body, SmallObject, Room, HalfRoom };

// One row of the table: what the caller asks for, then what the new scan must hold. A -1 in the
// request leaves the value to the preset.
struct PresetCase
{
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    Scene scene;
    float sizes[3];
    float minDepth;
    float maxDepth;
    float expectedMin;
    float expectedMax;
    // The lowest corner of the box, not its centre: a width of 4 centred on the axis gives x = -2.
    float origin[3];
    float size[3];

    // GoogleTest finds this by argument type and prints the row's name in messages instead of the
    // raw bytes of the struct.
    friend void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }
};

// The half room is no class of its own: it is a RoomScanner whose "room-mode" is set before the
// scan is made.
std::unique_ptr<marv::GenericSLAMScanner> makeScanner(Scene scene)
{
    switch (scene) {
    case Scene::Body:
        return std::make_unique<marv::BodyScanner>();
    case Scene::SmallObject:
        return std::make_unique<marv::SmallObjectScanner>();
    case Scene::HalfRoom: {
        auto room = std::make_unique<marv::RoomScanner>();
        room->setParameter("room-mode", "half-room");
        return room;
    }
    case Scene::Room:
    default:
        return std::make_unique<marv::RoomScanner>();
    }
}

// The table's cases run under the prefix "Table/", so the plain tests below can use the same suite
// name without sharing this fixture.
class ScenePresets : public ::testing::TestWithParam<PresetCase>
{
};

TEST_P(ScenePresets, SetDepthRangeAndBoxOfANewScan)
{
    const PresetCase& c = GetParam();
    // Declared before the scanner, so that the folder is removed only after the scanner is gone.
    testsupport::TempDir dir("presets");
    auto scanner = makeScanner(c.scene);
    ScannerParameters parameters;
    parameters.feedbackMode = ScannerParameters::CPUFeedback;
    parameters.boundingBoxSizeX = c.sizes[0];
    parameters.boundingBoxSizeY = c.sizes[1];
    parameters.boundingBoxSizeZ = c.sizes[2];
    parameters.minDepth = c.minDepth;
    parameters.maxDepth = c.maxDepth;
    scanner->setParameters(parameters);
    scanner->newScan(QDir(dir.file("preset.mrvs")));

    EXPECT_FLOAT_EQ(scanner->parameters().minDepth, c.expectedMin);
    EXPECT_FLOAT_EQ(scanner->parameters().maxDepth, c.expectedMax);
    // The range must be readable by parameter name too, not only from the parameter struct.
    EXPECT_FLOAT_EQ(scanner->getParameter("max_depth").toFloat(), c.expectedMax);
    EXPECT_FLOAT_EQ(scanner->getParameter("min_depth").toFloat(), c.expectedMin);
    const ntk::Box3f box = scanner->scan()->boundingBox().box;
    const float got[6] = {box.x, box.y, box.z, box.width, box.height, box.depth};
    const float want[6] = {c.origin[0], c.origin[1], c.origin[2], c.size[0], c.size[1], c.size[2]};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(got[i], want[i], 1e-5) << "box value " << i;
    EXPECT_NEAR(scanner->boundingBox().box.z, c.origin[2], 1e-5);
    ASSERT_TRUE(scanner->slamBlock().reconstructor()) << "a reconstructor for the CPU feedback";
}

// For bodies and small objects the near face lies at the minimum depth: 0.5 with a box depth of 1
// gives z = -0.5 - 1 = -1.5. The full room is centred half a metre in front: a depth of 5 gives z
// = -0.5 - 2.5 = -3. The half room of the same size spans -4 to 1 instead of -3 to 2. A body's far
// depth of 1.5 is raised to 2.0, while 3.0 stays.
INSTANTIATE_TEST_SUITE_P(
    Table, ScenePresets,
    ::testing::Values(
        PresetCase{"BodyFarDepthRaised", Scene::Body, {-1, -1, -1}, -1, 1.5f, 0.4f, 2.0f, {-0.5f, -0.5f, -1.4f}, {1, 1, 1}},
        PresetCase{"BodyFarDepthKept", Scene::Body, {1, 2, 1}, 0.5f, 3.0f, 0.5f, 3.0f, {-0.5f, -1, -1.5f}, {1, 2, 1}},
        PresetCase{"SmallObject", Scene::SmallObject, {0.4f, 0.4f, 0.4f}, -1, -1, 0.4f, 1.2f, {-0.2f, -0.2f, -0.8f},
                   {0.4f, 0.4f, 0.4f}},
        PresetCase{"Room", Scene::Room, {4, 3, 5}, -1, -1, 0.5f, 5.0f, {-2, -1.5f, -3}, {4, 3, 5}},
        PresetCase{"HalfRoom", Scene::HalfRoom, {4, 3, 5}, -1, -1, 0.5f, 5.0f, {-2, -1.5f, -4}, {4, 3, 5}},
        // Without any size the fusion volume would be empty (the first frame aborted the program):
        // a default 4 x 3 x 4 m room.
        PresetCase{"RoomWithoutSize", Scene::Room, {-1, -1, -1}, -1, -1, 0.5f, 5.0f, {-2, -1.5f, -2.5f}, {4, 3, 4}}),
    [](const ::testing::TestParamInfo<PresetCase>& info) { return std::string(info.param.name); });

TEST(ScenePresets, GiveTheRoomReconstructionItsBoxAndSceneType)
{
    testsupport::TempDir dir("room");
    marv::RoomScanner room;
    room.setParameter("room-mode", "half-room");
    // The id follows the mode at once, before any scan exists.
    EXPECT_EQ(room.scannerId(), ScannerParameters::HalfRoomScannerId);
    ScannerParameters parameters;
    parameters.feedbackMode = ScannerParameters::CPUFeedback;
    parameters.boundingBoxSizeX = 4;
    parameters.boundingBoxSizeY = 3;
    parameters.boundingBoxSizeZ = 5;
    room.setParameters(parameters);
    room.newScan(QDir(dir.file("room.mrvs")));
    const auto reconstructor = room.slamBlock().reconstructor();
    ASSERT_TRUE(reconstructor);
    EXPECT_EQ(reconstructor->getParameter("kinect_fusion_volume_size_in_meters").value<QVector3D>(),
              QVector3D(4, 3, 5));
    EXPECT_EQ(reconstructor->getParameter("scene_type").toString(), "half-room");
    EXPECT_EQ(reconstructor->getParameter("reconstruction_method").toString(), "kinect_fusion_cpu");
    EXPECT_EQ(room.scan()->scannerId(), ScannerParameters::HalfRoomScannerId);
}

TEST(ScenePresets, PlaceTheBoxVerticallyByTheStoredCentreFirst)
{
    testsupport::TempDir dir("vertical");
    // A scan configuration that stores a vertical centre of a quarter of the height.
    const QString config = dir.file("scan.ini");
    {
        // The inner scope ends the QSettings object, which writes the file before the scanner is
        // given its path.
        QSettings settings(config, QSettings::IniFormat);
        settings.setValue("BoundingBox/center-y-as-height-percent", 0.25);
    }
    {
        marv::BodyScanner body;
        ScannerParameters parameters;
        parameters.boundingBoxSizeX = 1;
        parameters.boundingBoxSizeY = 2;
        parameters.boundingBoxSizeZ = 1;
        // Competes with the stored 0.25: if it won, y would be -0.3 * 2 = -0.6 instead of -0.25 *
        // 2 = -0.5.
        parameters.boundingBoxYCenterAsHeightPercent = 0.3f;
        parameters.scanConfigFile = config;
        body.setParameters(parameters);
        body.newScan(QDir(dir.file("stored.mrvs")));
        EXPECT_FLOAT_EQ(body.scan()->boundingBox().box.y, -0.5f) << "the stored centre wins";
    }
    {
        // Same sizes but no configuration file, so the parameter decides: y = -0.3 * 2 = -0.6.
        marv::BodyScanner body;
        ScannerParameters parameters;
        parameters.boundingBoxSizeX = 1;
        parameters.boundingBoxSizeY = 2;
        parameters.boundingBoxSizeZ = 1;
        parameters.boundingBoxYCenterAsHeightPercent = 0.3f;
        body.setParameters(parameters);
        body.newScan(QDir(dir.file("parameter.mrvs")));
        EXPECT_FLOAT_EQ(body.scan()->boundingBox().box.y, -0.6f);
        EXPECT_FLOAT_EQ(body.scan()->boundingBoxYCenterAsHeightPercent(), 0.3f) << "and the scan stores it";
    }
}

} // namespace
