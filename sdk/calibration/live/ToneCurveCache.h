#pragma once

// The 10-bit tone curves of stereo frame creation, built once per (curve switch, black level) and
// kept for the life of the process, so that a device with another black level gets its own curve.

#include <cstdint>
#include <vector>

namespace bv {

// 1,024 entries (see buildToneLut10); the reference stays valid until the process ends.
const std::vector<uint8_t>& toneLut10For(bool apply, int blackLevel);

} // namespace bv
