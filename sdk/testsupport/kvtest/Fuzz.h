#pragma once

// Fuzz-style drivers for readers of outside input: every prefix of a valid input, copies with
// random bytes changed, and random bytes, each placed so that it ends at an inaccessible page (a
// read past the end crashes the test in every build).

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/Serializable.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kvtest {

// The bytes an object serialises to.
std::vector<uint8_t> serializedBytes(const bv::Serializable& object);

// Calls read on every strict prefix of valid, on `mutations` copies with a few random bytes
// changed and on `randoms` random inputs of up to valid.size() × 2 bytes. read gets a view of the
// bytes and must not throw; what it makes of them is the caller's to check.
void fuzzReader(const std::vector<uint8_t>& valid,
                const std::function<void(const ByteBuffer&)>& read, int mutations = 300,
                int randoms = 100, uint32_t seed = 7);

} // namespace kvtest
