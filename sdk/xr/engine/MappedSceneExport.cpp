/*
 * Writes a mapped scene into a staged folder beside the target and moves it into place as the last
 * step. Before that it gathers both keyframe pools and a simplified copy of the final mesh, and
 * passes them to the back end in one argument struct. An exception on the way unwinds through a
 * local guard that removes the staged folder, so the target is not touched until the scene is
 * written and checked.
 */
#include "xr/engine/MappedSceneExport.h"

#include "base/Log.h"
#include "base/Exception.h"
#include "base/Paths.h"
#include "base/StagedFiles.h"
#include "base/options/TextTable.h"
#include "xr/engine/MeshSimplifier.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace bv {

namespace {

// Text entries: the mapper-kind option key, the names of mapper kinds 0 to 5 and the fallback.
constexpr int kMapperKindKeyText = 436;
constexpr std::array<int, 6> kMapperKindTexts = {390, 508, 508, 393, 394, 403};
constexpr int kUnknownMapperKindText = 176;

const char* mapperKindText(int32_t mapperKind)
{
    // Kind 5 gives entry 403, while -1 and 6 fall outside the table and give the fallback, entry
    // 176.
    if (mapperKind < 0 || mapperKind >= int32_t(kMapperKindTexts.size()))
        return textTableEntry(kUnknownMapperKindText);
    return textTableEntry(kMapperKindTexts[size_t(mapperKind)]);
}

} // namespace

kvjson::Json sceneExportOptions(int32_t mapperKind)
{
    return kvjson::Json(kvjson::Json::object{{textTableEntry(kMapperKindKeyText), mapperKindText(mapperKind)}});
}

bool stopMappingAndExportScene(MappedSceneBackend* backend, int32_t mapperKind, const std::string& outputPath,
                               SceneExportObserver* observer, const SceneFolderValidator& validate)
{
    if (!backend)
        return false;
    backend->stopMapping();
    return exportMappedScene(backend, mapperKind, outputPath, observer, validate);
}

// Does not stop the mapping itself; a caller that has not done so uses stopMappingAndExportScene,
// so that the final mesh is finalised before it is copied.
bool exportMappedScene(MappedSceneBackend* backend, int32_t mapperKind, const std::string& outputPath,
                       SceneExportObserver* observer, const SceneFolderValidator& validate)
{
    if (!backend)
        return false;
    if (consoleVerbosity() > 1)
        BV_LOG_INFO("[PE::CppCore::exportMappedScene] outputPath : %s", outputPath.c_str());
    // A path with a trailing separator names the same folder.
    std::string target = outputPath;
    // With the separator kept, the parent of "/a/s/" would be "/a/s" itself and not "/a". The size
    // test leaves "/" as it is.
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    if (!parent.empty())
        createDirectoryTree(parent.string());
    clearStalePartials(target);
    const std::string staged = partialPathOf(target);
    std::error_code ignored;
    // The staged name depends on the process, so an earlier attempt by this one may have left the
    // same folder; its files must not mix with the new scene.
    std::filesystem::remove_all(staged, ignored);
    if (!createDirectoryTree(staged))
        throw exception("Could not create the scene folder " + staged + ".");
    // Whatever fails takes the staged folder with it, and names the folder the caller gave.
    struct Staged {
        const std::string& path;
        bool placed = false;
        ~Staged()
        {
            std::error_code ignore;
            if (!placed)
                std::filesystem::remove_all(path, ignore);
        }
    } cleanup{staged};
    auto named = [&](const std::string& text) {
        std::string message = text;
        // The staged path begins with the target path, so the search resumes behind the inserted
        // text. For target "/s", "/s.partial-7/mesh.ply" becomes "/s/mesh.ply".
        for (size_t at = message.find(staged); at != std::string::npos; at = message.find(staged, at + target.size()))
            message.replace(at, staged.size(), target);
        return message;
    };

    SceneExportArguments arguments;
    arguments.outputPath = staged;
    arguments.exportOptions = sceneExportOptions(mapperKind);
    std::vector<RecordedKeyframe> keyframes, secondKeyframes;
    backend->copyKeyframes(0, keyframes);
    backend->copyKeyframes(1, secondKeyframes);
    const BigMesh colorizedMesh;
    BigMesh coarseMesh = backend->finalMeshCopy();
    // A cancelled simplification (through the progress reporter) still leaves a compact mesh,
    // only a larger one; the scene is written with it.
    MeshSimplifier().simplify(coarseMesh, kCoarseMeshTriangles, true, [](float) { return 1.0f; });

    // These pointers refer to locals of this function and are valid only during the exportScene
    // call.
    arguments.colorizedMesh = &colorizedMesh;
    arguments.coarseMesh = &coarseMesh;
    arguments.observer = observer;
    arguments.keyframes = &keyframes;
    arguments.secondKeyframes = &secondKeyframes;
    try {
        backend->exportScene(arguments);
    } catch (const std::exception& e) {
        throw exception(named(e.what()));
    }
    // The check reads the staged folder, so a refused scene leaves the earlier one in the target
    // as it was.
    if (validate) {
        const std::string problem = validate(staged);
        if (!problem.empty())
            throw exception("The scene exported to " + target + " lacks the files an engine starts from: " + problem +
                            ".");
    }
    std::string error;
    if (!putFolderInPlace(staged, target, &error))
        throw exception(error);
    // Set only after the move has succeeded; until then each exit makes the guard delete the
    // staged folder.
    cleanup.placed = true;
    return true;
}

} // namespace bv
