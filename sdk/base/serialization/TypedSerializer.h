#pragma once

#include "base/serialization/Serializable.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include <type_traits>
#include <utility>

// A serialiser of one value of type T: it holds a copy of the value while writing and builds the
// value while reading. The generic containers write each element, key and value through one.
template <typename T>
class TypedSerializer : public bv::Serializable
{
public:
    using ValueType = T;

    TypedSerializer() = default;
    explicit TypedSerializer(const T& value) : m_value(value) {}

    // Puts a value into the serializer.
    virtual void setValue(const T& value) { m_value = value; }
    virtual void setValue(T&& value) { m_value = std::move(value); }
    // Takes the value out; the serializer is left with a moved-from value.
    virtual T takeValue() { return std::move(m_value); }

    const T& value() const { return m_value; }

protected:
    T m_value{};
};

// A plain value as one record: tag 0, length sizeof(T), the value's bytes.
template <typename T>
class PodSerializer final : public TypedSerializer<T>
{
    static_assert(std::is_trivially_copyable_v<T>, "PodSerializer writes a plain value");

public:
    using TypedSerializer<T>::TypedSerializer;

    // Every value writes the same number of bytes (containers size themselves without a pass).
    static constexpr uint64_t kFixedSerializedSize = bv::kRecordHeaderSize + sizeof(T);

    uint64_t serializedSize() const override { return kFixedSerializedSize; }

    uint64_t serialize(bv::SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        if (!bv::writeRecordBlock(buffer, 0, &this->m_value, sizeof(T)))
            return 0;
        return buffer.position() - start;
    }

    // Fails (0) when the record is missing, carries another tag or is damaged.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        TaggedRecordReader reader(source, offset);
        if (!reader.readValue(0, this->m_value))
            return 0;
        return reader.position() - offset;
    }
};
