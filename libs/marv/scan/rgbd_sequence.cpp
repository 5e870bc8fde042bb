/*
 * Provides lookup and selection over a sequence's entries, and a pass that gives colour frames the
 * pose of a nearby depth frame. The methods lock m_mutex, which is recursive because they call
 * each other while holding it. Lookups return copies, so a changed info has to go back through
 * setInfoByName.
 */
#include "rgbd_sequence.h"

#include <cstdlib>
#include <limits>

namespace marv {

namespace {

// Largest distance in frame index (milliseconds) over which a colour frame takes a depth pose.
constexpr int kMaxPosePropagationDistance = 40;

} // namespace

RgbdSequence::RgbdSequence() = default;

RgbdSequence::~RgbdSequence() = default;

RgbdSequenceEntry RgbdSequence::infoByName(const std::string& name) const
{
    // Held across both calls, so the index cannot go out of date between them.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int index = indexOf(name);
    if (index < 0)
        return RgbdSequenceEntry();
    return infoAt(index);
}

RgbdSequenceEntry RgbdSequence::infoAt(int index) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (index < 0 || size_t(index) >= m_entries.size())
        return RgbdSequenceEntry();
    return m_entries[size_t(index)];
}

// A linear search; with duplicate names the first entry wins.
int RgbdSequence::indexOf(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].name == name)
            return int(i);
    return -1;
}

ntk::Ptr<ntk::RGBDCalibration> RgbdSequence::calibration() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (size() <= 0 || m_entries.empty())
        return ntk::Ptr<ntk::RGBDCalibration>();
    return m_entries.front().info.calibration;
}

void RgbdSequence::selectAll()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (RgbdSequenceEntry& entry : m_entries)
        entry.selected = true;
}

// Expects entries in timestamp order. At rate 10 the gap is 100 ms: of 0, 40, 100, 130 and 210 it
// keeps 0, 100 and 210, measuring from the last kept frame.
void RgbdSequence::selectByMaxFrameRate(float rate)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Written as a negation so that NaN is turned away too; the selection then stays as it was.
    if (m_entries.size() < 2 || !(rate > 0.0f))
        return;
    const float gapMsecs = 1000.0f / rate;
    // Converting a float too large for int is undefined, hence the cap. Fractions are dropped:
    // rate 30 gives 33 ms.
    const int gap = gapMsecs < float(std::numeric_limits<int>::max()) ? int(gapMsecs) : std::numeric_limits<int>::max();
    m_entries[0].selected = true;
    long long lastKept = m_entries[0].info.timestamp;
    for (size_t i = 1; i < m_entries.size(); ++i) {
        const long long index = m_entries[i].info.timestamp;
        if (index - lastKept >= gap) {
            m_entries[i].selected = true;
            lastKept = index;
        } else {
            m_entries[i].selected = false;
        }
    }
}

void propagatePosesToColorFrames(const ntk::Ptr<RgbdSequence>& sequence)
{
    if (!sequence)
        return;
    // Works on a copy of the entries, without holding the sequence's lock over the whole pass.
    const int count = sequence->size();
    std::vector<RgbdSequenceEntry> entries;
    entries.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        entries.push_back(sequence->infoAt(i));

    for (int i = 0; i < count; ++i) {
        RgbdSequenceEntry& target = entries[size_t(i)];
        const ntk::RGBDImageInfo& info = target.info;
        if (!info.colorImageFromSensor || info.depthImageFromSensor || info.estimatedPose.hasCameraParams())
            continue;
        int best = -1;
        long long bestDistance = std::numeric_limits<long long>::max();
        for (int j = 0; j < count; ++j) {
            if (j == i)
                continue;
            const ntk::RGBDImageInfo& other = entries[size_t(j)].info;
            // Sources must have sensor depth and targets must not, so a pose handed on here is
            // never passed on again and the order of entries does not affect it.
            if (!other.estimatedPose.hasCameraParams() || !other.depthImageFromSensor)
                continue;
            const long long distance = std::llabs(static_cast<long long>(other.timestamp) - info.timestamp);
            // On a tie the earlier entry stays: for colour at 100 with depth at 80 and 120, the
            // one listed first is used.
            if (distance < bestDistance) {
                bestDistance = distance;
                best = j;
            }
        }
        // The limit itself is excluded: a distance of 39 is accepted, 40 is not. The pose is
        // copied unchanged, without interpolation.
        if (best >= 0 && bestDistance < kMaxPosePropagationDistance) {
            target.info.estimatedPose = entries[size_t(best)].info.estimatedPose;
            sequence->setInfoByName(target.name, target.info);
        }
    }
}

} // namespace marv
