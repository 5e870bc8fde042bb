/*
 * Adapts the live engine back end to the interfaces used for scene export and map chunks. Keyframe
 * copies and chunk ids are read from the back end's state, while stopping, meshes and export are
 * forwarded to it.
 */
#include "xr/engine/LiveBackendAdapters.h"

#include "engine/live/LiveEngineBackend.h"

#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"

namespace bv {

namespace {

// Pool 0 is the main pool and 1 the reprocessing pool. Any other number, or a pool not created,
// gives null.
const LiveKeyframePool* poolOf(const LiveBackendState& state, int32_t pool)
{
    switch (pool) {
    case 0: return state.mainKeyframePool.get();
    case 1: return state.reprocessingPool.get();
    default: return nullptr;
    }
}

} // namespace

LiveSceneBackendAdapter::LiveSceneBackendAdapter(LiveEngineBackend& backEnd) : m_backEnd(backEnd) {}

LiveSceneBackendAdapter::~LiveSceneBackendAdapter() = default;

void LiveSceneBackendAdapter::stopMapping() { m_backEnd.stopMapping(0, 0, 0); }

BigMesh LiveSceneBackendAdapter::finalMeshCopy() const { return m_backEnd.finalMesh(); }

void LiveSceneBackendAdapter::copyKeyframes(int32_t pool, std::vector<RecordedKeyframe>& records) const
{
    // Cleared first, so a null pool yields an empty list.
    records.clear();
    if (const LiveKeyframePool* source = poolOf(*m_backEnd.state, pool))
        source->pool.snapshot(records);
}

void LiveSceneBackendAdapter::exportScene(const SceneExportArguments& arguments)
{
    static const BigMesh kNoMesh;
    static const std::vector<RecordedKeyframe> kNoKeyframes;
    const LoopCloserOptions& options = m_backEnd.state->options.loopCloser;
    // Each export gets a fresh index, replacing the previous one. The member owns it, so the raw
    // pointer passed below stays valid after the call.
    m_relocalizer = std::make_unique<KeyframeIndex>(options.keyframeIndexSettings, options.keyframeRelocalizationSettings);
    m_backEnd.exportScene(arguments.outputPath, arguments.colorizedMesh ? *arguments.colorizedMesh : kNoMesh,
                          arguments.coarseMesh ? *arguments.coarseMesh : kNoMesh, uint64_t(arguments.firstFlag), m_grid,
                          arguments.keyframes ? *arguments.keyframes : kNoKeyframes,
                          arguments.secondKeyframes ? *arguments.secondKeyframes : kNoKeyframes, m_relocalizer.get(),
                          arguments.secondFlag != 0, arguments.extraTransform);
}

std::vector<int32_t> LiveMapChunkSource::openChunkIds() const
{
    const LoopClosureKeyframe* current = m_backEnd.state->loopCloser->currentKeyframe();
    // Yields one id at most, and none without a current keyframe or when its own current member is
    // unset.
    if (!current || !current->current)
        return {};
    return {current->index};
}

} // namespace bv
