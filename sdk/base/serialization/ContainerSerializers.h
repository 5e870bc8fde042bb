#pragma once

// Serialisers of the generic containers. A container's records form the payload of the record that
// holds it:
//
//   sequences (VectorSerializer, bv::ListSerializer, SetSerializer):
//     tag 0, length 8, uint64 element count; then per element, in iteration order, a tag-1 record
//     whose payload is the element serializer's output.
//   UnorderedMapSerializer:
//     tag 0, length 8, uint64 entry count; then per entry a tag-1 record with the key serializer's
//     output and a tag-2 record with the value serializer's output.
//   SharedPtrSerializer:
//     null: one record tag 0, length 1, a zero byte; otherwise one tag-1 record whose payload is the
//     pointee serializer's output.
//
// Reading clears the container first. A missing or damaged count record, a count larger than the
// remaining bytes could hold (every element needs at least its header), or an element record that
// is missing or damaged fails the read (0); the container then holds the elements read before the
// failure. An element, key or value serializer that fails on its non-empty payload fails the
// container too (its stale or default value is not inserted). A map or set keeps the first of two
// entries with equal keys; both count towards the bytes consumed.

#include "base/serialization/TypedSerializer.h"

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bv::detail {

// Bytes of the count record that starts every container.
constexpr uint64_t kCountRecordSize = kRecordHeaderSize + sizeof(uint64_t);
// Reading reserves room for at most this many bytes of elements up front; the rest grows as the
// elements arrive, so a forged count cannot make a small input allocate a large block.
constexpr uint64_t kMaxUpfrontReserveBytes = uint64_t(1) << 24;

template <typename C, typename = void>
struct HasReserve : std::false_type {
};
template <typename C>
struct HasReserve<C, std::void_t<decltype(std::declval<C&>().reserve(size_t{}))>>
    : std::true_type {
};

template <typename S, typename = void>
struct HasFixedSize : std::false_type {
};
template <typename S>
struct HasFixedSize<S, std::void_t<decltype(S::kFixedSerializedSize)>> : std::true_type {
};

// The serialised size of one element, key or value through serializer S.
template <typename S, typename T>
uint64_t elementSize(const T& element)
{
    if constexpr (HasFixedSize<S>::value) {
        (void)element;
        return S::kFixedSerializedSize;
    } else {
        S serializer;
        serializer.setValue(element);
        return serializer.serializedSize();
    }
}

template <typename C>
void reserveForRead(C& container, uint64_t count)
{
    if constexpr (HasReserve<C>::value) {
        using Element = typename C::value_type;
        const uint64_t affordable = kMaxUpfrontReserveBytes / sizeof(Element);
        container.reserve(static_cast<size_t>(count < affordable ? count : affordable));
    } else {
        (void)container;
        (void)count;
    }
}

// Reads the count record at the reader's position; false when it is missing or damaged, or when
// the count exceeds what the remaining bytes could hold.
inline bool readElementCount(TaggedRecordReader& reader, uint64_t& count)
{
    count = 0;
    if (!reader.readValue(0, count))
        return false;
    return count <= reader.remaining() / kRecordHeaderSize;
}

} // namespace bv::detail

// A sequence container serialised element by element through ElementSerializer (a
// TypedSerializer of the element type).
template <typename Container, typename ElementSerializer>
class SequenceSerializer : public TypedSerializer<Container>
{
public:
    using TypedSerializer<Container>::TypedSerializer;

    uint64_t serializedSize() const override
    {
        uint64_t size = bv::detail::kCountRecordSize;
        if constexpr (bv::detail::HasFixedSize<ElementSerializer>::value) {
            return size + this->m_value.size() *
                              (bv::kRecordHeaderSize + ElementSerializer::kFixedSerializedSize);
        } else {
            for (const auto& element : this->m_value)
                size += bv::kRecordHeaderSize +
                        bv::detail::elementSize<ElementSerializer>(element);
            return size;
        }
    }

    uint64_t serialize(bv::SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        buffer.reserve(start + serializedSize());
        const uint64_t count = this->m_value.size();
        if (!bv::writeRecordBlock(buffer, 0, &count, sizeof(count)))
            return 0;
        for (const auto& element : this->m_value) {
            ElementSerializer serializer;
            serializer.setValue(element);
            bv::writeNestedRecord(buffer, 1, serializer);
        }
        return buffer.failed() ? 0 : buffer.position() - start;
    }

    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        Container& container = this->m_value;
        container.clear();
        TaggedRecordReader reader(source, offset);
        uint64_t count = 0;
        if (!bv::detail::readElementCount(reader, count))
            return 0;
        bv::detail::reserveForRead(container, count);
        for (uint64_t i = 0; i < count; ++i) {
            ElementSerializer serializer;
            if (!reader.readRecord(1, serializer, true))
                return 0;
            container.insert(container.end(), serializer.takeValue());
        }
        return reader.position() - offset;
    }
};

