#pragma once

// The engine's check of a previously exported scene folder, as the engine core and the public
// engine name it (the check itself is the back ends' scene check).

#include "engine/backend/SceneFolder.h"

namespace PE {

using bv::checkSceneFolder;
using bv::SceneFolderCheck;
using bv::sceneFolderFile;

} // namespace PE
