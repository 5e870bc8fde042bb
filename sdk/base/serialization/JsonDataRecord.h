#pragma once

#include "base/serialization/Serializable.h"

#include <cstdint>
#include <limits>
#include <string>

// A free-form JSON entry of a recording: a time stamp, two integers and the JSON text. Its
// serialised form is four records:
//
//   offset  tag  length  payload
//    0      0    8       time stamp, double
//   16      1    4       first integer, int32
//   28      2    4       second integer, int32
//   40      3    n       the text, n bytes, no terminator      (48 + n bytes in all)
class JsonDataRecord : public bv::Serializable
{
public:
    enum class Tag : uint32_t { Timestamp = 0, FirstInteger = 1, SecondInteger = 2, Text = 3 };

    // The JSON text.
    std::string text;
    // Seconds on the recording's clock; NaN when unset.
    double timestamp = std::numeric_limits<double>::quiet_NaN();
    int32_t firstInteger = -1;
    int32_t secondInteger = -1;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // Reads the records in order and stops at the first one that is missing, carries another tag,
    // runs past the end of the source or is too short for its field; fields whose records were not
    // read keep their values. Returns the bytes from offset to the end of the last record taken:
    // 0 when the time-stamp record is not there.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    // 48 + the text's length.
    uint64_t serializedSize() const override;
};
