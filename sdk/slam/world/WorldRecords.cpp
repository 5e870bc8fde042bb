/*
 * Sets the starting values of the World's records, using NaN or all-zero poses for quantities not
 * yet known, and supplies the clearing and copying that need more than memberwise defaults.
 */
#include "slam/world/WorldRecords.h"

#include "slam/records/FrameParts.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

// x of the heading sweep's first extremes (z is 1) before normalising.
constexpr float kDirectionTilt = 0.1f;

std::array<float, 3> tiltedDirection(float x)
{
    // Normalised in single precision: (x, 0, 1) / sqrt(1 + x²).
    const float length = std::sqrt(x * x + 1.0f);
    // For x = 0.1 the length is about 1.005, which gives roughly (0.0995, 0, 0.995).
    return {x / length, 0.0f, 1.0f / length};
}

} // namespace

MapMaintenanceStatus::MapMaintenanceStatus()
{
    std::fill(std::begin(referencePose.m), std::end(referencePose.m), 0.0);
    std::fill(std::begin(livePose.m), std::end(livePose.m), 0.0);
}

TrackIndex::TrackIndex()
{
    prepareWorldTable(tableA);
    prepareWorldTable(tableB);
    prepareWorldTable(tableC);
}

// The keys array is not reset, so its old ids remain until the stages write it again.
void TrackIndex::clear()
{
    byName.clear();
    tableA.clear();
    tableB.clear();
    tableC.clear();
    records.clear();
    listA.clear();
    listB.clear();
    count = 0;
}

LoopClosureState::LoopClosureState()
    : sweepExtremeA(tiltedDirection(-kDirectionTilt)),
      sweepExtremeB(tiltedDirection(kDirectionTilt)), sweepTarget{kNaNf, kNaNf, kNaNf}
{
}

ImuUncertainty::ImuUncertainty()
{
    values.fill(kNaN);
    block.fill(kNaN);
}

std::shared_ptr<FrameContext> copyFrameContext(const std::shared_ptr<FrameContext>& source)
{
    if (!source)
        return nullptr;
    // Members are assigned one by one, so a list added to FrameContext reaches the copy only if it
    // is also added here.
    auto copy = std::make_shared<FrameContext>();
    copy->listenersA = source->listenersA;
    copy->listenersB = source->listenersB;
    copy->listenersC = source->listenersC;
    return copy;
}

} // namespace slam
} // namespace bv
