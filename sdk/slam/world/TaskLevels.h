#pragma once

// Levels of the World's tasks: heavy work runs only after a frame that leaves time for it.

#include <cstdint>

namespace bv {
namespace slam {

constexpr int32_t kLightTaskLevel = 1;
// Tasks of this level and above are heavy for the picker.
constexpr int32_t kHeavyTaskLevel = 2;

} // namespace slam
} // namespace bv
