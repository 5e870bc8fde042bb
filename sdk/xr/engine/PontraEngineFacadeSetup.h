#pragma once

// The decisions of the public engine's initialize that need no core: what each public mode sets
// up and the set-up record built from the mode and the private options. The check of a scene
// folder is SceneFolder.h's.

#include "xr/engine/PontraEngineSetup.h"
#include "xr/engine/SceneFolder.h"

#include <KV/PontraEngine.h>

#include <cstdint>
#include <string>

namespace PE {

// The frames an engine of a mode takes.
enum class EngineFrames { None, Rgbd, MultiCamera };
// Where the engine's scene mesh comes from.
enum class EngineSceneMesh {
    Unchanged, // no set-up
    FromScene, // the given or loaded scene's mesh (none when there is no scene)
    Fresh,     // a new, empty shared mesh (the live modes)
};
// Which initialise operation of the core the mode calls.
enum class EngineCoreCall { None, Initialise, RendererVariant };

struct EngineModeRow {
    int32_t backendKind;  // -1 for the modes that set up nothing
    EngineFrames frames;
    EngineSceneMesh sceneMesh;
    EngineCoreCall coreCall;
    bool sceneRequired;   // mode 0 tracks against the scene: without one it is refused
};

// The row of a public mode; 6 and anything outside 0 to 10 set up nothing.
EngineModeRow engineModeRow(int32_t mode);

// The engine-option key that carries the private options' set-up vector.
const char* setupVectorOptionKey();

// The set-up record of a mode: the defaults filled from the private options, then the mode's own
// changes. The scene folder path stays empty.
PontraEngineSetup engineSetupFor(int32_t mode, const KV::PontraEngine::PrivateOptions& options);

} // namespace PE
