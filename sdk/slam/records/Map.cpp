#include "slam/records/Map.h"

namespace bv {
namespace slam {

Map::Map() : frames_(kInitialBuckets)
{
    frames_.max_load_factor(kMaxLoadFactor);
}

Map::Map(const Map& other) : Map()
{
    *this = other;
}

Map& Map::operator=(const Map& other)
{
    if (this == &other)
        return *this;
    FrameTable copy(other.frames_.bucket_count());
    copy.max_load_factor(kMaxLoadFactor);
    for (const auto& entry : other.frames_)
        copy.emplace(entry.first, entry.second ? std::make_shared<Frame>(*entry.second) : nullptr);
    frames_.swap(copy);
    return *this;
}

bool Map::insert(const std::shared_ptr<Frame>& frame)
{
    if (!frame || !frame->id.isValid())
        return false;
    return frames_.emplace(frame->id, frame).second;
}

bool Map::remove(const FrameId& id) { return frames_.erase(id) > 0; }

std::shared_ptr<Frame> Map::findFrameShared(const FrameId& id) const
{
    const auto found = frames_.find(id);
    return found == frames_.end() ? nullptr : found->second;
}

void Map::forEachFrame(const std::function<void(const std::shared_ptr<Frame>&)>& visit) const
{
    for (const auto& entry : frames_)
        visit(entry.second);
}

void Map::clear() { frames_.clear(); }

} // namespace slam
} // namespace bv
