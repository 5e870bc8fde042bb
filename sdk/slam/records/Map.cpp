/*
 * Keeps keyframes in a hash table by FrameId, with a queue of pending lines and per-keyframe
 * inference results beside it, and saves the first two. Feature lookups go through findFrameShared
 * to the frame and let it resolve the slot. Entries are keyed by the frame's own id and are not
 * null; the insert methods and deserialize enforce this, and the counting and visiting code relies
 * on it. Removal runs listeners while the entry is still in the table, then drops the frame
 * together with its inference results.
 */
#include "slam/records/Map.h"

#include "base/serialization/ContainerSerializers.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "slam/records/FeatureSerializers.h"
#include "slam/records/FrameSerializer.h"

#include <map>

namespace bv {
namespace slam {

namespace {

// The table is written in ascending FrameId order, so that a map saved, loaded and saved again
// gives the same bytes whatever its hash table's history; readers take any order.
using SortedFrames = std::map<FrameId, std::shared_ptr<Frame>>;
using FrameTableSerializer =
    UnorderedMapSerializer<FrameId, std::shared_ptr<Frame>, FrameIdSerializer,
                           SharedPtrSerializer<Frame, FrameSerializer>, SortedFrames>;

// Copies the shared pointers, not the frames, so the cost is one tree node per frame.
SortedFrames sorted(const Map::FrameTable& frames)
{
    return SortedFrames(frames.begin(), frames.end());
}
using PendingLineSerializer = SetSerializer<FeatureRef, FeatureRefSerializer, Map::PendingLines>;

enum MapTag : uint32_t {
    kFrameTableTag = 0,
    kPendingLinesTag = 1,
};

// The constructor, assignment and clear all start from this table, so they share the same bucket
// count and load factor.
Map::FrameTable emptyTable()
{
    Map::FrameTable table(Map::kInitialBuckets);
    table.max_load_factor(Map::kMaxLoadFactor);
    return table;
}

} // namespace

Map::Map() : frames_(emptyTable()) {}

Map::Map(const Map& other) : Map()
{
    *this = other;
}

Map::~Map()
{
    inferenceResults_.clear();
    pendingLines_.clear();
    frames_.clear();
}

Map& Map::operator=(const Map& other)
{
    // Without this check a self-assignment would drop the pending lines and replace every frame
    // with a copy.
    if (this == &other)
        return *this;
    // The copy is built aside and swapped in at the end, so an exception while copying a frame
    // leaves this map as it was.
    FrameTable copy = emptyTable();
    copy.reserve(other.frames_.size());
    for (const auto& entry : other.frames_)
        copy.emplace(entry.first, entry.second ? std::make_shared<Frame>(*entry.second) : nullptr);
    frames_.swap(copy);
    pendingLines_.clear();
    inferenceResults_ = other.inferenceResults_;
    return *this;
}

bool Map::insert(const std::shared_ptr<Frame>& frame)
{
    if (!frame || !frame->id.isValid())
        return false;
    // emplace leaves an existing entry alone, and unlike insertFrame no change listeners run.
    return frames_.emplace(frame->id, frame).second;
}

bool Map::insertFrame(const std::shared_ptr<Frame>& frame)
{
    if (!frame || !frame->id.isValid())
        return false;
    frames_[frame->id] = frame;
    // Runs after the table is updated, so a listener that looks up the id finds the new frame. The
    // frame that was replaced is not notified, and inference results kept under the id stay.
    frame->notifyChanged();
    return true;
}

bool Map::eraseFrame(const FrameId& id)
{
    const auto found = frames_.find(id);
    if (found == frames_.end())
        return false;
    // The listeners may drop other holders; the entry keeps the frame alive until it goes.
    if (found->second)
        found->second->notifyChanged();
    // Erased by id and not through found, because a listener that changed the table may have
    // invalidated the iterator.
    frames_.erase(id);
    inferenceResults_.erase(id);
    return true;
}

bool Map::removeFrame(const FrameId& id, const std::vector<FrameListener>& listeners)
{
    if (frames_.find(id) == frames_.end())
        return false;
    // Runs the caller's listeners and not the frame's own change listeners, which is where this
    // differs from eraseFrame. The frame can still be looked up during the calls, and an exception
    // from one leaves it in the map.
    for (const FrameListener& listener : listeners)
        listener(id);
    frames_.erase(id); // a listener may have taken it out already
    inferenceResults_.erase(id);
    return true;
}

std::shared_ptr<Frame> Map::findFrameShared(const FrameId& id) const
{
    const auto found = frames_.find(id);
    return found == frames_.end() ? nullptr : found->second;
}

std::shared_ptr<Frame> Map::findNewestFrameWithIndex(uint64_t frameIndex) const
{
    std::shared_ptr<Frame> newest;
    // Scans the whole table, since the hash needs both id words. If sessions 3 and 5 both hold
    // index 7, the frame with word 0 equal to 5 wins.
    for (const auto& entry : frames_)
        if (entry.first.w1 == frameIndex && entry.second && (!newest || newest->id.w0 < entry.first.w0))
            newest = entry.second;
    return newest;
}

bool Map::addInferenceResult(const TrackerInputEvent& result)
{
    const std::shared_ptr<Frame> keyframe = findNewestFrameWithIndex(result.source);
    if (!keyframe)
        return false;
    // The list is created on first use, and just for a keyframe that was found, so a rejected
    // result leaves no empty entry.
    std::vector<TrackerInputEvent>& kept = inferenceResults_[keyframe->id];
    for (TrackerInputEvent& earlier : kept)
        if (earlier.identifier == result.identifier) {
            // Overwriting in place keeps the order of arrival: kinds 1, 2 and then 1 again leave
            // 1, 2 with the newer result first.
            earlier = result;
            return true;
        }
    kept.push_back(result);
    return true;
}

std::vector<TrackerInputEvent> Map::inferenceResultsOf(const FrameId& id) const
{
    const auto found = inferenceResults_.find(id);
    return found == inferenceResults_.end() ? std::vector<TrackerInputEvent>() : found->second;
}

PointFeature* Map::findPointFeature(const FeatureRef& ref) const
{
    const std::shared_ptr<Frame> frame = findFrameShared(ref.frame);
    // The raw pointer does not keep the frame alive. It is valid while the map or another holder
    // keeps the frame, so don't hold on to it across a removal.
    return frame ? frame->pointFeature(ref) : nullptr;
}

LineFeature* Map::findLineFeature(const FeatureRef& ref) const
{
    const std::shared_ptr<Frame> frame = findFrameShared(ref.frame);
    return frame ? frame->lineFeature(ref) : nullptr;
}

void Map::removePointFeature(const FeatureRef& ref)
{
    if (const std::shared_ptr<Frame> frame = findFrameShared(ref.frame))
        frame->removePointFeature(ref);
}

void Map::removeLineFeature(const FeatureRef& ref)
{
    const std::shared_ptr<Frame> frame = findFrameShared(ref.frame);
    if (!frame)
        return;
    frame->removeLineFeature(ref);
    pendingLines_.erase(ref);
}

uint64_t Map::pointFeatureCount() const
{
    uint64_t count = 0;
    for (const auto& entry : frames_)
        count += uint64_t(entry.second->pointFeatureCount);
    return count;
}

uint64_t Map::lineFeatureCount() const
{
    uint64_t count = 0;
    for (const auto& entry : frames_)
        count += uint64_t(entry.second->lineFeatureCount);
    return count;
}

void Map::forEachFrame(const FrameVisitor& visit) const
{
    // The visitor must not insert or remove frames: that can invalidate the iterator this loop
    // stands on.
    for (const auto& entry : frames_)
        visit(entry.second);
}

void Map::clear()
{
    // A new table is assigned because unordered_map::clear is not required to give back the
    // buckets it has grown.
    frames_ = emptyTable();
    pendingLines_.clear();
    inferenceResults_.clear();
}

uint64_t Map::serializedSize() const
{
    // Each call sorts the whole frame table again, and writeRecords calls this once before sorting
    // for the write itself.
    FrameTableSerializer table(sorted(frames_));
    PendingLineSerializer lines(pendingLines_);
    return 2 * kRecordHeaderSize + table.serializedSize() + lines.serializedSize();
}

uint64_t Map::serialize(SerializationBuffer& buffer) const
{
    if (buffer.data())
        return writeRecords(buffer);
    // A sink that streams (a file) patches each nested header with a seek, which flushes it:
    // the records are put together in memory and handed over in one write.
    MemoryBlockBuffer memory;
    const uint64_t written = writeRecords(memory);
    // Zero can be taken as failure, because even an empty map writes its two records.
    if (written == 0 || memory.failed() || buffer.failed())
        return 0;
    return buffer.writeBack(memory.block().data(), written, 0) ? written : 0;
}

uint64_t Map::writeRecords(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    SerializerHelper<MapTag> out(buffer);
    out.reserveMore(serializedSize());
    out.writeObject(kFrameTableTag, FrameTableSerializer(sorted(frames_)));
    out.writeObject(kPendingLinesTag, PendingLineSerializer(pendingLines_));
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t Map::deserialize(const ByteBuffer& source, uint64_t offset)
{
    clear();
    TaggedRecordReader in(source, offset);
    FrameTableSerializer table;
    if (!in.readRecord(kFrameTableTag, table, true))
        return 0;
    const SortedFrames read = table.takeValue();
    // All entries are checked before one is inserted, so a bad entry leaves the map empty. A key
    // that differed from its frame's id would break the methods that go from a frame's id back to
    // its entry.
    for (const auto& entry : read)
        if (!entry.second || entry.first != entry.second->id)
            return 0;
    // Sizes the table once for the load factor: 100 frames need at least 167 buckets at 0.6.
    frames_.reserve(read.size());
    frames_.insert(read.begin(), read.end());
    PendingLineSerializer lines;
    if (!in.readRecord(kPendingLinesTag, lines, true))
        return 0;
    pendingLines_ = lines.takeValue();
    return in.position() - offset;
}

} // namespace slam
} // namespace bv
