#pragma once

// Reading a saved object's file whole, before it is deserialised from the bytes.

#include <cstdint>
#include <limits>
#include <string>

class ByteBuffer;

namespace bv {

// Replaces bytes by the whole content of the regular file at path. False when the path is no
// regular file (a folder or a device has no size to trust), the file is larger than maxBytes,
// or it cannot be read; bytes then hold nothing meaningful.
bool readFileBytes(const std::string& path, ByteBuffer& bytes,
                   uint64_t maxBytes = std::numeric_limits<uint64_t>::max());

} // namespace bv
