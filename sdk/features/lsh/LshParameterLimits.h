#pragma once

// The parameters an LSH index may be rebuilt with when they come from stored data (a saved
// keypoint set keeps only its index's parameters). The tables grow with 2^keySize keys each, so
// a stored key size is held well below what the index accepts from code; every set this library
// writes lies inside these limits (its defaults are 12 tables, key size 20, level 0 to 2).

#include "features/lsh/LshIndex.h"

#include <cstdint>

namespace bv {

struct LshParameterLimits {
    static constexpr int32_t kMinTableNumber = 1;
    static constexpr int32_t kMaxTableNumber = 64;
    static constexpr int32_t kMinKeySize = 1;
    static constexpr int32_t kMaxKeySize = 24; // a bitset of 2 MiB per table at most
    static constexpr int32_t kMinMultiProbeLevel = 0;
    static constexpr int32_t kMaxMultiProbeLevel = 4;

    // True when the three values lie inside the limits (which keep a query's probes, 12951 at
    // most, far below LshIndex::kMaxProbeMasks).
    static constexpr bool allows(int32_t tableNumber, int32_t keySize, int32_t multiProbeLevel)
    {
        return tableNumber >= kMinTableNumber && tableNumber <= kMaxTableNumber &&
               keySize >= kMinKeySize && keySize <= kMaxKeySize &&
               multiProbeLevel >= kMinMultiProbeLevel && multiProbeLevel <= kMaxMultiProbeLevel;
    }
};

} // namespace bv
