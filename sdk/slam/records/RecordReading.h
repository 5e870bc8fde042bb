#pragma once

// Reading steps shared by the frame, camera and keypoint-set records, on top of the tagged-record
// reader: required and optional records taken strictly in the writer's order, raw arrays that
// keep whole elements only, and nested objects. A failed reader takes nothing further.

#include "base/serialization/TaggedRecordReader.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {
namespace records {

// A fixed-size value record. Absent: false, and the reader fails when required. A payload shorter
// than the value fails the reader; a longer one is accepted and its excess skipped.
template <typename T>
bool readValue(TaggedRecordReader& in, uint32_t tag, T& value, bool required)
{
    if (in.readValue(tag, value))
        return true;
    if (required)
        in.fail();
    return false;
}

// A raw array record: values become the whole elements of its payload (a trailing part element
// is skipped). Absent: false, values kept, and the reader fails when required.
template <typename T>
bool readWholeElements(TaggedRecordReader& in, uint32_t tag, std::vector<T>& values,
                       bool required)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!in.nextTagIs(tag) || !in.peekPayload(tag, payload, length)) {
        if (required)
            in.fail();
        return false;
    }
    TaggedRecordReader::assignPodVector(payload, length, values);
    return in.skipRecord();
}

// A nested object. Absent: false, and the reader fails when required. The child must read its
// whole payload: a payload it refuses, or one it reads only in part (a damaged record inside
// makes the readers of camera set-up records stop early), fails the reader. An empty payload
// (a child that wrote nothing) is accepted without calling the child.
bool readNested(TaggedRecordReader& in, uint32_t tag, Serializable& child, bool required);

// True when the bytes are a run of whole records (every header whole, every payload inside).
bool isRecordRun(const uint8_t* data, uint64_t size);

// A nested object whose content may be refused by its reader although it was written by this
// library (depth metadata of a frame without depth, for one); the record is required. taken
// tells whether the child read the payload. When it refuses a payload that is still a sound run
// of records, the record is stepped over all the same (the caller resets the member); a payload
// that is not a sound run fails the reader. False when the reader failed.
bool readNestedContent(TaggedRecordReader& in, uint32_t tag, Serializable& child, bool& taken);

// The bytes read from offset on, 0 when the reader failed.
inline uint64_t consumed(const TaggedRecordReader& in, uint64_t offset)
{
    return in.failed() ? 0 : in.position() - offset;
}

} // namespace records
} // namespace slam
} // namespace bv
