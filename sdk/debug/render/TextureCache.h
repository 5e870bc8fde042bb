#pragma once

// A fixed number of GPU texture slots keyed by a 64-bit id (a keyframe's, for instance) and
// reused in least-recently-used order. Each slot can hold a grey image texture and a depth
// texture; the depth is drawn into its texture by a callable the user gives.
//
// Unusable until reset gives it a GL context; used by one thread with that context current.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CameraImage;

namespace bv {

class OpenGLContextWrapper;
class TextureObject;

class TextureCache
{
public:
    // Key of a free slot.
    static constexpr uint64_t kFreeKey = ~uint64_t(0);

    // A view of one slot; the textures belong to the cache.
    struct Entry
    {
        uint64_t key = kFreeKey;
        TextureObject* gray = nullptr;  // null when grey textures are off
        TextureObject* depth = nullptr; // null when depth textures are off
        uint32_t lastUse = 0;           // 0 when never used
    };

    TextureCache(int32_t capacity, bool hasGray, bool hasDepth);
    // Releases the textures when ready; the context must be current then.
    ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // Releases the slots' textures when ready, then makes capacity free slots with empty
    // textures for context.
    void reset(OpenGLContextWrapper* context);
    // Releases every texture and forgets the context; the cache is unusable until reset.
    void release();

    // The slot holding key (counting a use); false when none does.
    bool lookup(uint64_t key, Entry& entry);
    // Gives key the least recently used slot (the lowest index on ties): the grey texture takes
    // image's pixels (reallocated only when its size or format changed), the depth texture is
    // sized depthWidth × depthHeight and handed to render by its GL name. Callers look the key up
    // first. A cache that is not ready gives an empty entry.
    Entry acquire(uint64_t key, const CameraImage* image, int32_t depthWidth, int32_t depthHeight,
                  const std::function<void(uint32_t)>& render);

    bool ready() const { return m_ready; }
    // Index of the slot holding key, −1 when none (no use counted).
    int32_t slotOf(uint64_t key) const;
    // Texture (re)allocations since construction, grey and depth.
    int64_t grayAllocations() const { return m_grayAllocations; }
    int64_t depthAllocations() const { return m_depthAllocations; }

private:
    struct Slot
    {
        uint64_t key = kFreeKey;
        std::unique_ptr<TextureObject> gray;
        std::unique_ptr<TextureObject> depth;
        uint32_t lastUse = 0;
    };
    Entry entryOf(const Slot& slot) const;
    void releaseSlots();

    OpenGLContextWrapper* m_context = nullptr;
    std::vector<Slot> m_slots;
    uint32_t m_useCounter = 0;
    bool m_ready = false;
    int32_t m_capacity;
    bool m_hasGray;
    bool m_hasDepth;
    int64_t m_grayAllocations = 0;
    int64_t m_depthAllocations = 0;
};

} // namespace bv
