// The engine core's end of mapping: the live back end stops mapping and writes the mapped scene
// into a folder that a later engine starts from.

#include "xr/engine/PontraEngineCore.h"

#include "xr/engine/LiveBackendAdapters.h"
#include "xr/engine/MappedSceneExport.h"
#include "xr/engine/SceneFolder.h"

#include "base/Log.h"
#include "engine/live/LiveEngineBackend.h"

#include <memory>

namespace PE {

namespace {

// The scene-folder check of a later engine that tracks against the scene without the tracker's
// state (mode 7, RGB-D tracking): the least any engine started from the folder needs.
constexpr int32_t kSceneTrackingMode = 7;

} // namespace

bool PontraEngineCore::stopMappingAndExportScene(const std::string& outputPath, bv::SceneExportObserver* observer)
{
    bool written = false;
    // A written scene that a later engine could not start from does not replace the folder.
    std::string refused;
    const bv::SceneFolderValidator validate = [&refused](const std::string& folder) {
        refused = checkSceneFolder(folder, kSceneTrackingMode).problem;
        return refused;
    };
    std::lock_guard<std::mutex> frames(m_state->frameLock);
    try {
        withActiveBackEnd([&](bv::EngineBackend* active) {
            // A back end that exports a mapped scene itself, else the live back end through its
            // scene adapter.
            bv::MappedSceneBackend* mapped = dynamic_cast<bv::MappedSceneBackend*>(active);
            std::unique_ptr<bv::LiveSceneBackendAdapter> adapter;
            bv::LiveEngineBackend* live = m_state->backendKind.load() == 2 ? liveBackEnd() : nullptr;
            if (!mapped && live && active == live) {
                adapter = std::make_unique<bv::LiveSceneBackendAdapter>(*live);
                mapped = adapter.get();
            }
            if (!mapped) {
                BV_LOG_ERROR("There is no live back end whose mapped scene could be exported.");
                return;
            }
            written = bv::stopMappingAndExportScene(mapped, setup.int3, outputPath, observer, validate);
        });
    } catch (const std::exception&) {
        if (refused.empty())
            throw;
        BV_LOG_ERROR("The scene exported to %s lacks the files an engine starts from: %s; no folder was put in "
                     "place. A map without keyframes writes none: live mapping makes them only from frames with "
                     "a gravity estimate (accelerometer events, provideAccelData, or inertial input).",
                     outputPath.c_str(), refused.c_str());
        return false;
    }
    return written;
}

} // namespace PE
