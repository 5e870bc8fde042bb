#pragma once

// A back end whose active tracker is a sparse tracker made from the default tracker options, for
// the engine core's tests of what needs one (map dumps, IMU biases).

#include "engine/backend/EngineBackend.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerBuilder.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include <json/Json.h>

#include <memory>

namespace xrenginetest {

class SparseBackend : public bv::EngineBackend
{
public:
    SparseBackend()
    {
        kvjson::Json::object options = bv::defaultTrackerOptionsJson().objectItems();
        options[bv::trackeropt::kTrackerKind] = kvjson::Json(bv::trackerwords::kSparseTrackerKind);
        bv::TrackerBuildArgs args;
        args.shared = std::make_shared<int>(7);
        tracker = bv::buildSparseTracker(kvjson::Json(kvjson::Json::object{}), kvjson::Json(options), args);
    }
    bv::Tracker* activeTracker() const override { return tracker.get(); }
    std::unique_ptr<bv::SparseTracker> tracker;
};

} // namespace xrenginetest
