#pragma once

// Switches of the World that the sparse tracker's run-time options set between frames, read by
// the front end and the stages on the World's queue. Each is atomic, so a setter on another
// thread never tears a value a stage reads.

#include <atomic>
#include <cstdint>

namespace bv {
namespace slam {

struct DynamicSwitches {
    // Set: the front end leaves the image path alone.
    std::atomic<uint8_t> frontEndOff{0};
    // The three further switches, named after the options that set them.
    std::atomic<uint8_t> option1047{0};
    std::atomic<uint8_t> option1055{0};
    std::atomic<uint8_t> option1699{0};
    // 0 none, 1, 2 direct, 3; changed together with the configuration's pipeline mode.
    std::atomic<int32_t> pipelineMode{0};

    DynamicSwitches() = default;
    DynamicSwitches(const DynamicSwitches& other) { *this = other; }
    DynamicSwitches& operator=(const DynamicSwitches& other)
    {
        frontEndOff = other.frontEndOff.load();
        option1047 = other.option1047.load();
        option1055 = other.option1055.load();
        option1699 = other.option1699.load();
        pipelineMode = other.pipelineMode.load();
        return *this;
    }
};

} // namespace slam
} // namespace bv
