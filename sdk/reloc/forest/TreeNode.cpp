/*
 * Stores, restores and walks a regression tree. Writing and reading both recurse from a node into
 * its left and then its right child, and one table of stored fields per feature kind drives the
 * writer, the reader and the size calculation, keeping the three in step. The bytes are gathered
 * in a plain vector and handed to the serialization buffer in one piece. Classifying a sample is a
 * loop, not a recursion, that follows split results until it meets a node with modes.
 */
#include "reloc/forest/TreeNode.h"

#include "base/ByteBuffer.h"
#include "base/serialization/SerializationBuffer.h"

#include <cstring>

namespace bv::reloc {

namespace {

constexpr uint8_t kEmptyNode = 0; // also an absent child
constexpr uint8_t kSplitNode = 1;
constexpr uint8_t kLeafNode = 2;
constexpr uint64_t kModeBytes = 16;
constexpr uint64_t kLeafHeaderBytes = 5;
constexpr uint64_t kOffsetBytes = 4;
constexpr uint64_t kThresholdBytes = 4;

// Which fields a feature kind stores, in their order after the kind byte.
struct KindFields {
    bool channels; // channel A, channel B (one byte each)
    bool pairA;
    bool pairB;
    bool depthThreshold;
    bool pairC;
    bool pairD;
    bool imageThreshold;
};

// Looks only at the low byte of kind because that is all the byte form keeps: 260 is treated as 4,
// a depth pair. An unknown kind stores no fields, so its header is just the node byte and the
// feature kind byte.
KindFields fieldsOf(uint32_t kind)
{
    switch (kind & 0xFF) {
    case ColorPair:
    case ColorPairNormalized:
        return {true, false, false, false, true, true, true};
    case ColorCenter:
    case ColorCenterNormalized:
        return {true, false, false, false, false, true, true};
    case DepthPair:
        return {false, true, true, true, false, false, false};
    case DepthCenter:
        return {false, false, true, true, false, false, false};
    case GrayPair:
    case GrayPairNormalized:
        return {false, false, false, false, true, true, true};
    case GrayCenter:
    case GrayCenterNormalized:
        return {false, false, false, false, false, true, true};
    default:
        return {false, false, false, false, false, false, false};
    }
}

// Copies the value's bytes in host order, so the little-endian form relies on a little-endian
// host. T must be trivially copyable.
template <typename T>
void append(std::vector<uint8_t>& out, const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void appendOffset(std::vector<uint8_t>& out, FeatureOffset offset)
{
    append(out, offset.x);
    append(out, offset.y);
}

// A bounded reader over raw bytes.
class ByteCursor
{
public:
    ByteCursor(const uint8_t* data, uint64_t size, uint64_t offset)
        : m_data(data), m_size(size), m_position(offset)
    {
    }
    uint64_t position() const { return m_position; }
    // Gives 0 when the position lies past the end, where the unsigned subtraction would wrap to a
    // huge count. A start offset beyond the data therefore fails at the first read.
    uint64_t remaining() const { return m_position <= m_size ? m_size - m_position : 0; }

    template <typename T>
    bool read(T& value)
    {
        if (remaining() < sizeof(T))
            return false;
        std::memcpy(&value, m_data + m_position, sizeof(T));
        m_position += sizeof(T);
        return true;
    }
    bool readOffset(FeatureOffset& offset) { return read(offset.x) && read(offset.y); }
    bool readChannel(int32_t& channel)
    {
        uint8_t byte;
        if (!read(byte))
            return false;
        channel = byte;
        return true;
    }
    void advance(uint64_t n) { m_position += n; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position;
};

// The order of these terms is the stored order and must match writeTo. Evaluation stops at the
// first failed read, leaving later fields at the values they had on entry.
bool readFeatureFields(ByteCursor& in, SplitFeature& f)
{
    const KindFields k = fieldsOf(f.kind);
    return (!k.channels || (in.readChannel(f.channelA) && in.readChannel(f.channelB))) &&
           (!k.pairA || in.readOffset(f.a)) && (!k.pairB || in.readOffset(f.b)) &&
           (!k.depthThreshold || in.read(f.depthThreshold)) && (!k.pairC || in.readOffset(f.c)) &&
           (!k.pairD || in.readOffset(f.d)) && (!k.imageThreshold || in.read(f.imageThreshold));
}

} // namespace

// For a depth pair: 2 kind bytes, two offsets of 4 and a threshold of 4 give 14.
uint64_t TreeNode::splitHeaderBytes(uint32_t featureKind)
{
    const KindFields k = fieldsOf(featureKind);
    return 2 + (k.channels ? 2 : 0) + (k.pairA ? kOffsetBytes : 0) + (k.pairB ? kOffsetBytes : 0) +
           (k.depthThreshold ? kThresholdBytes : 0) + (k.pairC ? kOffsetBytes : 0) +
           (k.pairD ? kOffsetBytes : 0) + (k.imageThreshold ? kThresholdBytes : 0);
}

// Must agree with writeTo for each node form. A depth-centre split (10) with a one-mode leaf on
// the left (5 + 16) and no right child (1) takes 32 bytes.
uint64_t TreeNode::serializedSize() const
{
    if (!split)
        return kLeafHeaderBytes + kModeBytes * (modes ? modes->size() : 0);
    return splitHeaderBytes(split->kind) + (left ? left->serializedSize() : 1) +
           (right ? right->serializedSize() : 1);
}

void TreeNode::writeTo(std::vector<uint8_t>& out) const
{
    // The absence of split decides the form, so a node with neither split nor modes is written as
    // a leaf with zero modes.
    if (!split) {
        out.push_back(kLeafNode);
        append(out, static_cast<uint32_t>(modes ? modes->size() : 0));
        if (modes) {
            for (const Mode& mode : *modes) {
                for (float v : mode.position)
                    append(out, v);
                append(out, mode.support);
            }
        }
        return;
    }
    const SplitFeature& f = *split;
    out.push_back(kSplitNode);
    out.push_back(static_cast<uint8_t>(f.kind & 0xFF));
    const KindFields k = fieldsOf(f.kind);
    if (k.channels) {
        out.push_back(static_cast<uint8_t>(f.channelA & 0xFF));
        out.push_back(static_cast<uint8_t>(f.channelB & 0xFF));
    }
    if (k.pairA)
        appendOffset(out, f.a);
    if (k.pairB)
        appendOffset(out, f.b);
    if (k.depthThreshold)
        append(out, f.depthThreshold);
    if (k.pairC)
        appendOffset(out, f.c);
    if (k.pairD)
        appendOffset(out, f.d);
    if (k.imageThreshold)
        append(out, f.imageThreshold);
    // Left goes first and an absent child still takes its one byte; without that byte the reader
    // would take the right child for the left.
    for (const auto* child : {left.get(), right.get()}) {
        if (child)
            child->writeTo(out);
        else
            out.push_back(kEmptyNode);
    }
}

// Returns the bytes by which the buffer's position advanced, or 0 when reserving or writing fails.
uint64_t TreeNode::serialize(bv::SerializationBuffer& buffer) const
{
    std::vector<uint8_t> bytes;
    bytes.reserve(serializedSize());
    writeTo(bytes);
    const uint64_t start = buffer.position();
    if (!buffer.reserve(start + bytes.size()) || !buffer.writeBack(bytes.data(), bytes.size(), 0))
        return 0;
    return buffer.position() - start;
}

uint64_t TreeNode::deserialize(const ByteBuffer& source, uint64_t offset)
{
    return readFrom(source.data(), source.size(), offset, 0);
}

// Clears the node first, so nothing from an earlier read survives. The count returned includes the
// kind byte, which keeps 0 free to mean failure.
uint64_t TreeNode::readFrom(const uint8_t* data, uint64_t size, uint64_t offset, int depth)
{
    split.reset();
    modes.reset();
    left.reset();
    right.reset();
    ByteCursor in(data, size, offset);
    uint8_t kind;
    if (depth >= kMaxReadDepth || !in.read(kind))
        return 0;
    if (kind == kLeafNode) {
        int32_t count;
        // Dividing the bytes left avoids overflow in count * 16 and bounds the allocation: 40
        // bytes left allow at most 2 modes. The mode reads below ignore their results because this
        // check has already guaranteed their bytes.
        if (!in.read(count) || count < 0 || uint64_t(count) > in.remaining() / kModeBytes)
            return 0;
        modes = std::make_shared<std::vector<Mode>>(static_cast<size_t>(count));
        for (Mode& mode : *modes) {
            for (float& v : mode.position)
                in.read(v);
            in.read(mode.support);
        }
        return in.position() - offset;
    }
    // A kind byte other than 1 or 2 leaves the node empty and consumes that byte alone.
    if (kind != kSplitNode)
        return 1;
    auto feature = std::make_shared<SplitFeature>(SplitFeature::forReading());
    uint8_t featureKind;
    if (!in.read(featureKind))
        return 0;
    feature->kind = featureKind;
    const bool complete = readFeatureFields(in, *feature);
    // Attached before the completeness check, so a partly read feature stays in the node on
    // failure.
    split = feature;
    if (!complete)
        return 0;
    for (std::shared_ptr<TreeNode>* child : {&left, &right}) {
        uint8_t marker;
        if (!in.read(marker))
            return 0;
        if (marker == kEmptyNode)
            continue;
        *child = std::make_shared<TreeNode>();
        // The marker just read is the child's own kind byte, so the child starts one byte back and
        // its count includes that byte. For a zero-mode leaf at offset 16, the cursor stands at
        // 17, the child uses 5 bytes and advancing by 4 leads to 21.
        const uint64_t used = (*child)->readFrom(data, size, in.position() - 1, depth + 1);
        if (used == 0)
            return 0;
        in.advance(used - 1);
    }
    return in.position() - offset;
}

// Modes are tested before split, so a node holding both ends the descent. A leaf whose mode list
// is empty returns true and appends nothing.
bool TreeNode::collectLeafModes(const FeatureFrame& frame, const FeatureSample& sample,
                                std::vector<ScenePoint>& positions) const
{
    const TreeNode* node = this;
    while (!node->modes) {
        if (!node->split)
            return false;
        node = goesRight(*node->split, frame, sample) ? node->right.get() : node->left.get();
        if (!node)
            return false;
    }
    for (const Mode& mode : *node->modes)
        positions.push_back(mode.position);
    return true;
}

} // namespace bv::reloc
