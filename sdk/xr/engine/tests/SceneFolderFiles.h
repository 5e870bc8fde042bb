#pragma once

// The smallest whole files of a scene folder, for tests of what reads or checks one: a PLY mesh
// of one triangle, a keyframe recording of no keyframe (its metadata and end-of-file packet), and
// the saved records of a keyframe index (each empty) for relocalizer.dat and of a tracker (its
// version byte and an empty World) for tracker.dat. The file's kind follows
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
    } else if (name == "relocalizer.dat") {
        // The records of a saved keyframe index, in the order it writes them, without payloads.
        std::ofstream out(path, std::ios::binary);
        for (const uint32_t tag : {0u, 9u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 11u}) {
            const uint32_t header[2] = {tag, 0};
            out.write(reinterpret_cast<const char*>(header), sizeof header);
        }
    } else {
        // The two records of a saved tracker: its version byte, an empty World.
        const uint32_t version[2] = {0, 1}, world[2] = {1, 0};
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(version), sizeof version);
        out.put(1);
        out.write(reinterpret_cast<const char*>(world), sizeof world);
    }
}

} // namespace scenefoldertest
