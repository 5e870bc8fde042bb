#pragma once

// The smallest whole files of a scene folder, for tests of what reads or checks one: a PLY mesh
// of one triangle, a keyframe recording of no keyframe (its metadata and end-of-file packet), and
// saved records (one empty record) for relocalizer.dat and tracker.dat. The file's kind follows
// its name.

#include "recording/BVRStreamWriter.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace scenefoldertest {

inline void writeWholeSceneFile(const std::filesystem::path& path)
{
    const std::string name = path.filename().string();
    if (path.extension() == ".ply") {
        std::ofstream(path) << "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                               "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
                               "end_header\n0 0 1\n1 0 1\n0 1 1\n3 0 1 2\n";
    } else if (path.extension() == ".bvr") {
        BVRStreamWriter writer;
        writer.open(path.string(), MetadataDepthSensorInfo::forRecording("unknown"), {});
        writer.finish();
    } else {
        // One record of each of the first two tags, no payload.
        const uint32_t records[4] = {0, 0, 1, 0};
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(records), sizeof records);
    }
}

} // namespace scenefoldertest
