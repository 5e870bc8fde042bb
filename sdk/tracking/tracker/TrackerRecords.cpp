/*
 * Supplies the comparison, default filling and copying that the tracker records need beyond what
 * the language generates. A result set owns its posed frame through a unique pointer, so copy
 * construction and assignment both clone it through one helper, while the per-frame results go on
 * sharing their image data through shared pointers. How additions are stored depends on the pair
 * mode, which assignment takes over from the source.
 */
#include "tracking/tracker/TrackerRecords.h"

#include "frames/depth/DepthFrameData.h"

#include <cstring>
#include <limits>

namespace bv {

TrackerStatusDetails TrackerStatusDetails::cleared()
{
    TrackerStatusDetails details;
    details.flag0 = true;
    return details;
}

bool TrackerStatusDetails::operator==(const TrackerStatusDetails& o) const
{
    // NaN compares unequal to itself, so without the first test two default records, both holding
    // NaN here, would count as different.
    const bool sameValue = (std::isnan(statusValue) && std::isnan(o.statusValue)) ||
                           statusValue == o.statusValue;
    return flag0 == o.flag0 && flag1 == o.flag1 && sameValue && flag2 == o.flag2 &&
           flag3 == o.flag3 && flag5 == o.flag5 && flag6 == o.flag6 && flag4 == o.flag4;
}

TrackingReport::TrackingReport()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(std::begin(valuesA), std::end(valuesA), nan);
    std::fill(std::begin(valuesB), std::end(valuesB), nan);
    std::fill(std::begin(valuesC), std::end(valuesC), nan);
    std::fill(std::begin(valuesD), std::end(valuesD), nan);
    std::fill(std::begin(valuesE), std::end(valuesE), nan);
    std::fill(std::begin(valuesF), std::end(valuesF), nan);
}

namespace {

std::unique_ptr<PosedDepthFrame> copyPosedFrame(const PosedDepthFrame* source)
{
    if (!source)
        return nullptr;
    // The member-wise copy still shares both images with the source; only the depth is replaced by
    // a deep copy below, the colour frame stays shared.
    auto copy = std::make_unique<PosedDepthFrame>(*source);
    if (source->depth) {
        // The copy owns its own depth images.
        auto depth = std::make_shared<DepthFrameData>();
        depth->copyFrom(*source->depth);
        copy->depth = std::move(depth);
    }
    return copy;
}

} // namespace

TrackerResultSet::TrackerResultSet(const TrackerResultSet& other)
    : m_results(other.m_results),
      m_rotationDifferencesDeg(other.m_rotationDifferencesDeg),
      m_pairMode(other.m_pairMode),
      m_posedFrame(copyPosedFrame(other.m_posedFrame.get()))
{
}

TrackerResultSet& TrackerResultSet::operator=(const TrackerResultSet& other)
{
    if (this == &other)
        return *this;
    m_results = other.m_results;
    m_rotationDifferencesDeg = other.m_rotationDifferencesDeg;
    m_pairMode = other.m_pairMode;
    m_posedFrame = copyPosedFrame(other.m_posedFrame.get());
    return *this;
}

void TrackerResultSet::addResult(const TrackerFrameResult& result)
{
    if (m_pairMode && m_results.size() == 2)
        m_results[1] = result;
    else
        m_results.push_back(result);
}

void TrackerResultSet::addRotationDifference(double degrees)
{
    if (!m_pairMode)
        m_rotationDifferencesDeg.push_back(degrees);
}

// The pair mode survives, so a cleared set goes on collecting under the same rules.
void TrackerResultSet::clear()
{
    m_results.clear();
    m_rotationDifferencesDeg.clear();
    m_posedFrame.reset();
}

} // namespace bv
