// Reading a tracker's refined trajectory and pairing its records with times.
#include "reloc/loop_closure/RefinedTrajectory.h"

#include "slam/tracker/SparseTracker.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/tracker/Tracker.h"

#include <cmath>

namespace {

// The sparse tracker's selector of the selected camera's poses.
constexpr int32_t kCameraPoses = 0;

} // namespace

bool refinedPoseRecords(bv::Tracker& tracker, const std::vector<double>& times, std::vector<RefinedPose>& out)
{
    out.clear();
    bv::Tracker* inner = &tracker;
    while (auto* wrapper = dynamic_cast<bv::TrackerWrapper*>(inner)) {
        if (!wrapper->innerTracker())
            return false;
        inner = wrapper->innerTracker();
    }
    if (auto* sparse = dynamic_cast<bv::SparseTracker*>(inner)) {
        std::vector<bv::slam::TimedPose> timed;
        if (!sparse->posesAtTimes(times, kCameraPoses, timed))
            return false;
        out.reserve(timed.size());
        for (const bv::slam::TimedPose& entry : timed)
            out.push_back({entry.pose, entry.timestamp});
        return true;
    }
    if (auto* source = dynamic_cast<RefinedTrajectorySource*>(inner))
        return source->refinedPoses(times, out);
    return false;
}

size_t nearestRefinedPose(const std::vector<RefinedPose>& records, size_t from, double time)
{
    if (from >= records.size())
        return records.size();
    if (std::isnan(time))
        return from;
    size_t later = from;
    while (later < records.size() && !(records[later].time > time))
        ++later;
    if (later == from)
        return from;
    if (later == records.size())
        return later - 1;
    const double before = time - records[later - 1].time;
    const double after = records[later].time - time;
    return before < after ? later - 1 : later;
}
