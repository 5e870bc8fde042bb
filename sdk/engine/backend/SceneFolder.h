#pragma once

// The check of a previously exported scene folder: what an engine needs to start from it, file by
// file. The public engine checks the folder it is given, the engine core the folder its scene
// export wrote, and the tracking back end's scene loader each file it is about to read, on every
// load (the first one and each reload).

#include <cstdint>
#include <string>

namespace bv {

// The files of a scene folder.
enum class SceneFile { ColorizedMesh, Mesh, TrainingKeyframes, Relocalizer, TrackerState };

// "colorizedMesh.ply", "mesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat",
// "tracker.dat".
const char* sceneFileName(SceneFile file);

// A scene folder path and a file name, joined with "/".
std::string sceneFolderFile(const std::string& folder, const char* name);

// What is wrong with one file of the folder, naming it and why (empty when it is whole). The
// file must be a regular file in the folder itself (a link, even to a file in the folder, is
// refused), no larger than its kind allows, and whole by its own structure, read up to its
// headers: a PLY mesh whose header counts are whole numbers and whose body is at least as large
// as the header declares (binary: by its types; text: two bytes a value), a recording whose
// packets run to its end-of-file packet, a relocalizer.dat holding exactly the records of a whole
// saved relocaliser (a keyframe index, or a forest relocaliser), a tracker.dat exactly the two
// records of a saved tracker (its one-byte version, its World).
std::string sceneFileProblem(const std::string& folder, SceneFile file);

struct SceneFolderCheck {
    bool accepted = false;
    // The folder's mesh.ply when it can be read (empty otherwise): a scene is loaded from it when
    // the caller gave none.
    std::string meshPath;
    // Why the folder was refused, naming the missing or damaged file (empty when accepted).
    std::string problem;
};

// Whether an engine of `mode` needs the folder's tracker.dat: modes 0 (whose tracker starts from
// its saved state and tracks nothing without it) and 2 to 5.
bool sceneNeedsTrackerState(int32_t mode);

// Accepted when colorizedMesh.ply or mesh.ply, relocalizer_training_keyframes.bvr,
// relocalizer.dat and, where the mode needs it, tracker.dat are there and whole (see
// sceneFileProblem). Of the two meshes the first one there is checked.
SceneFolderCheck checkSceneFolder(const std::string& folder, int32_t mode);

} // namespace bv
