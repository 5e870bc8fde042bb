#pragma once

// The engine's check of a previously exported scene folder: what a later engine needs to start
// from it. The public engine checks the folder it is given; the core checks the folder its scene
// export wrote.

#include <cstdint>
#include <string>

namespace PE {

// A scene folder path and a file name, joined with "/".
std::string sceneFolderFile(const std::string& folder, const char* name);

struct SceneFolderCheck {
    bool accepted = false;
    // The folder's mesh.ply when it can be read (empty otherwise): a scene is loaded from it when
    // the caller gave none.
    std::string meshPath;
};
// Accepted when colorizedMesh.ply or mesh.ply, relocalizer_training_keyframes.bvr,
// relocalizer.dat and, in modes 2 to 5, tracker.dat can be opened for reading.
SceneFolderCheck checkSceneFolder(const std::string& folder, int32_t mode);

} // namespace PE
