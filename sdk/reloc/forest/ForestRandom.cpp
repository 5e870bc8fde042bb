/*
 * Forwards to the C library's generator, whose state the process shares.
 */
#include "reloc/forest/ForestRandom.h"

#include <cstdlib>

namespace bv::reloc {

int processRand() { return std::rand(); }

void seedProcessRand(unsigned seed) { std::srand(seed); }

} // namespace bv::reloc
