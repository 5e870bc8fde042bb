#pragma once

// The live back end behind the engine core's two views of it: the mapped-scene export
// (MappedSceneBackend: stop, final mesh, pool copies, the scene folder) and the map chunk list's
// source of open chunks (MapChunkSource). Each adapter borrows the back end, which must outlive
// it.

#include "xr/engine/MapChunkList.h"
#include "xr/engine/MappedSceneExport.h"

#include <memory>

namespace bv {

class LiveEngineBackend;
class PlaceRecognizer;
struct OccupancyGridData;

class LiveSceneBackendAdapter : public MappedSceneBackend
{
public:
    explicit LiveSceneBackendAdapter(LiveEngineBackend& backEnd);
    ~LiveSceneBackendAdapter() override;

    // The back end's stopMapping with the core's zeros.
    void stopMapping() override;
    BigMesh finalMeshCopy() const override;
    // Pool 0 is the keyframe pool, pool 1 the reprocessing pool (the relocaliser's training
    // keyframes); any other pool, or one the back end keeps none of, gives no records.
    void copyKeyframes(int32_t pool, std::vector<RecordedKeyframe>& records) const override;
    // The back end's export: the first pool's records as keyframes, the second's as training
    // keyframes for a new keyframe index built with the back end's index settings (kept as
    // relocalizer() afterwards), the arguments' meshes and transform; secondFlag non-zero keeps
    // the training images. The first flag and the observer are not read.
    void exportScene(const SceneExportArguments& arguments) override;

    // The relocaliser the last export trained and wrote; null before one.
    PlaceRecognizer* relocalizer() const { return m_relocalizer.get(); }

private:
    LiveEngineBackend& m_backEnd;
    OccupancyGridData* m_grid = nullptr;
    std::unique_ptr<PlaceRecognizer> m_relocalizer;
};

class LiveMapChunkSource : public MapChunkSource
{
public:
    explicit LiveMapChunkSource(const LiveEngineBackend& backEnd) : m_backEnd(backEnd) {}

    // The loop closer's current keyframe, the chunk frames are still fused into; none before the
    // first keyframe. The chunk list asks while the back end's thread that reported a chunk
    // waits for it; in the loop closer's waiting modes (0 to 2) its work queue waits then too,
    // so the current keyframe does not change meanwhile.
    std::vector<int32_t> openChunkIds() const override;

private:
    const LiveEngineBackend& m_backEnd;
};

} // namespace bv
