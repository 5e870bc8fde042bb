#include "engine/options/VolumeBounds.h"

#include "base/Exception.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace bv {

using kvjson::Json;

namespace {
namespace volumebounds {

constexpr size_t kAxes = 3;
// Counts are 32-bit: a quotient at or beyond this cannot be stored.
constexpr double kCountLimit = 2147483648.0;

bool given(const Json& settings, const std::string& key)
{
    const Json& value = settings[key];
    return value.isArray() && !value.arrayItems().empty();
}

std::array<float, kAxes> readBounds(const Json& settings, const std::string& key)
{
    const Json& value = settings[key];
    if (value.arrayItems().size() < kAxes)
        throwOptionInvalidValue(key, value.dump());
    std::array<float, kAxes> bounds{};
    for (size_t axis = 0; axis < kAxes; ++axis)
        bounds[axis] = jsonToFloat(value.arrayItems()[axis], "unknown");
    for (float bound : bounds)
        if (!std::isfinite(bound) || bound < 0.0f)
            throwOptionInvalidValue(key, value.dump());
    return bounds;
}

// bound (or bound / voxel size) truncated toward zero. A bound of zero leaves the axis without a
// bound (count 0; with all three at zero the mapper gives the volume its nominal extent); a
// positive bound whose count comes out below one, or a count beyond the 32-bit range, is refused
// for the bounds key.
int32_t countOf(float bound, float quotient, const std::string& key, const Json& settings)
{
    if (bound == 0.0f)
        return 0;
    if (!(quotient >= 1.0f) || double(quotient) >= kCountLimit)
        throwOptionInvalidValue(key, settings[key].dump());
    return static_cast<int32_t>(quotient);
}

std::string numberText(float value)
{
    return Json(double(value)).dump();
}

} // namespace volumebounds
} // namespace

float readMapperVoxelSize(const Json& engineSettings, const Json& section, std::string& key)
{
    key = textTableEntry(843);
    float size = requireFloatOption(engineSettings, key);
    const float own = requireFloatOption(section, textTableEntry(239));
    if (!std::isnan(own)) {
        size = own;
        key = textTableEntry(239);
    }
    return size == -1.0f ? std::numeric_limits<float>::quiet_NaN() : size;
}

void applyVolumeBounds(const Json& engineSettings, const std::string& voxelSizeKey, MapperOptions& settings)
{
    using namespace volumebounds;
    const std::string voxelsKey = textTableEntry(842);
    const std::string metersKey = textTableEntry(841);
    const bool haveVoxels = given(engineSettings, voxelsKey);
    const bool haveMeters = given(engineSettings, metersKey);
    if (!haveVoxels && !haveMeters)
        throwNamedException(textTableEntry(kMissingVolumeBoundsError),
                            "You must specify either volumeBoundsInVoxels (e.g. [200, 200, 200]) or "
                            "volumeBoundsInMeters, e.g [(1.f), (1.f), (1.f)]");
    if (haveVoxels && haveMeters && !std::isnan(settings.voxelSize))
        throwNamedException(textTableEntry(kConflictingVolumeBoundsError),
                            "Cannot have both volumeBoundsInVoxels and volumeBoundsInMeters");

    std::string sizeKey = voxelSizeKey;
    if (haveVoxels) {
        const std::array<float, kAxes> voxels = readBounds(engineSettings, voxelsKey);
        for (size_t axis = 0; axis < kAxes; ++axis)
            settings.volumeBoundsInVoxels[axis] = countOf(voxels[axis], voxels[axis], voxelsKey, engineSettings);
        if (haveMeters) {
            // The voxel size follows from the two extents.
            const std::array<float, kAxes> meters = readBounds(engineSettings, metersKey);
            settings.voxelSize = meters[0] / voxels[0];
            sizeKey = metersKey;
        }
    }
    const float size = settings.voxelSize;
    if (!std::isfinite(size) || size <= 0.0f)
        throwOptionInvalidValue(sizeKey, numberText(size));
    if (!haveVoxels) {
        const std::array<float, kAxes> meters = readBounds(engineSettings, metersKey);
        for (size_t axis = 0; axis < kAxes; ++axis)
            settings.volumeBoundsInVoxels[axis] = countOf(meters[axis], meters[axis] / size, metersKey, engineSettings);
    }
}

} // namespace bv
