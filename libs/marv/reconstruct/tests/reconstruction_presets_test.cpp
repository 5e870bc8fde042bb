// The fusion settings that scene kinds and qualities give, as one table: which keys each preset
// writes, how the room values follow the volume size, and that the caller's values win except for
// the two resolution keys.

#include <marv/reconstruct/reconstructor_factory.h>

#include <gtest/gtest.h>

#include <QVector3D>

#include <optional>

namespace {

constexpr double kFortyDegrees = 0.6981317007977318;

struct PresetCase
{
    const char* scene;
    const char* quality;          // null: not set (medium by default)
    QVariant volumeSize;          // invalid: not set
    QVariant callerTruncDist;     // invalid: not set
    QVariant callerCells;         // invalid: not set
    QVariant callerWidth;         // invalid: not set
    bool presetApplied;
    // Expected values; nullopt: the key is absent afterwards.
    std::optional<float> truncDist;
    std::optional<float> neighborDistance;
    std::optional<float> icpDepth;
    std::optional<int> width;
    std::optional<int> cells;
};

const QVariant kUnset;

const PresetCase kCases[] = {
    {"body", "high-quality", kUnset, kUnset, kUnset, kUnset, true, 0.01f, 0.04f, std::nullopt, 640, 512},
    {"body", "high-quality", kUnset, 0.005f, 100, kUnset, true, 0.005f, 0.04f, std::nullopt, 640, 512},
    {"small-object", nullptr, kUnset, kUnset, kUnset, kUnset, true, 0.01f, 0.02f, std::nullopt, 320, 256},
    {"small-object", "low-quality", kUnset, kUnset, kUnset, kUnset, true, 0.01f, 0.02f, std::nullopt, 320, 128},
    {"room", nullptr, kUnset, kUnset, kUnset, kUnset, true, 0.15f, 0.5f, 8.0f, 320, 256},
    {"room", "very-high-quality", QVector3D(5, 5, 5), kUnset, kUnset, kUnset, true, 0.085f, 0.275f, 5.0f, 640, 768},
    {"room", nullptr, QVector3D(1, 1, 1), kUnset, kUnset, kUnset, true, 0.02f, 0.05f, 2.0f, 320, 256},
    {"room", nullptr, QVector3D(3, 5, 7), kUnset, kUnset, kUnset, true, 0.085f, 0.275f, 5.0f, 320, 256},
    {"room", nullptr, QVector3D(9, 9, 9), kUnset, kUnset, kUnset, true, 0.15f, 0.5f, 8.0f, 320, 256},
    // A volume size that is no 3-vector counts as (0, 0, 0): the small-room values.
    {"room", nullptr, QString("2 2 2"), kUnset, kUnset, kUnset, true, 0.02f, 0.05f, 2.0f, 320, 256},
    {"half-room", nullptr, QVector3D(5, 5, 5), kUnset, kUnset, kUnset, true, 0.085f, 0.275f, 5.0f, 320, 256},
    {"open-space", nullptr, kUnset, kUnset, kUnset, kUnset, true, 0.15f, 0.5f, 8.0f, 320, 256},
    // A quality that differs only in letter case matches nothing: the caller's resolution stays.
    {"room", "High-Quality", kUnset, kUnset, kUnset, 111, true, 0.15f, 0.5f, 8.0f, 111, std::nullopt},
    // A scene type without preset applies nothing, not even the quality.
    {"Body", "high-quality", kUnset, kUnset, kUnset, kUnset, false, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::nullopt},
};

void expectKey(const marv::ReconstructorFactoryParams& set, const char* key, const std::optional<float>& expected,
               QMetaType::Type type, const char* scene)
{
    ASSERT_EQ(set.hasParameter(key), expected.has_value()) << scene << " " << key;
    if (!expected)
        return;
    const QVariant value = set.getParameter(key);
    EXPECT_NEAR(value.toDouble(), double(*expected), 1e-6) << scene << " " << key;
    EXPECT_EQ(int(value.type()), int(type)) << scene << " " << key;
}

TEST(ReconstructionPresets, SceneAndQualityTable)
{
    for (const PresetCase& c : kCases) {
        marv::ReconstructorFactoryParams set;
        if (c.quality)
            set.setParameter("reconstruction_quality", c.quality);
        if (c.volumeSize.isValid())
            set.setParameter("kinect_fusion_volume_size_in_meters", c.volumeSize);
        if (c.callerTruncDist.isValid())
            set.setParameter("kinect_fusion_tsdf_trunc_dist", c.callerTruncDist);
        if (c.callerCells.isValid())
            set.setParameter("kinect_fusion_volume_size_in_cells", c.callerCells);
        if (c.callerWidth.isValid())
            set.setParameter("kinect_fusion_max_depth_image_width", c.callerWidth);

        EXPECT_EQ(set.applyScenePreset(c.scene), c.presetApplied) << c.scene;

        expectKey(set, "kinect_fusion_tsdf_trunc_dist", c.truncDist, QMetaType::Float, c.scene);
        expectKey(set, "kinect_fusion_icp_max_neighbor_distance", c.neighborDistance, QMetaType::Float, c.scene);
        expectKey(set, "kinect_fusion_icp_max_depth", c.icpDepth, QMetaType::Float, c.scene);
        ASSERT_EQ(set.hasParameter("kinect_fusion_icp_max_neighbor_angle"), c.presetApplied) << c.scene;
        if (c.presetApplied) {
            const QVariant angle = set.getParameter("kinect_fusion_icp_max_neighbor_angle");
            EXPECT_EQ(int(angle.type()), int(QMetaType::Double)) << c.scene;
            EXPECT_EQ(angle.toDouble(), kFortyDegrees) << c.scene;
        }
        const std::optional<float> width = c.width ? std::optional<float>(float(*c.width)) : std::nullopt;
        const std::optional<float> cells = c.cells ? std::optional<float>(float(*c.cells)) : std::nullopt;
        expectKey(set, "kinect_fusion_max_depth_image_width", width, QMetaType::Int, c.scene);
        expectKey(set, "kinect_fusion_volume_size_in_cells", cells, QMetaType::Int, c.scene);
    }
}

} // namespace