template <typename T, typename ElementSerializer = PodSerializer<T>>
class VectorSerializer final : public SequenceSerializer<std::vector<T>, ElementSerializer>
{
public:
    using SequenceSerializer<std::vector<T>, ElementSerializer>::SequenceSerializer;
};

namespace bv {
template <typename T, typename ElementSerializer = PodSerializer<T>>
class ListSerializer final : public SequenceSerializer<std::list<T>, ElementSerializer>
{
public:
    using SequenceSerializer<std::list<T>, ElementSerializer>::SequenceSerializer;
};
} // namespace bv

template <typename T, typename ElementSerializer = PodSerializer<T>, typename Set = std::set<T>>
class SetSerializer final : public SequenceSerializer<Set, ElementSerializer>
{
public:
    using SequenceSerializer<Set, ElementSerializer>::SequenceSerializer;
};

template <typename K, typename V, typename KeySerializer = PodSerializer<K>,
          typename ValueSerializer = PodSerializer<V>,
          typename Map = std::unordered_map<K, V>>
class UnorderedMapSerializer final : public TypedSerializer<Map>
{
public:
    using TypedSerializer<Map>::TypedSerializer;

    uint64_t serializedSize() const override
    {
        uint64_t size = bv::detail::kCountRecordSize;
        for (const auto& entry : this->m_value)
            size += 2 * bv::kRecordHeaderSize +
                    bv::detail::elementSize<KeySerializer>(entry.first) +
                    bv::detail::elementSize<ValueSerializer>(entry.second);
        return size;
    }

    uint64_t serialize(bv::SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        buffer.reserve(start + serializedSize());
        const uint64_t count = this->m_value.size();
        if (!bv::writeRecordBlock(buffer, 0, &count, sizeof(count)))
            return 0;
        for (const auto& entry : this->m_value) {
            KeySerializer key;
            key.setValue(entry.first);
            bv::writeNestedRecord(buffer, 1, key);
            ValueSerializer value;
            value.setValue(entry.second);
            bv::writeNestedRecord(buffer, 2, value);
        }
        return buffer.failed() ? 0 : buffer.position() - start;
    }

    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        Map& map = this->m_value;
        map.clear();
        TaggedRecordReader reader(source, offset);
        uint64_t count = 0;
        if (!bv::detail::readElementCount(reader, count))
            return 0;
        bv::detail::reserveForRead(map, count);
        for (uint64_t i = 0; i < count; ++i) {
            KeySerializer key;
            ValueSerializer value;
            if (!reader.readRecord(1, key, true) || !reader.readRecord(2, value, true))
                return 0;
            map.emplace(key.takeValue(), value.takeValue());
        }
        return reader.position() - offset;
    }
};

// A shared pointer: a tag-0 record marks null (its byte is not inspected), otherwise the pointee
// is the payload of a tag-1 record.
template <typename T, typename PointeeSerializer = PodSerializer<T>>
class SharedPtrSerializer final : public TypedSerializer<std::shared_ptr<T>>
{
public:
    using TypedSerializer<std::shared_ptr<T>>::TypedSerializer;

    uint64_t serializedSize() const override
    {
        if (!this->m_value)
            return bv::kRecordHeaderSize + kNullMarkerSize;
        PointeeSerializer pointee;
        pointee.setValue(*this->m_value);
        return bv::kRecordHeaderSize + pointee.serializedSize();
    }

    uint64_t serialize(bv::SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        if (!this->m_value) {
            const uint8_t marker = 0;
            if (!bv::writeRecordBlock(buffer, 0, &marker, kNullMarkerSize))
                return 0;
        } else {
            PointeeSerializer pointee;
            pointee.setValue(*this->m_value);
            bv::writeNestedRecord(buffer, 1, pointee);
        }
        return buffer.failed() ? 0 : buffer.position() - start;
    }

    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        this->m_value.reset();
        TaggedRecordReader reader(source, offset);
        if (reader.nextTagIs(0)) {
            if (!reader.skipRecord())
                return 0;
            return reader.position() - offset;
        }
        PointeeSerializer pointee;
        if (!reader.readRecord(1, pointee, true))
            return 0;
        this->m_value = std::make_shared<T>(pointee.takeValue());
        return reader.position() - offset;
    }

private:
    static constexpr uint64_t kNullMarkerSize = 1;
};
