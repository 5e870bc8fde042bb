#pragma once

// What the engine core's set-up tests hand the core: the set-up record the public layer makes for
// a public tracking mode. The default documents build either back end as they are.

#include "xr/engine/PontraEngineCore.h"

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

} // namespace coretest
