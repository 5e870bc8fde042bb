// An OBJ mesh folder: the input is a list of files, each a name byte (an index into the files
// below), a 16-bit little-endian length and the content. The mesh is loaded as a user's mesh
// is; its material file and texture come from the same folder. Loading never throws.

#include "fuzz_common.h"

#include "frames/images/CameraImage.h"
#include "frames/mesh/BigMesh.h"

#include <QFile>

#include <cstdlib>

namespace {

const char* const kFiles[] = {
    "mesh.obj", "mesh.mtl", "mesh.png", "other.mtl", "textures/t.png", "t.jpg", "t.bmp",
};
constexpr size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString folder = fuzz::freshFolder() + "/mesh";
    fuzz::writeInput(folder, kFiles[0], nullptr, 0);
    fuzz::writePackedFiles(folder, data, size, kFiles, kFileCount);
    bv::BigMesh mesh;
    std::string error;
    const bool loaded = mesh.load(QFile::encodeName(folder + "/" + kFiles[0]).toStdString(), &error);
    if (!loaded && error.empty())
        std::abort(); // a failure always says why
    if (loaded && mesh.texture) {
        const CameraImage& texture = *mesh.texture;
        volatile uint32_t sum = 0;
        for (uint64_t i = 0; i < texture.pixels.size(); ++i)
            sum = sum + texture.pixels.data()[i];
    }
    return 0;
}
