/*
 * Maps 64-bit keys to a fixed set of texture slots and recycles the one used longest ago. After
 * reset has built the slots, a caller tries lookup and, on a miss, calls acquire, which overwrites
 * a slot's key and refills its textures. Both stamp the slot from one rising counter, and those
 * stamps alone decide which slot goes next.
 */
#include "debug/render/TextureCache.h"

#include "frames/images/CameraImage.h"
#include "render/gl/TextureObject.h"

#include <GL/glew.h>

#include <algorithm>

namespace bv {

// A negative capacity becomes 0; the cache can then be ready yet have no slots, and acquire
// returns an empty entry.
TextureCache::TextureCache(int32_t capacity, bool hasGray, bool hasDepth)
    : m_capacity(std::max(capacity, 0)), m_hasGray(hasGray), m_hasDepth(hasDepth)
{
}

TextureCache::~TextureCache() { release(); }

void TextureCache::releaseSlots()
{
    for (Slot& slot : m_slots) {
        if (slot.gray)
            slot.gray->release();
        if (slot.depth)
            slot.depth->release();
    }
    m_slots.clear();
}

void TextureCache::reset(OpenGLContextWrapper* context)
{
    if (m_ready)
        releaseSlots();
    m_context = context;
    // The vector is empty at this point, so resize makes every slot new, with a free key and stamp
    // 0.
    m_slots.resize(size_t(m_capacity));
    for (Slot& slot : m_slots) {
        if (m_hasGray)
            slot.gray = std::make_unique<TextureObject>();
        if (m_hasDepth)
            slot.depth = std::make_unique<TextureObject>();
    }
    m_useCounter = 0;
    m_ready = true;
}

void TextureCache::release()
{
    // Makes a repeated release harmless, such as the destructor's after an explicit one.
    if (!m_ready)
        return;
    releaseSlots();
    m_ready = false;
    m_context = nullptr;
}

TextureCache::Entry TextureCache::entryOf(const Slot& slot) const
{
    return Entry{slot.key, slot.gray.get(), slot.depth.get(), slot.lastUse};
}

int32_t TextureCache::slotOf(uint64_t key) const
{
    // Free slots carry kFreeKey and would match it, so a real id must not have that value.
    for (size_t i = 0; i < m_slots.size(); ++i)
        if (m_slots[i].key == key)
            return int32_t(i);
    return -1;
}

bool TextureCache::lookup(uint64_t key, Entry& entry)
{
    for (Slot& slot : m_slots)
        if (slot.key == key) {
            // Incremented before use, so stamp 0 stays reserved for slots never used and these are
            // taken first.
            slot.lastUse = ++m_useCounter;
            entry = entryOf(slot);
            return true;
        }
    return false;
}

TextureCache::Entry TextureCache::acquire(uint64_t key, const CameraImage* image, int32_t depthWidth,
                                          int32_t depthHeight, const std::function<void(uint32_t)>& render)
{
    if (!m_ready || m_slots.empty())
        return Entry();
    // With two slots, acquiring A and B stamps them 1 and 2; a lookup of A makes it 3, so
    // acquiring C replaces B.
    auto oldest = std::min_element(m_slots.begin(), m_slots.end(),
                                   [](const Slot& a, const Slot& b) { return a.lastUse < b.lastUse; });
    Slot& slot = *oldest;
    slot.key = key;
    slot.lastUse = ++m_useCounter;

    if (slot.gray && image && image->width > 0 && image->height > 0 && image->holdsRows(image->width)) {
        TextureObject& gray = *slot.gray;
        if (gray.width() != image->width || gray.height() != image->height || gray.format() != GL_RED) {
            gray.allocate(image->width, image->height, GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_NEAREST);
            ++m_grayAllocations;
        }
        if (gray.isCreated()) {
            gray.bind();
            // The unpack settings belong to the context, not the texture, so they are saved and
            // put back for other uploads.
            GLint alignment = 4, rowLength = 0;
            glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
            glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
            // With alignment 4, rows of 638 one-byte pixels would be read 640 bytes apart;
            // alignment 1 makes the row length alone set the spacing.
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(image->stride));
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image->width, image->height, GL_RED, GL_UNSIGNED_BYTE,
                            image->pixels.data());
            glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
            glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
            gray.unbind();
        }
    }
    if (slot.depth && depthWidth > 0 && depthHeight > 0) {
        TextureObject& depth = *slot.depth;
        if (depth.width() != depthWidth || depth.height() != depthHeight || depth.format() != GL_DEPTH_COMPONENT) {
            depth.allocateDepth(depthWidth, depthHeight);
            ++m_depthAllocations;
        }
        // An empty render is allowed: the depth texture is then sized but not drawn.
        if (render && depth.isCreated())
            render(depth.glId());
    }
    return entryOf(slot);
}

} // namespace bv
