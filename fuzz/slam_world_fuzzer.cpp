// The saved sparse SLAM World over arbitrary bytes: the payload of a saved tracker's World record
// (observation index, keyframe map with its frames, camera records and keypoint sets, window,
// IMU chains, sessions). A World that loads is exported as the map's clients export it, and what
// it writes must read back whole.

#include "fuzz_common.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/mesh/BigMesh.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/SparseMapMesh.h"
#include "slam/world/World.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const bv::SparseConfig& config()
{
    static const bv::SparseConfig instance;
    return instance;
}

// Two Worlds for the whole run: one loads the input, the other what the first writes.
bv::slam::World& world(int which)
{
    static const std::unique_ptr<bv::slam::World> worlds[2] = {
        std::make_unique<bv::slam::World>(config()), std::make_unique<bv::slam::World>(config())};
    return *worlds[which];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bv::slam::World& loaded = world(0);
    if (loaded.deserialize(ByteBuffer::view(data, size), 0) == 0)
        return 0;

    std::vector<Pose3f> poses;
    std::vector<bv::slam::MapPoint> points;
    std::vector<bv::slam::MapLine> lines;
    std::vector<bv::slam::FeatureRef> refs;
    bv::slam::exportKeyframePoses(loaded, poses);
    bv::slam::exportMapPoints(loaded, points, &refs);
    bv::slam::exportMapLines(loaded, config(), false, lines, &refs);
    bv::slam::exportMapLines(loaded, config(), true, lines, nullptr);
    bv::BigMesh mesh;
    bv::slam::buildMapMesh(loaded, config(), mesh);

    bv::MemoryBlockBuffer buffer;
    const uint64_t written = loaded.serialize(buffer);
    if (written == 0 ||
        world(1).deserialize(ByteBuffer::view(buffer.data(), written), 0) != written)
        std::abort(); // a loaded World must write what it reads back
    return 0;
}
