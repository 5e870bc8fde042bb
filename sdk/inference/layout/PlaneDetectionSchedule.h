#pragma once

// When the tracking back end asks for each plane kind: every `period` frames per kind (kind 0
// depth regions, 1 the floor, 2 walls), counted from the frame the kind was last asked for. A
// period of 0 or below never asks. The counters start at 0, so every enabled kind is due on the
// first frame.
//
// Per frame the owner takes due(), hands a non-empty list to the pipeline and marks it asked()
// (only when it could hand it over), then advance()s every counter by one.

#include "inference/layout/PlaneDetector.h"

#include <array>
#include <cstdint>
#include <vector>

namespace bv {
namespace layout {

class PlaneDetectionSchedule
{
public:
    static constexpr size_t kKindCount = 3;

    PlaneDetectionSchedule() = default;
    // Periods of kinds 0, 1 and 2, in frames.
    explicit PlaneDetectionSchedule(const std::array<int32_t, kKindCount>& periods) : m_periods(periods) {}

    // A pipeline is worth building when some period is not negative (0 builds one that is never
    // asked for anything).
    bool wantsPipeline() const;
    // The kinds whose period is positive and divides their counter, in the order 0, 1, 2.
    std::vector<PlaneKind> due() const;
    // The counters of the listed kinds back to 0.
    void asked(const std::vector<PlaneKind>& kinds);
    // One more frame for every counter.
    void advance();

    const std::array<int32_t, kKindCount>& counters() const { return m_counters; }

private:
    std::array<int32_t, kKindCount> m_periods{{0, 0, 0}};
    std::array<int32_t, kKindCount> m_counters{{0, 0, 0}};
};

} // namespace layout
} // namespace bv
