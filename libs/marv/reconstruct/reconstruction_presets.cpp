// The fusion settings that the scene kinds and qualities give to the "kinect_fusion_" keys.

#include "reconstructor_factory.h"

#include <QVector3D>

#include <cstring>

namespace marv {

namespace {

// A value of a scene preset: fixed (low == high) or, for rooms, interpolated between the volume
// edge lengths kRoomSmallSize (low) and kRoomLargeSize (high).
struct PresetRange
{
    float low;
    float high;
};

struct ScenePreset
{
    const char* name;
    PresetRange truncDist;         // "kinect_fusion_tsdf_trunc_dist", metres
    PresetRange neighborDistance;  // "kinect_fusion_icp_max_neighbor_distance", metres
    double neighborAngle;          // "kinect_fusion_icp_max_neighbor_angle", radians
    bool writesIcpDepth;
    PresetRange icpDepth;          // "kinect_fusion_icp_max_depth", metres
};

constexpr double kFortyDegrees = 0.6981317007977318;

// The scene presets. Only the room preset depends on the volume size.
const ScenePreset kScenePresets[] = {
    {"body", {0.01f, 0.01f}, {0.04f, 0.04f}, kFortyDegrees, false, {0, 0}},
    {"small-object", {0.01f, 0.01f}, {0.02f, 0.02f}, kFortyDegrees, false, {0, 0}},
    {"room", {0.02f, 0.15f}, {0.05f, 0.5f}, kFortyDegrees, true, {2.0f, 8.0f}},
};

// Scene types served by each preset, as the factory dispatches them.
const struct
{
    const char* sceneType;
    const char* preset;
} kSceneTypes[] = {
    {"body", "body"},
    {"small-object", "small-object"},
    {"room", "room"},
    {"half-room", "room"},
    {"open-space", "room"},
};

struct QualityPreset
{
    const char* name;
    int maxDepthImageWidth; // "kinect_fusion_max_depth_image_width", pixels
    int volumeSizeInCells;  // "kinect_fusion_volume_size_in_cells", voxels per edge
};

const QualityPreset kQualityPresets[] = {
    {"low-quality", 320, 128},
    {"medium-quality", 320, 256},
    {"high-quality", 640, 512},
    {"very-high-quality", 640, 768},
};

constexpr double kRoomSmallSize = 2.0;  // metres
constexpr double kRoomLargeSize = 8.0;  // metres
constexpr double kSizeEpsilon = 0.00001;
constexpr const char* kDefaultQuality = "medium-quality";

const ScenePreset& scenePreset(const char* name)
{
    for (const ScenePreset& preset : kScenePresets)
        if (std::strcmp(preset.name, name) == 0)
            return preset;
    return kScenePresets[0];
}

// v(s) between the small and the large room size; clamped outside.
float interpolate(const PresetRange& range, double s)
{
    if (s < kRoomSmallSize + kSizeEpsilon)
        return range.low;
    if (s > kRoomLargeSize - kSizeEpsilon)
        return range.high;
    const float span = float(kRoomLargeSize - kRoomSmallSize);
    const float x = float(s);
    return (1.0f - (x - float(kRoomSmallSize)) / span) * range.low
           + (1.0f - (float(kRoomLargeSize) - x) / span) * range.high;
}

void setIfAbsent(ntk::ParameterSet& set, const char* key, const QVariant& value)
{
    if (!set.hasParameter(key))
        set.setParameter(key, value);
}

void applyScene(ntk::ParameterSet& set, const ScenePreset& preset, double roomSize)
{
    setIfAbsent(set, "kinect_fusion_tsdf_trunc_dist", interpolate(preset.truncDist, roomSize));
    setIfAbsent(set, "kinect_fusion_icp_max_neighbor_distance", interpolate(preset.neighborDistance, roomSize));
    setIfAbsent(set, "kinect_fusion_icp_max_neighbor_angle", preset.neighborAngle);
    if (preset.writesIcpDepth)
        setIfAbsent(set, "kinect_fusion_icp_max_depth", interpolate(preset.icpDepth, roomSize));
}

} // namespace

void ReconstructorFactoryParams::applyBodyPreset()
{
    applyScene(*this, scenePreset("body"), kRoomLargeSize);
    applyQualityPreset();
}

void ReconstructorFactoryParams::applySmallObjectPreset()
{
    applyScene(*this, scenePreset("small-object"), kRoomLargeSize);
    applyQualityPreset();
}

// The room values follow the mean edge of the volume (8 m when the set names no volume size; a
// value that is not a 3-vector counts as zero).
void ReconstructorFactoryParams::applyRoomPreset()
{
    double size = kRoomLargeSize;
    if (hasParameter("kinect_fusion_volume_size_in_meters")) {
        const QVector3D v = getParameter("kinect_fusion_volume_size_in_meters").value<QVector3D>();
        size = (double(v.x()) + double(v.y()) + double(v.z())) / 3.0;
    }
    applyScene(*this, scenePreset("room"), size);
    applyQualityPreset();
}

void ReconstructorFactoryParams::applyQualityPreset()
{
    const QString quality = getParameter("reconstruction_quality", kDefaultQuality).toString();
    for (const QualityPreset& preset : kQualityPresets) {
        if (quality == QLatin1String(preset.name)) {
            setParameter("kinect_fusion_max_depth_image_width", preset.maxDepthImageWidth);
            setParameter("kinect_fusion_volume_size_in_cells", preset.volumeSizeInCells);
            return;
        }
    }
}

QStringList ReconstructorFactoryParams::qualityNames()
{
    QStringList names;
    for (const QualityPreset& preset : kQualityPresets)
        names << QString::fromLatin1(preset.name);
    return names;
}

bool ReconstructorFactoryParams::applyScenePreset(const QString& sceneType)
{
    for (const auto& entry : kSceneTypes) {
        if (sceneType != QLatin1String(entry.sceneType))
            continue;
        if (std::strcmp(entry.preset, "room") == 0)
            applyRoomPreset();
        else if (std::strcmp(entry.preset, "small-object") == 0)
            applySmallObjectPreset();
        else
            applyBodyPreset();
        return true;
    }
    return false;
}

} // namespace marv
