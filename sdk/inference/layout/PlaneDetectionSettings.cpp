/*
 * Turns the plane-detection option group into settings and supplies the default group. The name
 * tables translate option words into the integers by which the pipeline picks its stages, so both
 * sides must agree on them.
 */
#include "inference/layout/PlaneDetectionSettings.h"

#include "inference/layout/SemanticFloorDetector.h"

#include "base/options/OptionEntries.h"
#include "base/options/OptionSet.h"

namespace bv {
namespace layout {

namespace {

const EnumNameTable<int32_t>& detectorNames()
{
    // The number for semanticFloor must match the kind that the pipeline's default factory tests
    // for.
    static const EnumNameTable<int32_t> table = {
        {"map", 0}, {"depth", 1}, {"semanticFloor", 2}, {"none", -1}};
    return table;
}

const EnumNameTable<int32_t>& trackerNames()
{
    static const EnumNameTable<int32_t> table = {
        {"layout", 0}, {"region", 1}, {"passThrough", 2}, {"none", -1}};
    return table;
}

} // namespace

PlaneDetectionSettings PlaneDetectionSettings::fromOptions(const kvjson::Json& group)
{
    PlaneDetectionSettings settings;
    OptionSet set("planeDetection");
    set.addOptions({
        makeEnumOptionEntry(kPlaneDetectorKey, settings.detectorKind, detectorNames(), kUndocumentedOption),
        makeEnumOptionEntry(kPlaneTrackerKey, settings.trackerKind, trackerNames(), kUndocumentedOption),
        makeBoundJsonOptionEntry(kSemanticFloorOptionsKey, &settings.semanticFloorOptions, kUndocumentedOption),
    });
    // A null group leaves all fields at their defaults.
    if (!group.isNull())
        set.assignFromJson(group);
    // The detector is built on the first frame; a bad options object is refused here, at set-up.
    if (!settings.semanticFloorOptions.isNull()) {
        SemanticFloorDetector::Settings floor;
        // Called for its checks only: the parsed result is discarded, and the pipeline parses the
        // same object again when it builds the detector.
        SemanticFloorDetector::Settings::fromOptions(settings.semanticFloorOptions, floor);
    }
    return settings;
}

kvjson::Json planeDetectionDefaults(bool depthRegions)
{
    // Detector and tracker are chosen as a pair, depth with region and map with layout. The words
    // must exist in the name tables above to be readable by fromOptions().
    kvjson::Json::object defaults;
    defaults[kPlaneDetectorKey] = kvjson::Json(depthRegions ? "depth" : "map");
    defaults[kPlaneTrackerKey] = kvjson::Json(depthRegions ? "region" : "layout");
    return kvjson::Json(defaults);
}

} // namespace layout
} // namespace bv
