// A frame folder: the input is a list of files, each a name byte (an index into the files a frame
// folder holds), a 16-bit little-endian length and the content. The folder is loaded and
// processed as a recorded frame is; only ntk::exception may leave the loader.

#include "fuzz_common.h"

#include <ntk/camera/rgbd_image.h>
#include <ntk/camera/rgbd_processor.h>
#include <ntk/camera/sensor_rgbd_processors.h>
#include <ntk/utils/debug.h>

namespace {

const char* const kFiles[] = {
    "raw/color.png", "raw/color.bmp", "raw/color.jpg", "color.png", "raw/depth.raw", "raw/depth.yml",
    "raw/depth16bits.raw", "raw/depth16bits.yml", "raw/depth16bits.lzf", "raw/depth16bits.lz4",
    "raw/amplitude.raw", "raw/amplitude.yml", "raw/intensity.png", "calibration.yml", "serial",
    "grabber-type", "timestamp", "version", "rgb_pose.avs", "sensor_properties.txt", "sensor_motion.txt",
};
constexpr size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString folder = fuzz::freshFolder() + "/view";
    size_t pos = 0;
    while (pos + 3 <= size) {
        const size_t index = data[pos] % kFileCount;
        const size_t length = std::min<size_t>(size_t(data[pos + 1]) | (size_t(data[pos + 2]) << 8), size - pos - 3);
        fuzz::writeInput(folder, kFiles[index], data + pos + 3, length);
        pos += 3 + length;
    }
    ntk::RGBDProcessorParams params;
    params.grabberType = "openni2";
    params.computeMapping = true;
    std::unique_ptr<ntk::RGBDProcessor> processor = ntk::createRGBDProcessor(params);
    ntk::RGBDImage frame;
    try {
        frame.loadFromDir(folder, ntk::Ptr<ntk::RGBDCalibration>(), processor.get());
    } catch (const ntk::exception&) {
    }
    return 0;
}
