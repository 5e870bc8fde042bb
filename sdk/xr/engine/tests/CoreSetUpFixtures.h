#pragma once

// What the engine core's set-up tests hand the core: the set-up record the public layer makes for
// a public tracking mode. The default documents build either back end as they are.

#include "xr/engine/PontraEngineCore.h"

#include "base/options/JsonOptions.h"
#include "base/options/TextTable.h"

#include <string>

namespace coretest {

inline std::string key(int text) { return bv::textTableEntry(text); }

// The set-up record of a public tracking mode (no private options): its core mode, secondary mode
// 1 (2 in public mode 1) and, in the live modes, the public layer's flags.
inline PE::PontraEngineSetup setUpForPublicMode(int publicMode)
{
    PE::PontraEngineSetup s;
    const PE::CoreModeChoice choice = PE::coreModeForPublicMode(publicMode);
    s.backendKind = choice.coreMode;
    s.fusionKind = choice.secondaryModeTwo ? 2 : 1;
    if (choice.setUp == PE::CoreSetUp::Live) {
        s.flag2 = s.flag3 = false;
        s.flag16 = publicMode == 4;
    }
    return s;
}

// A user option bounding the mapped volume to a cube of the given side (metres).
inline kvjson::Json mappedCube(int metres)
{
    using kvjson::Json;
    return Json(Json::object{{key(841), Json(Json::array{Json(metres), Json(metres), Json(metres)})}});
}

// Override options naming the tracker's quality mode in the tracker catalogue's words, for the
// tracking or the live back end, with `more` laid over them.
inline kvjson::Json trackerOverrides(bool live, const kvjson::Json& more = kvjson::Json())
{
    using kvjson::Json;
    const Json quality(Json::object{{"qualityMode", Json("normal")}});
    const Json overrides =
        live ? Json(Json::object{{key(677), Json(Json::object{{key(728), Json(Json::array{quality})}})}})
             : Json(Json::object{{key(670), quality}});
    return more.isNull() ? overrides : bv::mergeJson(overrides, more);
}

} // namespace coretest
