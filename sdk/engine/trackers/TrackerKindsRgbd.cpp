#include "engine/trackers/TrackerKinds.h"

#include "base/options/JsonOptions.h"
#include "base/options/TextTable.h"
#include "tracking/dense/variants/rgbd/RgbdDenseTracker.h"
#include "tracking/dense/variants/rgbd/UprightRgbdTracker.h"

namespace bv {

using Settings = RgbdTrackerConfig;

namespace {

// The upright tracker's three switches: height clamp, gravity alignment, floor anchor.
constexpr int kClampHeight = 760;
constexpr int kAlignGravity = 759;
constexpr int kAnchorFloor = 758;

} // namespace

std::unique_ptr<Tracker> makeRgbdTracker(const kvjson::Json& options, bool dense, bool imuInUse,
                                         const TrackerBuildArgs& args)
{
    if (dense)
        return std::make_unique<RgbdDenseTracker>(Settings(), args.mesh, args.renderer);
    auto upright = std::make_unique<UprightRgbdTracker>();
    // The switches lean on the inertial unit: off without it, whatever the options say.
    const bool clamp = imuInUse && requireBoolOption(options, textTableEntry(kClampHeight));
    const bool gravity = imuInUse && requireBoolOption(options, textTableEntry(kAlignGravity));
    const bool floor = imuInUse && requireBoolOption(options, textTableEntry(kAnchorFloor));
    upright->setClampHeight(clamp);
    upright->setAlignGravity(gravity);
    upright->setAnchorFloor(floor);
    return upright;
}

} // namespace bv
