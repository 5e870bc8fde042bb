/*
 * Packs an InferenceMessage into a header frame plus one data frame per tensor, and unpacks such
 * frames again. encodeMessage has encodeHeader validate the message and write the header first,
 * then copies the tensors in the same iteration order, which is what pairs the header's tensor i
 * with frame i + 1. decodeMessage walks the header through a HeaderReader in the order in which
 * the HeaderWriter calls produced it, so a change to one side needs the matching change on the
 * other.
 */
#include "inference/InferenceMessages.h"

#include <cstring>
#include <stdexcept>

namespace bv {
namespace inference {

const char* const kFailureField = "error";

namespace {

constexpr char kMagic[4] = {'K', 'V', 'I', 'F'};
constexpr uint16_t kVersion = 1;

static_assert(sizeof(float) == 4, "tensors carry 32-bit floats");

// Builds the header value by value, so neither the host's byte order nor struct padding reaches
// the wire. take moves the bytes out, so it has to be the last call.
class HeaderWriter
{
public:
    void bytes(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        m_out.insert(m_out.end(), p, p + size);
    }
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v) { little(v, 2); }
    void u32(uint32_t v) { little(v, 4); }
    void u64(uint64_t v) { little(v, 8); }
    void text(const std::string& s)
    {
        // Checked before the cast to 32 bits and against the limit that HeaderReader::text
        // applies, so a text that can be written can also be read back.
        if (s.size() > kMaxTextBytes)
            throw std::invalid_argument("a text of the message is longer than 64 KiB");
        u32(static_cast<uint32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    std::vector<uint8_t> take() { return std::move(m_out); }

private:
    // Emits the lowest count bytes of v, least significant first: 0x1234 with a count of 2 gives
    // 34 12.
    void little(uint64_t v, int count)
    {
        for (int i = 0; i < count; ++i)
            m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> m_out;
};

// Reads a frame in place, without copying it, so the frame's bytes must outlive the reader. m_data
// advances by exactly what m_left loses, and a read longer than m_left is refused before it
// touches memory.
class HeaderReader
{
public:
    explicit HeaderReader(const FrameView& frame) : m_data(frame.data), m_left(frame.size) {}

    bool bytes(void* out, size_t size)
    {
        if (size > m_left)
            return false;
        std::memcpy(out, m_data, size);
        m_data += size;
        m_left -= size;
        return true;
    }
    bool u8(uint8_t& v) { return bytes(&v, 1); }
    bool u16(uint16_t& v) { return little(v); }
    bool u32(uint32_t& v) { return little(v); }
    bool u64(uint64_t& v) { return little(v); }
    bool text(std::string& s)
    {
        uint32_t size = 0;
        // The length is held against the limit and the remaining bytes before assign runs, so a
        // damaged length neither allocates a huge string nor reads past the frame.
        if (!u32(size) || size > kMaxTextBytes || size > m_left)
            return false;
        s.assign(reinterpret_cast<const char*>(m_data), size);
        m_data += size;
        m_left -= size;
        return true;
    }
    size_t left() const { return m_left; }

private:
    template <typename T>
    bool little(T& v)
    {
        uint8_t raw[sizeof(T)];
        if (!bytes(raw, sizeof(T)))
            return false;
        // The value is rebuilt by shifts, independent of the host's byte order: 34 12 read as a
        // u16 gives 0x34 | (0x12 << 8) = 0x1234.
        v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v = static_cast<T>(v | (static_cast<T>(raw[i]) << (8 * i)));
        return true;
    }
    const uint8_t* m_data;
    size_t m_left;
};

bool hostIsLittleEndian()
{
    // The value 1 lies in memory as 01 00 on a little-endian host and as 00 01 on a big-endian
    // one, so the first byte tells them apart.
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Tensor elements between host order and the wire's little-endian order (a no-op on
// little-endian hosts).
void toWireOrder(InferenceTensor::ElementType type, uint8_t* data, size_t size)
{
    // Single bytes have no order, so only floats are swapped. Reversing four bytes twice restores
    // them, which lets encoding and decoding share this function.
    if (type != InferenceTensor::ElementType::Float32 || hostIsLittleEndian())
        return;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
    }
}

// The tensor's byte count from its shape; false when a dimension is negative or the product
// passes the tensor limit.
bool shapeBytes(InferenceTensor::ElementType type, const std::vector<int64_t>& shape,
                int64_t& bytes)
{
    // Counting starts from the element size, so a shape without dimensions is one element. A
    // Float32 tensor of shape {2, 3} gives 4 * 2 * 3 = 24 bytes.
    int64_t count = InferenceTensor::elementSize(type);
    for (int64_t dimension : shape) {
        if (dimension < 0)
            return false;
        // Dividing the limit, rather than multiplying first, keeps count * dimension from
        // overflowing. A zero dimension skips the division and makes the count 0.
        if (dimension > 0 && count > kMaxTensorBytes / dimension)
            return false;
        count *= dimension;
    }
    bytes = count;
    return true;
}

bool knownType(uint8_t type)
{
    return type == static_cast<uint8_t>(InferenceTensor::ElementType::UInt8) ||
           type == static_cast<uint8_t>(InferenceTensor::ElementType::Float32);
}

// A range test, which holds only while the enum's values stay consecutive from Request to Failure.
bool knownKind(uint8_t kind)
{
    return kind >= static_cast<uint8_t>(MessageKind::Request) &&
           kind <= static_cast<uint8_t>(MessageKind::Failure);
}

} // namespace

// Counts are checked before they are narrowed to their wire widths. A message with an empty task,
// no fields and no tensors gives 4 + 2 + 1 + 1 + 8 + 4 + 4 + 4 = 28 bytes.
std::vector<uint8_t> encodeHeader(const InferenceMessage& message)
{
    if (message.fields.size() > kMaxFields)
        throw std::invalid_argument("a message holds more than 256 fields");
    if (message.tensors.size() > kMaxTensors)
        throw std::invalid_argument("a message holds more than 64 tensors");
    HeaderWriter w;
    w.bytes(kMagic, sizeof(kMagic));
    w.u16(kVersion);
    w.u8(static_cast<uint8_t>(message.kind));
    w.u8(0);
    w.u64(message.id);
    w.text(message.task);
    w.u32(static_cast<uint32_t>(message.fields.size()));
    for (const auto& field : message.fields) {
        w.text(field.first);
        w.text(field.second);
    }
    w.u32(static_cast<uint32_t>(message.tensors.size()));
    for (const auto& entry : message.tensors) {
        const InferenceTensor& tensor = entry.second;
        int64_t bytes = 0;
        // The rank is tested first because it is written as a single byte below. The byte count
        // must match exactly, since the receiver works out each data frame's size from the shape
        // alone.
        if (tensor.shape.size() > kMaxRank || !shapeBytes(tensor.type, tensor.shape, bytes) ||
            static_cast<uint64_t>(bytes) != tensor.bytes.size())
            throw std::invalid_argument("the tensor \"" + entry.first +
                                        "\" does not hold its shape's elements");
        w.text(entry.first);
        w.u8(static_cast<uint8_t>(tensor.type));
        w.u8(static_cast<uint8_t>(tensor.shape.size()));
        for (int64_t dimension : tensor.shape)
            w.u64(static_cast<uint64_t>(dimension));
    }
    return w.take();
}

std::vector<std::vector<uint8_t>> encodeMessage(const InferenceMessage& message)
{
    std::vector<std::vector<uint8_t>> frames;
    frames.reserve(1 + message.tensors.size());
    frames.push_back(encodeHeader(message));
    for (const auto& entry : message.tensors) {
        frames.push_back(entry.second.bytes);
        // The swap runs on the frame's own copy, so the message keeps its elements in host order.
        toWireOrder(entry.second.type, frames.back().data(), frames.back().size());
    }
    return frames;
}

bool decodeMessage(const std::vector<FrameView>& frames, InferenceMessage& out, std::string& error)
{
    // out is reset, then filled while the header is read, so after a failure it may hold part of a
    // message. Only a true result makes it usable.
    out = InferenceMessage();
    if (frames.empty()) {
        error = "the message is empty";
        return false;
    }
    HeaderReader r(frames[0]);
    char magic[4];
    uint16_t version = 0;
    uint8_t kind = 0;
    uint8_t reserved = 0;
    if (!r.bytes(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) {
        error = "the message is not an inference message";
        return false;
    }
    if (!r.u16(version) || version != kVersion) {
        // This text spells out the accepted version, so it has to change together with kVersion.
        error = "the message has protocol version " + std::to_string(version) + ", not 1";
        return false;
    }
    if (!r.u8(kind) || !knownKind(kind) || !r.u8(reserved) || !r.u64(out.id) ||
        !r.text(out.task)) {
        error = "the message header is damaged";
        return false;
    }
    out.kind = static_cast<MessageKind>(kind);
    uint32_t fieldCount = 0;
    if (!r.u32(fieldCount) || fieldCount > kMaxFields) {
        error = "the message's field count is damaged";
        return false;
    }
    for (uint32_t i = 0; i < fieldCount; ++i) {
        std::string key;
        std::string value;
        // emplace reports false for a key that is already there, so a repeated field is refused
        // rather than silently dropped.
        if (!r.text(key) || !r.text(value) || !out.fields.emplace(key, value).second) {
            error = "the message's fields are damaged";
            return false;
        }
    }
    uint32_t tensorCount = 0;
    if (!r.u32(tensorCount) || tensorCount > kMaxTensors) {
        error = "the message's tensor count is damaged";
        return false;
    }
    // This must hold before the loop below, which indexes frames[i + 1] without a further check.
    if (frames.size() != size_t(tensorCount) + 1) {
        error = "the message has " + std::to_string(frames.size() - 1) + " data parts for " +
                std::to_string(tensorCount) + " tensors";
        return false;
    }
    for (uint32_t i = 0; i < tensorCount; ++i) {
        std::string name;
        uint8_t type = 0;
        uint8_t rank = 0;
        if (!r.text(name) || !r.u8(type) || !knownType(type) || !r.u8(rank) || rank > kMaxRank) {
            error = "the description of tensor " + std::to_string(i) + " is damaged";
            return false;
        }
        InferenceTensor tensor;
        tensor.type = static_cast<InferenceTensor::ElementType>(type);
        for (uint8_t d = 0; d < rank; ++d) {
            uint64_t dimension = 0;
            // Bounding the dimension while it is still unsigned keeps the cast to int64_t from
            // turning it negative.
            if (!r.u64(dimension) || dimension > uint64_t(kMaxTensorBytes)) {
                error = "the shape of tensor \"" + name + "\" is damaged";
                return false;
            }
            tensor.shape.push_back(static_cast<int64_t>(dimension));
        }
        int64_t bytes = 0;
        const FrameView& data = frames[size_t(i) + 1];
        if (!shapeBytes(tensor.type, tensor.shape, bytes) || static_cast<uint64_t>(bytes) != data.size) {
            error = "the data of tensor \"" + name + "\" do not match its shape";
            return false;
        }
        // An empty frame may carry a null pointer, so its data is not touched.
        if (data.size > 0)
            tensor.bytes.assign(data.data, data.data + data.size);
        toWireOrder(tensor.type, tensor.bytes.data(), tensor.bytes.size());
        // The name is copied into the map, not moved, because the message for a duplicate still
        // needs it.
        if (!out.tensors.emplace(name, std::move(tensor)).second) {
            error = "the message holds the tensor \"" + name + "\" twice";
            return false;
        }
    }
    if (r.left() != 0) {
        error = "the message header has bytes past its end";
        return false;
    }
    return true;
}

} // namespace inference
} // namespace bv
