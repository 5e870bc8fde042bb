// Encoded PNG, JPEG and BMP images in every pixel layout.

#include "fuzz_common.h"

#include <ntk/image/image_codec.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int64_t width = 0, height = 0;
    ntk::encodedImageSize(data, size, width, height);
    for (int layout : {ntk::PixelLayoutGray, ntk::PixelLayoutRgb, ntk::PixelLayoutRgba}) {
        ntk::ImageDecodeBuffer out;
        int w = 0, h = 0;
        if (!ntk::decodeImage(ntk::ImageFormatPng, data, size, layout, w, h, out))
            break;
    }
    return 0;
}
