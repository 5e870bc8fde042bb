#pragma once

// The dense map mesh shared by a KV::Scene, the engine, its back ends and the trackers: a
// bv::BigMesh (whose ready flag says the stored mesh is on the GPU) with the flags that say
// whether a new mesh was stored, where the mesh sits in the world, and the lock every reader and
// writer holds.

#include "base/geometry/Pose3.h"
#include "frames/mesh/BigMesh.h"

#include <cstdint>
#include <mutex>

struct SharedMapMesh : public bv::BigMesh {
    SharedMapMesh() : placement(Pose3f::identity()) {}

    void* owner = nullptr;     // the mapper publishing into the mesh; not used by the mesh itself
    double meshTime = 0.0;     // seconds: time of the last frame in the published mesh
    int64_t ownerTag = 0;      // not used by the mesh itself
    bool changed = false;      // a new mesh was stored
    int32_t updateCount = 0;   // meshes stored so far
    bool hasLines = false;     // the upload carried the mesh's lines too
    Pose3f placement;          // where the mesh sits in the world
    bool hasModel = false;     // the model is there to render depth from
    std::recursive_mutex lock; // held by every reader and writer
};
