// Test helper: writes a synthetic colour frame and a depth frame into a POSIX shared-memory
// object, as a capture process hands frames to another process.
//
//   kv_shm_frame_writer <shared-memory name>
//
// Layout of the object: uint64 colour block size, uint64 depth block size, the colour block, then
// the depth block. The colour frame is 64 × 48 with a ramp of luma values (x + 2y) and a lens
// with k1 = −0.1; the depth frame is 32 × 24 at 1500 mm. Exit status 0 on success.

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_shm_frame_writer <shared-memory name>\n");
        return 2;
    }
    auto colour = ColorFrameData::create();
    colour->allocatePlanes(64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            colour->planes->luma.pixels.data()[y * 64 + x] = uint8_t(x + 2 * y);
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(64, 48, 50, 50, 32, 24, -0.1f, 0, 0, 0, 0);
    m.cameraKind = 2;
    m.timestamp = 12.0;
    colour->setMetadata(m);
    const KV::ColorFrame colourFrame(new KV::ColorFrame::That(colour));

    auto depth = std::make_shared<DepthFrameData>();
    depth->metadata.recordedIntrinsics = KV::Intrinsics(32, 24, 30, 30, 16, 12, 0, 0, 0, 0, 0);
    depth->metadata.depthSource = 3;
    depth->metadata.recordedTimestamp = 12.0;
    depth->millimeterImage.allocate(32, 24);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x)
            depth->millimeterImage.row(y)[x] = 1500;
    const KV::DepthFrame depthFrame(new KV::DepthFrame::That(depth));

    const uint64_t colourSize = colourFrame.serializeToSharedMemory(nullptr, 0, KV::OwnImage);
    const uint64_t depthSize = depthFrame.serializeToSharedMemory(nullptr, 0, KV::OwnImage);
    const uint64_t total = 16 + colourSize + depthSize;
    const int fd = shm_open(argv[1], O_CREAT | O_RDWR, 0600);
    if (fd < 0 || ftruncate(fd, off_t(total)) != 0)
        return 1;
    void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED)
        return 1;
    uint8_t* bytes = static_cast<uint8_t*>(mapped);
    std::memcpy(bytes, &colourSize, 8);
    std::memcpy(bytes + 8, &depthSize, 8);
    const bool ok =
        colourFrame.serializeToSharedMemory(bytes + 16, colourSize, KV::OwnImage) == colourSize &&
        depthFrame.serializeToSharedMemory(bytes + 16 + colourSize, depthSize, KV::OwnImage) ==
            depthSize;
    munmap(mapped, total);
    return ok ? 0 : 1;
}
