/*
 * Builds the live intensity tracker from resolved options: a default settings record is filled by
 * readLiveIntensityTrackerConfig and passed to the constructor with the borrowed mesh and
 * renderer.
 */
#include "engine/trackers/TrackerKinds.h"

#include "engine/trackers/TrackerRecordReading.h"

#include "tracking/dense/variants/intensity/LiveIntensityTracker.h"

namespace bv {

using Settings = LiveIntensityTrackerConfig;

std::unique_ptr<Tracker> makeLiveIntensityTracker(const kvjson::Json& options,
                                                  const TrackerBuildArgs& args)
{
    Settings settings;
    readLiveIntensityTrackerConfig(options, settings);
    return std::make_unique<LiveIntensityTracker>(args.mesh, args.renderer, settings);
}

} // namespace bv
