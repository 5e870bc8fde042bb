/*
 * Lends images out as shared pointers whose deleter puts them back on the free list they came
 * from. The registry mutex is held while a pool is looked up or created, and a pool's mutex while
 * its free list is changed or counted; the two are never held together here, so no lock order
 * arises.
 */
#include "frames/images/YCbCrImagePools.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace bv {

namespace {

struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<YCbCrImage>> free;
};

struct Registry {
    std::mutex mutex;
    // Ordered by width, then height.
    std::map<std::pair<int32_t, int32_t>, std::shared_ptr<Pool>> pools;
};

Registry& registry()
{
    // Never destroyed: images may return to their pool during exit.
    static Registry* instance = new Registry;
    return *instance;
}

std::shared_ptr<Pool> poolOf(int32_t width, int32_t height)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // operator[] inserts a null entry for a new size, and the reference lets the block below fill
    // that entry in place.
    std::shared_ptr<Pool>& pool = r.pools[{width, height}];
    if (!pool) {
        pool = std::make_shared<Pool>();
        // Only the pool's own images return to it, so the list never reallocates on a return.
        pool->free.reserve(kYCbCrPoolSize);
        for (int i = 0; i < kYCbCrPoolSize; ++i)
            pool->free.push_back(std::make_unique<YCbCrImage>());
    }
    return pool;
}

} // namespace

// The size only selects the pool. A new image comes without planes and a reused one with its
// former contents, so the caller has to allocate and fill it.
std::shared_ptr<YCbCrImage> pooledYCbCrImage(int32_t width, int32_t height)
{
    std::shared_ptr<Pool> pool = poolOf(width, height);
    std::unique_ptr<YCbCrImage> image;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (!pool->free.empty()) {
            image = std::move(pool->free.back());
            pool->free.pop_back();
        }
    }
    if (!image)
        return std::make_shared<YCbCrImage>();
    // The deleter's copy of pool keeps the pool alive while the image is out. The pool's lock is
    // already released here, which matters because the deleter takes it itself.
    return std::shared_ptr<YCbCrImage>(image.release(), [pool](YCbCrImage* returned) {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->free.emplace_back(returned);
    });
}

// The count is a snapshot: other threads may take or return images as soon as the lock is
// released.
std::size_t freePooledYCbCrImages(int32_t width, int32_t height)
{
    std::shared_ptr<Pool> pool = poolOf(width, height);
    std::lock_guard<std::mutex> lock(pool->mutex);
    return pool->free.size();
}

} // namespace bv
