#pragma once

// The tagged record, the unit of the library's serialised form. All integers are little-endian and
// records follow each other without gaps:
//
//   offset 0  uint32  tag     meaning fixed by the enclosing object (rising in writing order)
//   offset 4  uint32  length  payload bytes; read as signed 32-bit, so a payload stays below 2^31
//   offset 8  bytes   payload
//
// An object's serialised form is the concatenation of its records; it has no header of its own.

#include <cstdint>
#include <type_traits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the tagged-record format is little-endian and written from memory as it is");

namespace bv {

// Bytes of a record header (tag and length).
constexpr uint64_t kRecordHeaderSize = 8;
// Largest payload a record can declare.
constexpr uint64_t kMaxRecordPayload = 0x7FFFFFFF;

// A record tag given as an integer or as a value of an object kind's tag enumeration.
struct RecordTag {
    template <typename T,
              typename = std::enable_if_t<std::is_enum_v<T> || std::is_integral_v<T>>>
    constexpr RecordTag(T tag) : value(static_cast<uint32_t>(tag))
    {
    }
    uint32_t value;
};

} // namespace bv
