#pragma once

// The keyframe table of the sparse SLAM map: frames by FrameId in a hash table (Cantor pairing of
// the two words, masked by the bucket count; 8 buckets and load factor 1.0 to start). This is the
// table with its basic operations; the map's other contents come with the map itself. No lock:
// the World's queue owns it.

#include "slam/records/Frame.h"
#include "slam/records/FrameId.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

namespace bv {
namespace slam {

class Map
{
public:
    static constexpr size_t kInitialBuckets = 8;
    static constexpr float kMaxLoadFactor = 1.0f;

    using FrameTable = std::unordered_map<FrameId, std::shared_ptr<Frame>, FrameIdHash>;

    Map();
    // A deep copy: every frame is copied into a new frame (sharing the source frames' images).
    Map(const Map& other);
    Map& operator=(const Map& other);
    Map(Map&&) = default;
    Map& operator=(Map&&) = default;
    ~Map() = default;

    // Inserts the frame under its id; false (nothing changed) when the frame is null, its id is
    // unset or a frame with that id is present.
    bool insert(const std::shared_ptr<Frame>& frame);
    // Removes the frame with this id; false when absent.
    bool remove(const FrameId& id);
    // The frame with this id sharing ownership, empty when absent.
    std::shared_ptr<Frame> findFrameShared(const FrameId& id) const;
    // Calls visit for every frame, in table order.
    void forEachFrame(const std::function<void(const std::shared_ptr<Frame>&)>& visit) const;
    void clear();

    size_t frameCount() const { return frames_.size(); }
    const FrameTable& frames() const { return frames_; }

private:
    FrameTable frames_;
};

} // namespace slam
} // namespace bv
