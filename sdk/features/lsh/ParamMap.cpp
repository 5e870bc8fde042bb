/*
 * Builds the index's two parameter sets, storing each value under the exact type it has to be read
 * back as.
 */
#include "features/lsh/ParamMap.h"

namespace bv {

ParamMap makeLshIndexParams(uint32_t tableNumber, uint32_t keySize, uint32_t multiProbeLevel,
                            bool useBitset)
{
    ParamMap params;
    params.set("algorithm", IndexAlgorithm::Lsh);
    // Goes in as uint32_t, so get<int32_t> on this key throws instead of converting.
    params.set("table_number", tableNumber);
    params.set("key_size", keySize);
    params.set("multi_probe_level", multiProbeLevel);
    params.set("use_bitset", useBitset);
    return params;
}

ParamMap makeLshSearchParams(int32_t checks, float eps, bool sorted)
{
    ParamMap params;
    params.set("checks", checks);
    params.set("eps", eps);
    params.set("sorted", sorted);
    return params;
}

} // namespace bv
