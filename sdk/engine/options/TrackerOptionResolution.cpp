#include "engine/options/TrackerOptionResolution.h"

#include "engine/options/BuiltinTrackerPresets.h"
#include "engine/options/ListedTrackerPresets.h"
#include "engine/options/PrefixedTrackerPresets.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"
#include "frames/rectification/StereoRectification.h"
#include "tracking/dense/config/TrackerOptionSet.h"

#include <string>

namespace bv {

using kvjson::Json;

namespace {
namespace resolution {

constexpr int kPresetKey = 716;
constexpr int kNoPreset = 337;

// Old names kept for stored configurations: each is rewritten, in this order, before any family
// is tried.
constexpr struct {
    int from;
    int to;
} kAliases[] = {{496, 532}, {483, 481}};

// The named sets of the sparse preset table.
constexpr int kNamedSets[] = {654, 655, 1388, 1557};

bool is(const std::string& name, int text) { return name == textTableEntry(text); }

// The overlay of preset `name`: null when the name selects no values (the no-preset name, or a
// prefixed name that is none of that family's).
Json presetOverlay(const std::string& name)
{
    Json overlay = builtinTrackerPresetOverlay(name);
    if (!overlay.isNull())
        return overlay;
    overlay = listedPresetOverrides(name);
    if (!overlay.isNull())
        return overlay;
    for (int set : kNamedSets)
        if (is(name, set))
            return trackerPresetOptionsJson(name);
    if (name.rfind(prefixedPresetPrefix(), 0) == 0)
        return prefixedPresetOverrides(name);
    if (is(name, kNoPreset))
        return Json();
    throwOptionInvalidValue(textTableEntry(kPresetKey), name);
}

} // namespace resolution
} // namespace

Json resolveTrackerOptions(const Json& options)
{
    using namespace resolution;
    const Json caller = options.isObject() ? options : Json(Json::object{});
    const Json defaults = defaultTrackerOptionsJson();

    std::string name =
        jsonRequiredString(caller, textTableEntry(kPresetKey), Json(textTableEntry(kNoPreset)));
    for (const auto& alias : kAliases)
        if (is(name, alias.from))
            name = textTableEntry(alias.to);

    const Json overlay = presetOverlay(name);
    const Json preset =
        overlay.isNull() ? defaults : applyJsonDefaults(overlay, defaults, false);
    return applyJsonDefaults(caller, preset, true);
}

} // namespace bv
