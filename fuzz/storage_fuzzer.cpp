// YAML and XML files read through the file storage: calibrations, bounding boxes and YAML image
// planes. The first byte picks the file name's extension and the loader.

#include "fuzz_common.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/bounding_box.h>
#include <ntk/image/raw_image_files.h>
#include <ntk/utils/debug.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const kNames[3] = {"file.yml", "file.xml", "file.yaml"};
    const QString path = fuzz::writeInput(fuzz::freshFolder(), kNames[data[0] % 3], data + 1, size - 1);
    try {
        switch ((data[0] / 3) % 3) {
        case 0: {
            ntk::RGBDCalibration calibration;
            calibration.loadFromFile(path);
            break;
        }
        case 1: ntk::loadBoundingBox(path); break;
        default: ntk::readMatYaml(path); break;
        }
    } catch (const ntk::exception&) {
    }
    return 0;
}
