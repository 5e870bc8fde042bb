/*
 * Decides, without a running engine core, how a public mode is set up and whether a scene folder
 * can serve it. engineModeRow translates the mode through coreModeForPublicMode, and
 * engineSetupFor takes its back-end kind from that row. The record is first filled with defaults
 * and private options; the mode's own changes come last and so win over the options.
 * checkSceneFolder stands apart and looks only at files on disk.
 */
#include "xr/engine/PontraEngineFacadeSetup.h"

#include "xr/engine/PontraEngineCore.h"

#include "base/options/TextTable.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <cmath>

namespace PE {

namespace {

// The engine option (a text-table entry) that takes three numbers.
constexpr int kSetupVectorKeyText = 841;
// The set-up values of the private options' flags.
constexpr int32_t kInferenceModeDefault = 1;
constexpr int32_t kInferenceModeFlagged = 2;
constexpr int32_t kMapperKindFlagged = 3;
constexpr float kLiveFloat3 = 0.02f;

// A regular file that opens for reading (a folder of the same name does not count).
bool readable(const std::string& path)
{
    // The overload with an error code does not throw, so a missing or inaccessible path simply
    // counts as not readable. Opening the file as well rules out one that exists but may not be
    // read.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && std::ifstream(path, std::ios::binary).is_open();
}

bool needsTrackerFile(int32_t mode) { return mode >= 2 && mode <= 5; }

} // namespace

EngineModeRow engineModeRow(int32_t mode)
{
    const CoreModeChoice choice = coreModeForPublicMode(mode);
    EngineModeRow row{-1, EngineFrames::None, EngineSceneMesh::Unchanged, EngineCoreCall::None, false};
    if (choice.setUp == CoreSetUp::None)
        return row;
    row.backendKind = choice.coreMode;
    // These four core modes take multi-camera frames; any other mode that sets up a core takes
    // RGB-D frames.
    const bool multiCamera = row.backendKind == 9 || row.backendKind == 10 || row.backendKind == 13 ||
                             row.backendKind == 14;
    row.frames = multiCamera ? EngineFrames::MultiCamera : EngineFrames::Rgbd;
    const bool live = choice.setUp == CoreSetUp::Live;
    row.sceneMesh = live ? EngineSceneMesh::Fresh : EngineSceneMesh::FromScene;
    row.coreCall = live ? EngineCoreCall::RendererVariant : EngineCoreCall::Initialise;
    row.sceneRequired = mode == 0;
    return row;
}

const char* setupVectorOptionKey() { return bv::textTableEntry(kSetupVectorKeyText); }

PontraEngineSetup engineSetupFor(int32_t mode, const KV::PontraEngine::PrivateOptions& o)
{
    PontraEngineSetup s;
    s.backendKind = -1;
    // Mode 1 gets 1 here whatever the filter option says, and the switch below then raises it to
    // 2, so for that mode the option has no effect.
    s.fusionKind = o.useVisualInertialFilter && mode != 1 ? 2 : 1;
    s.float1 = o.setupFloat1;
    s.flag1 = o.setupFlag11;
    s.flag2 = o.setupFlag10;
    s.flag3 = false;
    s.float2 = 200.0f;
    s.flag4 = false;
    s.flag5 = true;
    s.flag6 = true;
    // Copies as many bytes as the record's array holds, so the options' setupFlags must be at
    // least that large.
    std::memcpy(s.flags8, o.setupFlags, sizeof(s.flags8));
    s.double1 = o.setupScale1;
    s.double2 = o.setupScale2;
    s.flag8 = o.setupFlag2;
    s.flag9 = o.setupFlag3;
    s.flag10 = o.setupFlag4;
    s.flag12 = false;
    s.float3 = kLiveFloat3;
    s.flag16 = false;
    s.flag17 = false;
    s.float4 = -0.05f;
    s.float5 = 0.5f;
    s.float6 = 0.04f;
    s.flag18 = false;
    const float values8[8] = {NAN, NAN, -1.0f, NAN, NAN, NAN, -1.0f, NAN};
    std::memcpy(s.values8, values8, sizeof(values8));
    s.int2 = o.setupFlag12 ? kInferenceModeFlagged : kInferenceModeDefault;
    s.flag19 = false;
    s.flag7 = o.setupFlag1;
    s.float7 = 1.5f;
    s.int3 = o.setupFlag6 ? kMapperKindFlagged : 0;
    s.flag11 = o.setupFlag5;
    s.flag20 = false;
    s.flag14 = o.setupFlag8;
    s.flag15 = o.setupFlag9;
    s.flag21 = false;
    s.int4 = 0;
    s.int5 = 1;
    s.flag22 = false;
    s.flag13 = o.setupFlag7;
    s.float8 = NAN;
    s.float9 = NAN;
    s.extraOptions = kvjson::Json();
    // An unset vector (any component NaN) is no engine option at all: the back ends refuse a NaN
    // value for its key, and without engine options they take their own defaults.
    if (!std::isnan(o.setupVector[0]) && !std::isnan(o.setupVector[1]) && !std::isnan(o.setupVector[2])) {
        kvjson::Json::object engine;
        engine[setupVectorOptionKey()] =
            kvjson::Json(kvjson::Json::array{o.setupVector[0], o.setupVector[1], o.setupVector[2]});
        s.engineOptions = kvjson::Json(std::move(engine));
    }

    const EngineModeRow row = engineModeRow(mode);
    s.backendKind = row.backendKind;
    switch (mode) {
    case 1:
        s.fusionKind = 2;
        s.flag20 = true;
        [[fallthrough]];
    case 4:
        // Mode 1 falls through to this case as well, so the comparison is needed to set the flag
        // for mode 4 alone.
        s.flag16 = mode == 4;
        // Overrides setupFlag10, which was copied into flag2 above: in modes 1 and 4 that option
        // does not count.
        s.flag2 = false;
        s.flag3 = false;
        s.flag12 = false;
        s.float3 = kLiveFloat3;
        break;
    case 7:
        s.flag4 = true;
        break;
    default:
        break;
    }
    return s;
}

std::string sceneFolderFile(const std::string& folder, const char* name) { return folder + "/" + name; }

SceneFolderCheck checkSceneFolder(const std::string& folder, int32_t mode)
{
    SceneFolderCheck check;
    const std::string mesh = sceneFolderFile(folder, "mesh.ply");
    const bool meshReadable = readable(mesh);
    const bool anyMesh = readable(sceneFolderFile(folder, "colorizedMesh.ply")) || meshReadable;
    const bool relocaliser = readable(sceneFolderFile(folder, "relocalizer_training_keyframes.bvr")) &&
                             readable(sceneFolderFile(folder, "relocalizer.dat"));
    // Modes outside 2 to 5 pass without a look at tracker.dat.
    const bool tracker = !needsTrackerFile(mode) || readable(sceneFolderFile(folder, "tracker.dat"));
    check.accepted = anyMesh && relocaliser && tracker;
    // Either mesh makes the folder acceptable, but only mesh.ply supplies a path. A folder with
    // just colorizedMesh.ply is accepted and meshPath stays as it was constructed.
    if (check.accepted && meshReadable)
        check.meshPath = mesh;
    return check;
}

} // namespace PE
