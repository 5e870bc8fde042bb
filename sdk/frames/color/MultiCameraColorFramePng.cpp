// PNG export of a multi-camera colour frame (cameras stacked top to bottom) and the luma of a PNG.

#include "frames/codecs/PngFiles.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/images/YCbCrImage.h"

#include <cstring>
#include <vector>

namespace KV {

bool writeMultiCameraColorFrameAsPng(const std::string& path, const MultiCameraColorFrame& frame,
                                     int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    const uint64_t total = uint64_t(width) * uint64_t(height) * 3;
    std::vector<uint8_t> rgb(total, 0);
    for (int i = 0; i < frame.getNumberOfCameras(); ++i) {
        const ColorFrame camera = frame.getColorFrame(i);
        const uint8_t* pixels = camera.rgbData();
        if (!pixels)
            continue;
        const uint64_t bytes = uint64_t(camera.width()) * uint64_t(camera.height()) * 3;
        const uint64_t offset = uint64_t(i) * bytes;
        // A camera that does not fit fails the export rather than writing past the image.
        if (bytes > total || offset > total - bytes || camera.rgbSize() < bytes)
            return false;
        std::memcpy(rgb.data() + offset, pixels, bytes);
    }
    return savePngFromRgbImage(rgb.data(), width, height, int64_t(width) * 3, path);
}

void readPngImage(const std::string& path, uint8_t*& pixels, int& width, int& height)
{
    YCbCrImage image;
    width = 0;
    height = 0;
    if (!loadPngAsYCbCr(path, image) || image.luma.width <= 0 || image.luma.height <= 0 ||
        !image.luma.holdsRows(image.luma.width)) {
        pixels = new uint8_t[0];
        return;
    }
    width = image.luma.width;
    height = image.luma.height;
    pixels = new uint8_t[size_t(width) * size_t(height)];
    for (int y = 0; y < height; ++y)
        std::memcpy(pixels + size_t(y) * size_t(width),
                    image.luma.pixels.data() + int64_t(y) * image.luma.stride, size_t(width));
}

} // namespace KV
