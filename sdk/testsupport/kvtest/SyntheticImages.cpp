#include "kvtest/SyntheticImages.h"

namespace kvtest {

std::vector<uint8_t> checkerboard(int width, int height, int square, int originX, int originY,
                                  uint8_t dark, uint8_t light)
{
    std::vector<uint8_t> image(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int cx = (x - originX + 1000 * square) / square;
            const int cy = (y - originY + 1000 * square) / square;
            image[size_t(y) * width + x] = ((cx + cy) % 2) ? light : dark;
        }
    return image;
}

std::vector<uint8_t> colourChart(int width, int height, int block)
{
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int bx = x / block;
            const int by = y / block;
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(40 + (bx * 53) % 180);
            p[1] = uint8_t(40 + (by * 71) % 180);
            p[2] = uint8_t(40 + ((bx + by) * 29) % 180);
        }
    return rgb;
}

} // namespace kvtest
