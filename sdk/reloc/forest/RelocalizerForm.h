#pragma once

// The relocaliser's saved form (the scene's relocalizer.dat), as functions over its forest:
//   tag 0, length 4: int32 format version, always 2
//   tag 1:           the forest's form (RegressionForest); length 0 when there is no forest
// The size is the forest's plus 20 (the version record's 12 bytes and the forest header's 8).

#include "reloc/forest/RegressionForest.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class ByteBuffer;

namespace bv {
class SerializationBuffer;
}

namespace bv::reloc {

constexpr int32_t kRelocalizerFormVersion = 2;

// The bytes writeRelocalizerForm writes for forest (which may be null).
uint64_t relocalizerFormSize(const RegressionForest* forest);

// Grows the buffer once by the form's size and writes it; the bytes written, 0 when the buffer
// failed.
uint64_t writeRelocalizerForm(bv::SerializationBuffer& buffer, const RegressionForest* forest);

// Reads the form at offset. forest is dropped first; a missing version record, or a version
// other than 2, returns 0 with no forest. Otherwise a new empty forest is installed and, when
// the forest record is present and whole, reads its form (the forest's own verdict is not
// consulted); the bytes from offset to the end of the forest record, or 0 without that record.
uint64_t readRelocalizerForm(const ByteBuffer& source, uint64_t offset,
                             std::unique_ptr<RegressionForest>& forest);

// Whether a file's top-level records (tag and payload length, in file order) are those of a whole
// form: the version record of 4 bytes, then the forest record, and nothing after it.
bool isWholeRelocalizerForm(const std::vector<std::pair<uint32_t, uint64_t>>& records);

} // namespace bv::reloc
