#pragma once

// marv::ImageGrid: the pixel grid of the optimised-pose colouring (intensity, gradient and depth
// images of floats, masks of bytes, wrapped colour images), rows stored one after another:
// pixel (x, y) is element x + y * width. Sub-pixel reads go through one bilinear rule.

#include <ntk/image/image_decode_buffer.h>

#include <cstdint>

namespace marv {

class ImageGrid
{
public:
    ImageGrid() = default;
    // A byte grid; the pixels are not initialised.
    ImageGrid(int width, int height);
    // Deep copy: the copy owns its bytes, whatever the source wraps.
    ImageGrid(const ImageGrid& other);
    ImageGrid& operator=(const ImageGrid& other);

    // Sizes the grid for `bytesPerPixel`-byte pixels (storage resize: the block is kept when it is
    // large enough; new bytes are not initialised).
    void resize(int width, int height, int bytesPerPixel);
    void resizeFloat(int width, int height) { resize(width, height, 4); }
    // Wraps the caller's pixels (three bytes per pixel, a colour image) without copying; freed
    // by the grid when `owned`, else handed back through `release`.
    void wrapColor(int width, int height, unsigned char* data, bool owned,
                   ntk::ImageDecodeBuffer::ReleaseCallback release = {});

    int width() const { return m_width; }
    int height() const { return m_height; }
    bool empty() const { return m_width <= 0 || m_height <= 0; }
    float* floats() { return reinterpret_cast<float*>(m_storage.data()); }
    const float* floats() const { return reinterpret_cast<const float*>(m_storage.data()); }
    unsigned char* bytes() { return m_storage.data(); }
    const unsigned char* bytes() const { return m_storage.data(); }
    float& floatAt(int x, int y) { return floats()[x + y * m_width]; }
    float floatAt(int x, int y) const { return floats()[x + y * m_width]; }
    unsigned char& byteAt(int x, int y) { return bytes()[x + y * m_width]; }
    unsigned char byteAt(int x, int y) const { return bytes()[x + y * m_width]; }
    const ntk::ImageDecodeBuffer& storage() const { return m_storage; }

    // Bilinear value at (x, y) of a float grid (floatBilinearAt) or a byte grid (byteBilinearAt,
    // bytes read as 0..255). Pixel (i, j) has its centre at (i + 0.5, j + 0.5); the base pixel is
    // clamped into the grid and a neighbour outside it takes the base pixel's value, so nothing
    // outside the grid is read. Single precision throughout.
    float floatBilinearAt(float x, float y) const;
    float byteBilinearAt(float x, float y) const;

    // A float copy of a byte grid (values 0..255).
    ImageGrid bytesAsFloats() const;

private:
    ntk::ImageDecodeBuffer m_storage;
    int m_width = 0;
    int m_height = 0;
};

} // namespace marv
