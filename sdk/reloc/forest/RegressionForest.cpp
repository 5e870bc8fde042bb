/*
 * Saves and loads the list of trees as a count record followed by one record per tree, and gathers
 * leaf positions for a sample from the trees. Writing reserves the full size first, so
 * serializedSize must agree with what serialize writes.
 */
#include "reloc/forest/RegressionForest.h"

#include "base/ByteBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

namespace bv::reloc {

namespace {

// The least a tree record can take: its header and a one-byte node.
constexpr uint64_t kMinTreeRecordBytes = bv::kRecordHeaderSize + 1;
constexpr uint64_t kCountRecordBytes = bv::kRecordHeaderSize + sizeof(int32_t);

} // namespace

uint64_t RegressionForest::serializedSize() const
{
    // An empty forest still takes the 12 bytes of its count record.
    uint64_t size = kCountRecordBytes;
    for (const TreeNode& tree : trees)
        size += tree.serializedSize() + bv::kRecordHeaderSize;
    return size;
}

uint64_t RegressionForest::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    if (trees.size() > static_cast<size_t>(INT32_MAX) || !buffer.reserve(start + serializedSize()))
        return 0;
    bv::SerializerHelper<RecordTag> out(buffer);
    if (!out.writeCount(kTreeCountRecord, static_cast<int32_t>(trees.size())))
        return 0;
    for (const TreeNode& tree : trees) {
        if (!out.writeObject(kTreeRecord, tree))
            return 0;
    }
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t RegressionForest::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader in(source, offset);
    int32_t count = 0;
    // The count is bounded before anything is allocated: a tree record needs at least 9 bytes, so
    // with 100 bytes left a count above 11 is refused.
    if (offset > source.size() || !in.readValue(kTreeCountRecord, count) || count < 0 ||
        static_cast<uint64_t>(count) > in.remaining() / kMinTreeRecordBytes)
        return 0;
    trees.assign(static_cast<size_t>(count), TreeNode());
    for (TreeNode& tree : trees) {
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        if (!in.peekPayload(kTreeRecord, payload, length))
            return 0;
        // The tree sees a view of its own payload only, so its reading cannot run into the next
        // tree's record.
        if (tree.deserialize(ByteBuffer::view(payload, length), 0) == 0)
            return 0;
        // Peeking does not advance the reader; this step moves it to the next tree record.
        in.skipRecord();
    }
    return in.position() - offset;
}

bool RegressionForest::collectCandidates(const FeatureFrame& frame, const FeatureSample& sample,
                                         std::vector<ScenePoint>& positions) const
{
    const size_t before = positions.size();
    for (const TreeNode& tree : trees)
        tree.collectLeafModes(frame, sample, positions);
    // Positions may already hold entries from earlier calls, so growth is tested, not emptiness.
    return positions.size() > before;
}

} // namespace bv::reloc
