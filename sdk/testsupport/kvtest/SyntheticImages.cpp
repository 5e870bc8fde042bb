/*
 * Computes three kinds of row-major test image in memory. The checkerboard and the colour chart
 * derive each pixel from the index of its square or block; the corner texture paints random shapes
 * one over another and then blurs the result. Nothing is kept between calls, and the texture's
 * randomness comes from its seed alone through a small integer generator.
 */
#include "kvtest/SyntheticImages.h"

#include <algorithm>
#include <cstdlib>

namespace kvtest {

std::vector<uint8_t> checkerboard(int width, int height, int square, int originX, int originY,
                                  uint8_t dark, uint8_t light)
{
    std::vector<uint8_t> image(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The added 1000 squares keep the dividend positive, so that the division rounds down
            // left of and above the origin too. With square 10 and originX 5, x = 4 gives 999 and
            // x = 5 gives 1000. The square starting at the origin has the even sum 2000 and is
            // dark.
            const int cx = (x - originX + 1000 * square) / square;
            const int cy = (y - originY + 1000 * square) / square;
            image[size_t(y) * width + x] = ((cx + cy) % 2) ? light : dark;
        }
    return image;
}

namespace {

// Small deterministic generator of the synthetic texture (values in 0 … 32767).
struct TextureRandom {
    uint32_t state;
    int next()
    {
        // A linear congruential step that relies on unsigned wrap-around. The upper bits are
        // returned because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        return int((state >> 16) & 0x7FFFu);
    }
    // Both ends are included, and hi must not be below lo: between(-3, 3) is -3 plus a remainder
    // of 0 to 6.
    int between(int lo, int hi) { return lo + next() % (hi - lo + 1); }
};

} // namespace

std::vector<uint8_t> cornerTexture(int width, int height, uint32_t seed)
{
    std::vector<uint8_t> image(size_t(width) * size_t(height), 128);
    // A zero width or height must leave here: between(0, width - 1) would otherwise take a
    // remainder by zero.
    if (width <= 0 || height <= 0)
        return image;
    TextureRandom random{seed};
    // One shape per 600 pixels: 320 × 240 gets 128 shapes, the largest reaching 40 pixels from the
    // centre. The lower bound of 4 below keeps the range between(3, largest) valid for tiny
    // images.
    const int shapes = std::max(1, width * height / 600);
    const int largest = std::max(4, std::min(width, height) / 6);
    for (int s = 0; s < shapes; ++s) {
        const int kind = random.between(0, 2);
        const int cx = random.between(0, width - 1);
        const int cy = random.between(0, height - 1);
        const int r = random.between(3, largest);
        const uint8_t grey = uint8_t(random.between(0, 255));
        // Triangle corners (kind 1), chosen around the centre.
        int tx[3], ty[3];
        // Drawn for every kind, so each shape uses twelve numbers. Adding, dropping or reordering
        // a draw changes the image that a seed gives.
        for (int i = 0; i < 3; ++i) {
            tx[i] = cx + random.between(-r, r);
            ty[i] = cy + random.between(-r, r);
        }
        const int rw = random.between(2, r);
        for (int y = std::max(0, cy - r); y <= std::min(height - 1, cy + r); ++y)
            for (int x = std::max(0, cx - r); x <= std::min(width - 1, cx + r); ++x) {
                bool inside = false;
                if (kind == 0) {
                    inside = std::abs(x - cx) <= rw && std::abs(y - cy) <= r;
                } else if (kind == 1) {
                    const auto edge = [&](int a, int b) {
                        return (tx[b] - tx[a]) * (y - ty[a]) - (ty[b] - ty[a]) * (x - tx[a]);
                    };
                    const int e0 = edge(0, 1), e1 = edge(1, 2), e2 = edge(2, 0);
                    // The random corners may run clockwise or anticlockwise, so the three edge
                    // values may be all non-negative or all non-positive inside.
                    inside = (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
                } else {
                    inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
                }
                if (inside)
                    image[size_t(y) * width + x] = grey;
            }
    }
    // A 3 × 3 binomial smoothing, edges replicated, so that corners span a pixel or two.
    std::vector<uint8_t> smooth(image.size());
    const int weights[3] = {1, 2, 1};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int sx = std::clamp(x + dx, 0, width - 1);
                    const int sy = std::clamp(y + dy, 0, height - 1);
                    sum += weights[dx + 1] * weights[dy + 1] * image[size_t(sy) * width + sx];
                }
            // The nine weights add up to 16 and the 8 rounds to nearest. All neighbours at 255
            // give 4088 / 16 = 255, so the byte cannot overflow.
            smooth[size_t(y) * width + x] = uint8_t((sum + 8) / 16);
        }
    return smooth;
}

std::vector<uint8_t> colourChart(int width, int height, int block)
{
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int bx = x / block;
            const int by = y / block;
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            // The channels stay within 40 to 219. Red follows the block column, green the block
            // row and blue their sum: column 4 has red 40 + 212 % 180 = 72. The block size must
            // not be zero.
            p[0] = uint8_t(40 + (bx * 53) % 180);
            p[1] = uint8_t(40 + (by * 71) % 180);
            p[2] = uint8_t(40 + ((bx + by) * 29) % 180);
        }
    return rgb;
}

} // namespace kvtest
