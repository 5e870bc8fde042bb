// PLY meshes as the scan loader reads them.

#include "fuzz_common.h"

#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeInput(fuzz::freshFolder(), "mesh.ply", data, size);
    ntk::Mesh mesh;
    try {
        mesh.loadFromPlyFile(path);
    } catch (const ntk::exception&) {
    }
    return 0;
}
