#pragma once

// The scene files of the scene tests: a tracker state file their trackers take (any file holding
// the word "state", written as the two records of a saved tracker so that the scene-folder check
// passes it), a relocaliser file holding the records of a saved keyframe index, and a keyframe
// recording of no keyframe.

#include "recording/BVRStreamWriter.h"

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

namespace scenetest {

inline bool isStateFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find("state") != std::string::npos;
}

// Records of `tags` in order, the last one holding `payload`, the others empty.
inline void writeRecords(const std::string& path, std::initializer_list<uint32_t> tags, const std::string& payload)
{
    std::ofstream out(path, std::ios::binary);
    size_t left = tags.size();
    for (const uint32_t tag : tags) {
        const uint32_t header[2] = {tag, --left == 0 ? uint32_t(payload.size()) : 0u};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        if (left == 0)
            out << payload;
    }
}

// A saved tracker's two records: its version byte, then its World (here the word "state").
inline void writeStateFile(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    const uint32_t version[2] = {0, 1}, world[2] = {1, 5};
    out.write(reinterpret_cast<const char*>(version), sizeof version);
    out.put(1);
    out.write(reinterpret_cast<const char*>(world), sizeof world);
    out << "state";
}

inline void writeRelocalizerFile(const std::string& path, const std::string& payload = "index bytes")
{
    writeRecords(path, {0, 9, 2, 3, 4, 5, 6, 7, 8, 12, 11}, payload);
}

inline void writeKeyframeRecording(const std::string& path)
{
    BVRStreamWriter writer;
    writer.open(path, MetadataDepthSensorInfo::forRecording("unknown"), {});
    writer.finish();
}

} // namespace scenetest
