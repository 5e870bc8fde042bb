/*
 * Manages one GL_TEXTURE_2D with a single mip level, together with the size, format and type it
 * was allocated with. The allocate variants all go through allocate, and upload reuses the
 * recorded format and type, so the caller's pixels must have that layout. Allocation and upload
 * put back the caller's texture binding and unpack alignment, while bind and unbind change the
 * binding for good.
 */
#include "render/gl/TextureObject.h"

#include <GL/glew.h>

#include <utility>

namespace bv {

namespace {

// Counts the bytes of client pixel data, not of GL's internal storage: GL_RGBA with GL_FLOAT gives
// 4 × 4 = 16, and depth read as GL_UNSIGNED_INT gives 1 × 4 = 4.
size_t bytesPerTexel(GLenum format, GLenum type)
{
    size_t channels = 1;
    switch (format) {
    case GL_RG: channels = 2; break;
    case GL_RGB:
    case GL_BGR: channels = 3; break;
    case GL_RGBA:
    case GL_BGRA: channels = 4; break;
    default: channels = 1; break;
    }
    size_t size = 1;
    switch (type) {
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT: size = 2; break;
    case GL_UNSIGNED_INT:
    case GL_INT:
    case GL_FLOAT: size = 4; break;
    default: size = 1; break;
    }
    return channels * size;
}

// Keeps the caller's GL_TEXTURE_2D binding and unpack alignment across an allocation or upload.
class TextureStateSaver
{
public:
    TextureStateSaver()
    {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_binding);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_alignment);
        // Uploads are taken as tightly packed. With an alignment of 4, GL would step 8 bytes per
        // row through a 5-pixel R8 image and skew it.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    }
    ~TextureStateSaver()
    {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_binding));
        glPixelStorei(GL_UNPACK_ALIGNMENT, m_alignment);
    }

private:
    GLint m_binding = 0;
    GLint m_alignment = 4;
};

} // namespace

TextureObject::TextureObject(TextureObject&& other) noexcept { *this = std::move(other); }

TextureObject& TextureObject::operator=(TextureObject&& other) noexcept
{
    if (this != &other) {
        m_name = other.m_name;
        m_width = other.m_width;
        m_height = other.m_height;
        m_byteSize = other.m_byteSize;
        m_format = other.m_format;
        m_type = other.m_type;
        other.forget();
    }
    return *this;
}

bool TextureObject::allocate(int32_t width, int32_t height, uint32_t internalFormat, uint32_t format,
                             uint32_t type, uint32_t filter)
{
    // The old texture goes first, even if the new size is then refused, so a failed allocate
    // leaves the object empty.
    release();
    GLint maximum = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maximum);
    if (width <= 0 || height <= 0 || width > maximum || height > maximum)
        return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    TextureStateSaver saved;
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Only level 0 exists, so filter has to be one without mipmaps; GL's default minifying filter
    // would leave the texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), width, height, 0, format, type, nullptr);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return false;
    }
    // Fields are filled in only after GL accepted the storage, so a nonzero name means a usable
    // size and format.
    m_name = name;
    m_width = width;
    m_height = height;
    m_format = format;
    m_type = type;
    // Computed in size_t: 1920 × 1080 in RGBA bytes is 4 × 1920 × 1080 = 8294400.
    m_byteSize = bytesPerTexel(format, type) * static_cast<size_t>(width) * static_cast<size_t>(height);
    return true;
}

bool TextureObject::allocateDepth(int32_t width, int32_t height)
{
    if (!allocate(width, height, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, GL_LINEAR))
        return false;
    // allocate has already restored the caller's binding, so the texture is bound again under a
    // new saver.
    TextureStateSaver saved;
    glBindTexture(GL_TEXTURE_2D, m_name);
    // Sampling through a shadow sampler then yields a comparison result instead of the depth: it
    // passes where the reference is at most the stored value.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    return true;
}

bool TextureObject::allocateR8(int32_t width, int32_t height, uint32_t filter)
{
    return allocate(width, height, GL_R8, GL_RED, GL_UNSIGNED_BYTE, filter);
}

bool TextureObject::allocateLuma(int32_t width, int32_t height)
{
    return allocate(width, height, GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_LINEAR);
}

bool TextureObject::allocateChroma(int32_t width, int32_t height)
{
    // Two channels in one texel, so 960 × 540 takes 2 × 960 × 540 = 1036800 bytes.
    return allocate(width, height, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, GL_LINEAR);
}

bool TextureObject::upload(const void* pixels)
{
    if (!m_name || !pixels)
        return false;
    TextureStateSaver saved;
    glBindTexture(GL_TEXTURE_2D, m_name);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_width, m_height, m_format, m_type, pixels);
    return true;
}

void TextureObject::bind() const { glBindTexture(GL_TEXTURE_2D, m_name); }

void TextureObject::unbind() const { glBindTexture(GL_TEXTURE_2D, 0); }

void TextureObject::release()
{
    if (m_name) {
        const GLuint name = m_name;
        glDeleteTextures(1, &name);
    }
    forget();
}

// Clears the record without a GL call; the texture itself must already be deleted or handed to
// another object.
void TextureObject::forget()
{
    m_name = 0;
    m_width = m_height = 0;
    m_byteSize = 0;
    m_format = m_type = 0;
}

} // namespace bv
