// A program that records through the shared library and its public headers only: a session
// names its sensor, the recording takes camera poses, and the file it leaves is a finished
// recording whose depth-sensor record carries that name.

#include <KV/BVRFileWriter.h>
#include <KV/Matrix4.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Stands for KV::CaptureSession: the writer asks a session only for its sensor information.
struct NamedSession {
    KV::CaptureSessionSensorInfo sensorInfo() const
    {
        KV::CaptureSessionSensorInfo info;
        info.setSerial("bench-rig");
        return info;
    }
};

struct Packet {
    int32_t id;
    std::string payload;
};

std::vector<Packet> packetsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<Packet> packets;
    size_t at = 0;
    while (at + 16 <= bytes.size() && bytes.compare(at, 8, "borvanel") == 0) {
        int32_t id, size;
        std::memcpy(&id, bytes.data() + at + 8, 4);
        std::memcpy(&size, bytes.data() + at + 12, 4);
        packets.push_back({id, bytes.substr(at + 16, size_t(size))});
        at += 16 + size_t(size);
    }
    EXPECT_EQ(at, bytes.size());
    return packets;
}

TEST(KelvoraRecordingApiTest, RecordsASessionThroughTheSharedLibrary)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const std::filesystem::path dir = std::filesystem::path(root ? root : "/tmp") / "kv_api";
    std::filesystem::create_directories(dir);

    for (const bool useH264 : {false, true}) {
        const std::string path = (dir / (useH264 ? "h264.bvr" : "jpeg.bvr")).string();
        KV::BVRFileWriter writer;
        ASSERT_TRUE(writer.startWritingToFile(path.c_str(), NamedSession(), useH264));
        EXPECT_TRUE(writer.isWriting());
        EXPECT_FALSE(writer.startWritingToFile(path.c_str(), NamedSession(), useH264));
        // Empty frames are not valid and are not recorded.
        writer.writeDepthFrame(KV::DepthFrame());
        writer.writeColorFrame(KV::ColorFrame());
        writer.writeCameraPose(KV::Matrix4::identity().translated(1, 2, 3), 4.5);
        writer.finalizeWriting();
        EXPECT_FALSE(writer.isWriting());

        const std::vector<Packet> packets = packetsOf(path);
        std::vector<int32_t> ids;
        for (const Packet& p : packets)
            ids.push_back(p.id);
        EXPECT_EQ(ids, (std::vector<int32_t>{1, 3, 24, 19, 2, 25, 6}));
        ASSERT_GE(packets.size(), 3u);
        EXPECT_NE(packets[2].payload.find("bench-rig"), std::string::npos);
    }
}

} // namespace
