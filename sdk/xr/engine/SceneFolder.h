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
    // Why the folder was refused, naming the missing or damaged file (empty when accepted).
    std::string problem;
};

// Accepted when colorizedMesh.ply or mesh.ply, relocalizer_training_keyframes.bvr,
// relocalizer.dat and, in modes 2 to 5, tracker.dat are there and whole. Each must be a regular
// file in the folder itself (a link, even to a file in the folder, is refused), no larger than
// its kind allows, and whole by its own structure, read up to its headers: a PLY mesh as large
// as its header declares, a recording whose packets run to its end-of-file packet, saved records
// (relocalizer.dat, tracker.dat) that cover the file exactly. Of the two meshes the first one
// there is checked.
SceneFolderCheck checkSceneFolder(const std::string& folder, int32_t mode);

} // namespace PE
