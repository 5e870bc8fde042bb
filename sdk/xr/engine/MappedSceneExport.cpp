#include "xr/engine/MappedSceneExport.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/options/TextTable.h"
#include "xr/engine/MeshSimplifier.h"

#include <array>

namespace bv {

namespace {

// Text entries: the mapper-kind option key, the names of mapper kinds 0 to 5 and the fallback.
constexpr int kMapperKindKeyText = 436;
constexpr std::array<int, 6> kMapperKindTexts = {390, 508, 508, 393, 394, 403};
constexpr int kUnknownMapperKindText = 176;

const char* mapperKindText(int32_t mapperKind)
{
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
                               SceneExportObserver* observer)
{
    if (!backend)
        return false;
    backend->stopMapping();
    return exportMappedScene(backend, mapperKind, outputPath, observer);
}

bool exportMappedScene(MappedSceneBackend* backend, int32_t mapperKind, const std::string& outputPath,
                       SceneExportObserver* observer)
{
    if (!backend)
        return false;
    if (consoleVerbosity() > 1)
        BV_LOG_INFO("[PE::CppCore::exportMappedScene] outputPath : %s", outputPath.c_str());
    createDirectoryTree(outputPath);

    SceneExportArguments arguments;
    arguments.outputPath = outputPath;
    arguments.exportOptions = sceneExportOptions(mapperKind);
    std::vector<RecordedKeyframe> keyframes, secondKeyframes;
    backend->copyKeyframes(0, keyframes);
    backend->copyKeyframes(1, secondKeyframes);
    const BigMesh colorizedMesh;
    BigMesh coarseMesh = backend->finalMeshCopy();
    // A cancelled simplification (through the progress reporter) still leaves a compact mesh,
    // only a larger one; the scene is written with it.
    MeshSimplifier().simplify(coarseMesh, kCoarseMeshTriangles, true, [](float) { return 1.0f; });

    arguments.colorizedMesh = &colorizedMesh;
    arguments.coarseMesh = &coarseMesh;
    arguments.observer = observer;
    arguments.keyframes = &keyframes;
    arguments.secondKeyframes = &secondKeyframes;
    backend->exportScene(arguments);
    return true;
}

} // namespace bv
