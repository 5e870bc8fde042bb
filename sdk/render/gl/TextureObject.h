#pragma once

// Holder of one GL texture on GL_TEXTURE_2D: its name, size, byte size and pixel format. Every
// operation needs the owning context (or one sharing with it) current; the holder makes no GL call on its own
// destruction, so its owner calls release with the context current.

#include <cstddef>
#include <cstdint>

namespace bv {

class TextureObject
{
public:
    TextureObject() = default;
    TextureObject(const TextureObject&) = delete;
    TextureObject& operator=(const TextureObject&) = delete;
    TextureObject(TextureObject&& other) noexcept;
    TextureObject& operator=(TextureObject&& other) noexcept;
    ~TextureObject() = default;

    // The texture name; 0 for an empty holder.
    uint32_t glId() const { return m_name; }
    bool isCreated() const { return m_name != 0; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    // Bytes of the whole image as upload expects it.
    size_t byteSize() const { return m_byteSize; }
    // The pixel format and type upload reads (GL enums).
    uint32_t format() const { return m_format; }

    // Each allocation releases what the holder had and makes a new texture (clamped to the edge);
    // false, with the holder empty, for a size outside 1..GL_MAX_TEXTURE_SIZE or a GL error.
    // 24-bit depth (GL_DEPTH_COMPONENT, unsigned int), linear filter, compared (less or equal)
    // against the texture coordinate's reference.
    bool allocateDepth(int32_t width, int32_t height);
    // One 8-bit channel (GL_R8) with the given filter (GL_NEAREST or GL_LINEAR).
    bool allocateR8(int32_t width, int32_t height, uint32_t filter);
    // The planes of a bi-planar YCbCr image: luma in one 8-bit channel, chroma (Cb, Cr) in two.
    bool allocateLuma(int32_t width, int32_t height);
    bool allocateChroma(int32_t width, int32_t height);
    // Any layout: internal format, pixel format and type of the uploads, filter (GL enums).
    bool allocate(int32_t width, int32_t height, uint32_t internalFormat, uint32_t format, uint32_t type,
                  uint32_t filter);
    // The same with the arguments in the order the mesh code passes them: pixel format before
    // internal format.
    bool allocate2D(int32_t width, int32_t height, uint32_t format, uint32_t internalFormat, uint32_t type,
                    uint32_t filter)
    {
        return allocate(width, height, internalFormat, format, type, filter);
    }

    // Replaces the whole image with pixels (byteSize() bytes, rows packed without padding);
    // false when no texture is held or pixels is null.
    bool upload(const void* pixels);

    // Binds the texture (0 when empty) to GL_TEXTURE_2D of the active unit; unbind binds 0.
    void bind() const;
    void unbind() const;

    // Deletes the texture and empties the holder.
    void release();

private:
    void forget();

    uint32_t m_name = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    size_t m_byteSize = 0;
    uint32_t m_format = 0;
    uint32_t m_type = 0;
};

} // namespace bv
