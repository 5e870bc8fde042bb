#pragma once

// The engine's internal-state snapshot on the XR wire: its raw 1,232 bytes. Kept inside the
// library (the channel's own use).

#include <KV/PontraEngineInternalState.h>

#include <cstdint>

namespace KV {

uint64_t writeToBufferAndAdvance(const PontraEngineInternalState& state, uint8_t*& cursor, uint64_t room);
uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, PontraEngineInternalState& state);

} // namespace KV
