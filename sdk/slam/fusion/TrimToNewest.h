#pragma once

// Bounds a time-ordered buffer by keeping its newest entries.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bv {

// When buffer holds more than maxCount entries, the newest keepCount move to the front in their
// order and the buffer shrinks to keepCount; otherwise nothing changes.
template <typename T>
void trimToNewest(std::vector<T>& buffer, size_t maxCount, size_t keepCount)
{
    if (buffer.size() <= maxCount)
        return;
    const size_t keep = std::min(keepCount, buffer.size());
    std::move(buffer.end() - static_cast<std::ptrdiff_t>(keep), buffer.end(), buffer.begin());
    buffer.resize(keep);
}

} // namespace bv
