#include "xr/engine/SceneFolder.h"

#include <filesystem>
#include <fstream>

namespace PE {

namespace {

// A regular file that opens for reading (a folder of the same name does not count).
bool readable(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && std::ifstream(path, std::ios::binary).is_open();
}

bool needsTrackerFile(int32_t mode) { return mode >= 2 && mode <= 5; }

} // namespace

std::string sceneFolderFile(const std::string& folder, const char* name) { return folder + "/" + name; }

SceneFolderCheck checkSceneFolder(const std::string& folder, int32_t mode)
{
    SceneFolderCheck check;
    const std::string mesh = sceneFolderFile(folder, "mesh.ply");
    const bool meshReadable = readable(mesh);
    const bool anyMesh = readable(sceneFolderFile(folder, "colorizedMesh.ply")) || meshReadable;
    const bool relocaliser = readable(sceneFolderFile(folder, "relocalizer_training_keyframes.bvr")) &&
                             readable(sceneFolderFile(folder, "relocalizer.dat"));
    const bool tracker = !needsTrackerFile(mode) || readable(sceneFolderFile(folder, "tracker.dat"));
    check.accepted = anyMesh && relocaliser && tracker;
    if (check.accepted && meshReadable)
        check.meshPath = mesh;
    return check;
}

} // namespace PE
