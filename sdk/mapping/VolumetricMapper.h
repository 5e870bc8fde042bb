#pragma once

// The interface of the mappers that keep a 3D volume, as the public dense mapper and the engine
// hold them: frame integration (plain, weighted, into two mappers at once), reset, meshing and
// publication, volume combination and the settings of the mesh output.

#include "mapping/MapperBase.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace bv {

class VolumetricMapper : public MapperBase
{
public:
    // Unset map identifier: one above the smallest 32-bit value.
    static constexpr int32_t kNoMapId = std::numeric_limits<int32_t>::min() + 1;

    VolumetricMapper(MeshUpdatedCallback callback, SharedMapMesh* sceneMesh, MeshRendererVboGLES2* sceneRenderer,
                     const MapperOptions& options)
        : MapperBase(std::move(callback), sceneMesh, sceneRenderer, options)
    {
    }

    // Integrates one frame into this mapper and into other at once (when other is a mapper of the
    // same kind; otherwise into this one alone). renderFromOtherScene: the model depth comes from
    // other's scene; meshThisMapper: this mapper updates and publishes its own mesh as well.
    virtual void integrateDepthFrameDual(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                         VolumetricMapper* other, bool renderFromOtherScene,
                                         bool meshThisMapper) = 0;
    // The same with per-pixel weights and a frame weight that scales the ramp of the meshing.
    virtual void integrateDepthFrameDualWeighted(const DepthFrameData&, const Pose3f&, bool, VolumetricMapper*,
                                                 bool, bool, const ImageView&, int32_t)
    {
    }
    // Re-extracts the surface of the blocks changed since their last meshing (all: every block).
    virtual void remeshBlocks(bool all) = 0;
    // Copies mesh into the scene mesh; partial: more frames will follow.
    virtual void publishMesh(const BigMesh& mesh, bool partial) = 0;
    virtual void addVolume(VolumetricMapper& other) = 0;
    virtual int32_t subtractVolume(VolumetricMapper& other) = 0;
    virtual void createSuccessor(std::unique_ptr<VolumetricMapper>& slot) = 0;
    virtual void setFieldOfViewTangent(float value) = 0;
    virtual void releaseWorkingData(bool /*keepSceneMesh*/) {}
    // Drops what integration and meshing keep between frames only to spare making it again (the
    // last frame's copy, point and corner lists, metric and model depth, the assembled mesh, the
    // GL context of the model depth renders); the volume, its block meshes, the scene mesh and
    // its GPU copy stay, and the next frame makes the rest again. For a volume that will take few
    // or no frames more, such as a finished submap.
    virtual void releaseFrameBuffers() {}
    virtual void importVolume(VolumetricMapper& other, const Pose3f& pose) = 0;
    virtual size_t blockCount() const = 0;
    virtual void showDebugView(int32_t /*minimumWeight*/, const std::string& /*window*/,
                               const std::string& /*text*/)
    {
    }

    // A frozen mapper takes no frames (they are dropped) and stays readable by addVolume,
    // subtractVolume and importVolume of other mappers; thaw it before fusing into it again.
    void setFrozen(bool value) { frozen.store(value); }
    bool isFrozen() const { return frozen.load(); }

    int32_t mapId = kNoMapId;

protected:
    std::atomic<bool> frozen{false};
};

} // namespace bv
