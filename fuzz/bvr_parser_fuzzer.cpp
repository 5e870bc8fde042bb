// Maravel's sensor recording reader: the metadata, then packet by packet (depth, colour with its
// JPEG pictures, motion), and the calibration built from the metadata, over arbitrary files.

#include "fuzz_common.h"

#include <marv/sensors/bvr_parser.h>
#include <ntk/camera/rgbd_calibration.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput(fuzz::freshFolder(), "input.bvr", data, size).toStdString();
    ntk::BvrParser parser;
    if (!parser.open(path))
        return 0;
    parser.buildCalibration();
    for (int packets = 0; packets < 10000 && parser.readNextPacket(); ++packets) {
    }
    return 0;
}
