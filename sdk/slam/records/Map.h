#pragma once

// The keyframe map of the sparse SLAM World: the keyframes by FrameId in a hash table (Cantor
// pairing of the two words, masked by the bucket count; 8 buckets and a load factor of 0.6 to
// start) and the queue of line features whose segment parameters are to be re-estimated. Frames
// are shared: a frame outlives its removal while other holders keep it. No lock: the World's
// queue owns the map.
//
// The map's record (the World's tag-1 record) is two records:
//   tag 0: the frame table: count record, then per entry (ascending FrameId) a tag-1 record
//          holding the FrameId record and a tag-2 record holding the frame as a shared-pointer
//          record (tag 1 and the frame record)
//   tag 1: the pending lines: count record, then per reference (ascending) a tag-1 record
//          holding the FeatureRef record
// An empty map writes 48 bytes.
//
// Beside its keyframes the map keeps the results of keyframe inference (masks, label images,
// hints) that were handed to it, per keyframe and per task kind. They live and go with their
// keyframe, copies of the map keep them, and they are not part of the saved form.

#include "base/serialization/Serializable.h"
#include "slam/records/Frame.h"
#include "slam/records/FrameId.h"
#include "slam/records/TrackerSideInputs.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

// Pending lines are ordered by FrameId word 0, word 1 and slot index (unsigned); references
// that differ only in camera or detection index are one element.
struct PendingLineOrder {
    bool operator()(const FeatureRef& a, const FeatureRef& b) const
    {
        if (a.frame.w0 != b.frame.w0)
            return a.frame.w0 < b.frame.w0;
        if (a.frame.w1 != b.frame.w1)
            return a.frame.w1 < b.frame.w1;
        return uint64_t(a.slot) < uint64_t(b.slot);
    }
};

class Map : public Serializable
{
public:
    static constexpr size_t kInitialBuckets = 8;
    static constexpr float kMaxLoadFactor = 0.6f;

    using FrameTable = std::unordered_map<FrameId, std::shared_ptr<Frame>, FrameIdHash>;
    using PendingLines = std::set<FeatureRef, PendingLineOrder>;
    using FrameVisitor = std::function<void(const std::shared_ptr<Frame>&)>;
    // Told the id of a keyframe about to leave the map.
    using FrameListener = std::function<void(const FrameId&)>;

    Map();
    // A deep copy: every frame is copied into a new frame (sharing the source frames' images);
    // the copy's pending lines start empty.
    Map(const Map& other);
    Map& operator=(const Map& other);
    Map(Map&&) = default;
    Map& operator=(Map&&) = default;
    ~Map() override;

    // Inserts the frame under its id; false (nothing changed) when the frame is null, its id is
    // unset or a frame with that id is present.
    bool insert(const std::shared_ptr<Frame>& frame);
    // Stores the frame under its own id, replacing the frame of an existing entry, then runs the
    // frame's change listeners. A null frame or an unset id changes nothing (false).
    bool insertFrame(const std::shared_ptr<Frame>& frame);
    // When present: runs the frame's change listeners, then removes it. Pending lines stay.
    bool eraseFrame(const FrameId& id);
    // When present: calls every listener in list order with the id (an empty one raises
    // std::bad_function_call and the frame stays), then removes the frame and drops the map's
    // reference; false when absent.
    bool removeFrame(const FrameId& id, const std::vector<FrameListener>& listeners);
    // The frame with this id sharing ownership, empty when absent.
    std::shared_ptr<Frame> findFrameShared(const FrameId& id) const;
    // The keyframe of this frame index (FrameId word 1) of the newest session holding one (the
    // largest word 0); empty when no session holds it. Keyframe inference names keyframes so.
    std::shared_ptr<Frame> findNewestFrameWithIndex(uint64_t frameIndex) const;

    // Takes a keyframe inference result: its source is the keyframe's frame index (see
    // findNewestFrameWithIndex), its identifier the task kind; it replaces an earlier result of
    // the same kind for that keyframe. False (nothing kept) when no keyframe of the map has
    // that index.
    bool addInferenceResult(const TrackerInputEvent& result);
    // The results kept for the keyframe, in the order their kinds first arrived; empty when none.
    std::vector<TrackerInputEvent> inferenceResultsOf(const FrameId& id) const;

    // The slot a reference names: null when its frame is absent, its slot index is out of range
    // or the slot stores another reference (stale or foreign).
    PointFeature* findPointFeature(const FeatureRef& ref) const;
    LineFeature* findLineFeature(const FeatureRef& ref) const;
    // Frees the slot in its frame when the reference resolves (see Frame::removePointFeature).
    void removePointFeature(const FeatureRef& ref);
    // The same for a line; when the frame is present the reference also leaves the pending
    // lines, whether or not its slot matched.
    void removeLineFeature(const FeatureRef& ref);
    // Sums of the frames' live counts.
    uint64_t pointFeatureCount() const;
    uint64_t lineFeatureCount() const;

    // Calls visit for every frame, in table order.
    void forEachFrame(const FrameVisitor& visit) const;
    // Calls visit with every slot (freed ones included) of every frame, in table and slot order;
    // each frame is visited with a fresh copy of visit.
    template <typename Visitor>
    void forEachPointFeature(Visitor visit) const
    {
        for (const auto& entry : frames_) {
            Visitor perFrame = visit;
            for (PointFeature& slot : entry.second->pointFeatures)
                perFrame(&slot);
        }
    }
    template <typename Visitor>
    void forEachLineFeature(Visitor visit) const
    {
        for (const auto& entry : frames_) {
            Visitor perFrame = visit;
            for (LineFeature& slot : entry.second->lineFeatures)
                perFrame(&slot);
        }
    }

    // The re-estimation queue of line features.
    void queuePendingLine(const FeatureRef& ref) { pendingLines_.insert(ref); }
    PendingLines pendingLines() const { return pendingLines_; }
    void clearPendingLines() { pendingLines_.clear(); }

    // Removes every frame (back to 8 buckets) and every pending line.
    void clear();

    size_t frameCount() const { return frames_.size(); }
    const FrameTable& frames() const { return frames_; }

    // Writes the record; to a sink without memory (a file) in one piece.
    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Clears the map, then reads both records. Returns 0 when either record is missing,
    // misplaced or damaged, when an entry holds no frame, when an entry's key is not its frame's
    // id or when a frame record cannot be read; the frames read stay when only the pending lines
    // failed, otherwise the map stays empty.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;

private:
    uint64_t writeRecords(SerializationBuffer& buffer) const;

    FrameTable frames_;
    PendingLines pendingLines_;
    std::unordered_map<FrameId, std::vector<TrackerInputEvent>, FrameIdHash> inferenceResults_;
};

} // namespace slam
} // namespace bv
