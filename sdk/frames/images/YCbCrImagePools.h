#pragma once

// Process-wide pools of YCbCr images, one per image size. A pool starts with 10 empty images and
// does not grow: an image is lent out and returns to its pool when its last holder lets go; when
// a pool is empty a stand-alone image is made, which is simply freed when released. Images keep
// their buffers between uses. Safe from any thread: a registry mutex guards the pools, each
// pool's mutex its free list.

#include "frames/images/YCbCrImage.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bv {

// Images a pool holds when it is created.
inline constexpr int kYCbCrPoolSize = 10;

// An image of the pool of (width, height).
std::shared_ptr<YCbCrImage> pooledYCbCrImage(int32_t width, int32_t height);
// Images on the free list of that size's pool (creating the pool when it does not exist).
std::size_t freePooledYCbCrImages(int32_t width, int32_t height);

} // namespace bv
