// OBJ meshes whose material files name textures a hostile user chose: absolute paths, paths
// leading out of the mesh's folder, devices, links and images far larger than any texture. The
// geometry loads, the texture is left out, and nothing outside the mesh's folder is read; a
// texture in the folder (or below it) still loads. The hostile loads also run in a child whose
// address space is limited.

#include "frames/codecs/ImageCodec.h"
#include "frames/images/CameraImage.h"
#include "frames/mesh/BigMesh.h"

#include "kvtest/BoundedChild.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hostile_mesh_texture_test {

namespace fs = std::filesystem;
using bv::BigMesh;

constexpr const char* kFolderVariable = "KV_HOSTILE_MESH_FOLDER";
constexpr const char* kChildTest = "HostileMeshTextureChild.LoadsEveryCraftedMesh";
constexpr uint64_t kExtraAddressSpace = uint64_t(64) << 20;
constexpr unsigned kChildSeconds = 120;

void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A 2 × 2 RGB PNG.
std::vector<uint8_t> smallPng()
{
    const uint8_t pixels[12] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    ByteBuffer png;
    EXPECT_TRUE(encodeImageToByteBuffer(kImagePng, pixels, sizeof pixels, kPixelRgb8, 2, 6, 2, png, 1.0f));
    return std::vector<uint8_t>(png.data(), png.data() + png.size());
}

// The CRC-32 that ends every PNG chunk (over its type and data).
uint32_t pngCrc(const uint8_t* bytes, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// A small PNG whose header (with its checksum) claims 16384 × 16384 pixels.
std::vector<uint8_t> giantPng()
{
    std::vector<uint8_t> png = smallPng();
    constexpr size_t kHeaderType = 12, kHeaderData = 16, kHeaderCrc = 29;
    for (size_t side = 0; side < 2; ++side) {
        const uint8_t bigEndian[4] = {0, 0, 0x40, 0};
        std::copy(bigEndian, bigEndian + 4, png.begin() + long(kHeaderData + 4 * side));
    }
    const uint32_t crc = pngCrc(png.data() + kHeaderType, kHeaderCrc - kHeaderType);
    for (int i = 0; i < 4; ++i)
        png[kHeaderCrc + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    return png;
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
}

// A mesh "<name>.obj" in `folder` whose material file "<name>.mtl" names `texture`.
std::string writeMesh(const fs::path& folder, const std::string& name, const std::string& texture,
                      const std::string& materialFile = "")
{
    const std::string material = materialFile.empty() ? name + ".mtl" : materialFile;
    writeText(folder / (name + ".obj"), "mtllib " + material +
                                            "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                            "usemtl m\nf 1/1 2/2 3/3\n");
    if (materialFile.empty())
        writeText(folder / material, "newmtl m\nmap_Kd " + texture + "\n");
    return (folder / (name + ".obj")).string();
}

struct Crafted {
    std::string mesh;
    bool textured;
};

// The crafted folder: a mesh folder with one mesh per case, and a PNG outside it.
std::vector<Crafted> writeCraftedFolder(const fs::path& root)
{
    const fs::path folder = root / "mesh";
    const fs::path outside = root / "outside.png";
    writeBytes(outside, smallPng());
    writeBytes(folder / "texture.png", smallPng());
    writeBytes(folder / "textures" / "below.png", smallPng());
    writeBytes(folder / "giant.png", giantPng());
    fs::create_symlink("/dev/zero", folder / "zero.png");
    fs::create_symlink(outside, folder / "link-out.png");
    fs::create_directories(folder / "dir.png");
    writeText(root / "outside.mtl", "newmtl m\nmap_Kd mesh/texture.png\n");

    return {
        {writeMesh(folder, "plain", "texture.png"), true},
        {writeMesh(folder, "below", "textures/below.png"), true},
        {writeMesh(folder, "absolute", outside.string()), false},
        {writeMesh(folder, "up", "../outside.png"), false},
        {writeMesh(folder, "up-and-back", "textures/../../mesh/texture.png"), false},
        {writeMesh(folder, "device", "/dev/zero"), false},
        {writeMesh(folder, "linked-device", "zero.png"), false},
        {writeMesh(folder, "linked-out", "link-out.png"), false},
        {writeMesh(folder, "folder", "dir.png"), false},
        {writeMesh(folder, "giant", "giant.png"), false},
        {writeMesh(folder, "missing", "missing.png"), false},
        {writeMesh(folder, "device-material", "", "/dev/zero"), false},
        {writeMesh(folder, "material-up", "", "../outside.mtl"), false},
    };
}

void loadCraftedMeshes(const std::vector<Crafted>& crafted)
{
    for (const Crafted& c : crafted) {
        SCOPED_TRACE(c.mesh);
        BigMesh mesh;
        std::string error;
        ASSERT_TRUE(mesh.load(c.mesh, &error)) << error;
        EXPECT_EQ(mesh.vertexCount(), 3);
        EXPECT_EQ(mesh.faces.size(), 1u);
        if (!c.textured) {
            EXPECT_EQ(mesh.texture, nullptr);
            continue;
        }
        ASSERT_NE(mesh.texture, nullptr);
        ASSERT_EQ(mesh.texture->width, 2);
        ASSERT_EQ(mesh.texture->height, 2);
        EXPECT_EQ(mesh.texture->pixels.data()[0], 10);
        EXPECT_EQ(mesh.texture->pixels.data()[11], 120);
    }
}

class HostileMeshTexture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* root = std::getenv("MARAVEL_TEST_TMP");
        // One folder a process: CTest runs the cases side by side, all with the same seed.
        m_root = fs::path(root ? root : "/tmp") / "kv_frames" / ("hostile_mesh_" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        m_crafted = writeCraftedFolder(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
    std::vector<Crafted> m_crafted;
};

TEST_F(HostileMeshTexture, OnlyRegularFilesInsideTheMeshFolderAreRead)
{
    loadCraftedMeshes(m_crafted);
}

// The child half: the same loads within an address space far below the giant texture's.
TEST(HostileMeshTextureChild, LoadsEveryCraftedMesh)
{
    const char* root = std::getenv(kFolderVariable);
    if (!root)
        GTEST_SKIP() << "runs as the child of HostileMeshTexture.LoadsWithinALimit";
    std::vector<Crafted> crafted;
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "mesh"))
        if (entry.path().extension() == ".obj") {
            const std::string stem = entry.path().stem().string();
            crafted.push_back({entry.path().string(), stem == "plain" || stem == "below"});
        }
    ASSERT_EQ(crafted.size(), 13u);
    loadCraftedMeshes(crafted);
}

TEST_F(HostileMeshTexture, LoadsWithinALimit)
{
    EXPECT_EQ(kvtest::runTestInBoundedChild(kChildTest, kFolderVariable, m_root.string(),
                                            kExtraAddressSpace, kChildSeconds),
              0);
}

} // namespace hostile_mesh_texture_test
