#pragma once

// Fixtures of the multi-resolution mapper tests: plain options, a mapper without GL on its own
// scene mesh, direct voxel set-up of blocks, and a gate that holds the integration task.

#include "mapping/multires/MultiResTsdfMapper.h"
#include "render/scene/SharedMapMesh.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace kvmrtest {

// Fixed truncation (no depth noise term), weights above 0 are meshed, no bounds.
inline bv::MapperOptions plainOptions(float voxelSize = 0.01f)
{
    bv::MapperOptions o;
    o.voxelSize = voxelSize;
    o.depthNoiseCoefficient = std::numeric_limits<float>::quiet_NaN();
    o.truncationVoxels = 4.0f;
    o.maxDepth = 10.0f;
    o.rampBaseOverride = 0;
    o.meshUpdatePeriod = 1000;
    o.meshUpdatePeriodFirst = 1000;
    o.applyLensDistortion = false;
    o.normalsFromFaces = false;
    return o;
}

inline bv::MultiResOptions plainMultiRes()
{
    bv::MultiResOptions m;
    m.maxDepthRatio = std::numeric_limits<float>::quiet_NaN();
    m.levelDepth1 = 1.5f;
    m.levelDepth2 = 2.5f;
    return m;
}

struct MultiResFixture {
    SharedMapMesh sceneMesh;
    bv::MultiResTsdfMapper mapper;
    explicit MultiResFixture(const bv::MapperOptions& options = plainOptions(),
                             const bv::MultiResOptions& multiRes = plainMultiRes(),
                             bv::MapperBase::MeshUpdatedCallback callback = nullptr)
        : mapper(std::move(callback), &sceneMesh, nullptr, options, multiRes)
    {
    }
};

// Voxel of a distance (in truncation units, −1..1) with weight w and the free count.
inline bv::MultiResVoxel voxelOf(float distance, int32_t weight, int32_t freeCount = -16)
{
    bv::MultiResVoxel v;
    v.weight = weight;
    v.sdfSum = int32_t(std::lround(distance * 32767.0f * float(weight)));
    v.freeCount = freeCount;
    return v;
}

// Holds the integration task at the first report of an event until released.
class Gate
{
public:
    explicit Gate(bv::MapperBase& mapper,
                  bv::MapperBase::WorkerEvent event = bv::MapperBase::WorkerEvent::BeforeTakingFrame)
        : m_mapper(mapper)
    {
        mapper.setWorkerProbe([this, event](bv::MapperBase::WorkerEvent e) {
            if (e != event)
                return;
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_passed)
                return;
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
            m_passed = true;
        });
    }
    ~Gate()
    {
        release();
        m_mapper.waitForQueue();
        m_mapper.setWorkerProbe(nullptr);
    }
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [this] { return m_held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    bv::MapperBase& m_mapper;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_open = false;
    bool m_passed = false;
};

} // namespace kvmrtest
