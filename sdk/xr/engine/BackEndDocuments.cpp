/*
 * Narrows the engine's default JSON documents to the options a back end declares, and supplies
 * members it needs but the defaults lack. Both fit functions rewrite their two arguments in place:
 * required flags are laid under the engine options, then the back-end options pass through a
 * recursive filter, and the tracker part gets a further pass against the tracker catalogue. No
 * state is kept between calls.
 */
#include "xr/engine/BackEndDocuments.h"

#include "base/options/JsonOptions.h"
#include "base/options/TextTable.h"
#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveBackendOptions.h"
#include "engine/trackers/TrackerSetTexts.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"

namespace PE {

namespace {

using kvjson::Json;

// The priority a listed tracker gets when the defaults name none.
constexpr int kFirstPriority = 1;

Json requiredEngineFlags()
{
    namespace keys = bv::trackingbackend;
    return Json(Json::object{
        {keys::kIntegrateRegardlessOfStatus, Json(false)},
        {keys::kCorrectDepthWithTracker, Json(false)},
        {keys::kUseVisibleInsteadOfIOS, Json(false)},
    });
}

} // namespace

Json onlyDeclaredOptions(const Json& options, const Json& declared)
{
    // This also ends the recursion: a scalar or array found where a group is declared comes back
    // unchanged.
    if (!options.isObject() || !declared.isObject())
        return options;
    Json::object kept;
    for (const auto& [name, value] : options.objectItems()) {
        if (!declared.hasMember(name))
            continue;
        const Json& group = declared[name];
        // Filtering against an empty object would drop every member, so such a group counts as
        // open. Options {a:{x:1}, b:2} against declared {a:{}, c:0} give {a:{x:1}}: b is
        // undeclared, and c is not added.
        const bool nested = group.isObject() && !group.objectItems().empty();
        kept[name] = nested ? onlyDeclaredOptions(value, group) : value;
    }
    return Json(kept);
}

void fitTrackingDocuments(Json& engineOptions, Json& backEndOptions)
{
    // The flags are the lower layer, so a value already in the engine options wins over false.
    engineOptions = bv::mergeJson(requiredEngineFlags(), engineOptions);
    const std::string trackerKey = bv::textTableEntry(bv::trackingbackend::kTrackerKey);
    Json::object fitted = onlyDeclaredOptions(backEndOptions, bv::TrackingEngineBackend::defaultOptions()).objectItems();
    // The check keeps operator[] from adding a null tracker member to a document that has none.
    if (fitted.count(trackerKey))
        fitted[trackerKey] = onlyDeclaredOptions(fitted[trackerKey], bv::defaultTrackerOptionsJson());
    backEndOptions = Json(fitted);
}

void fitLiveDocuments(Json& engineOptions, Json& backEndOptions)
{
    namespace text = bv::trackersettext;
    engineOptions = bv::mergeJson(requiredEngineFlags(), engineOptions);
    Json::object fitted = onlyDeclaredOptions(backEndOptions, bv::LiveBackendFactory::backendDefaults()).objectItems();
    const std::string sectionKey = bv::textTableEntry(bv::LiveBackendFactory::kTrackerSectionKey);
    const std::string listKey = bv::textTableEntry(bv::LiveBackendFactory::kTrackerListKey);
    const std::string priorityKey = bv::textTableEntry(text::kPriority);
    const std::string modelsKey = bv::textTableEntry(text::kKeyframeModels);
    if (fitted.count(sectionKey) && fitted[sectionKey][listKey].isArray()) {
        Json declared = bv::defaultTrackerOptionsJson();
        // The two list members must join the catalogue, or the filter would strip them from each
        // tracker. Their values here act only as declarations; the filter copies values from the
        // tracker itself.
        Json::object element = declared.objectItems();
        element[priorityKey] = Json(kFirstPriority);
        element[modelsKey] = Json(false);
        declared = Json(element);
        Json::array trackers;
        for (const Json& tracker : fitted[sectionKey][listKey].arrayItems()) {
            Json::object kept = onlyDeclaredOptions(tracker, declared).objectItems();
            // A tracker with priority 3 keeps it; two trackers without one both get 1.
            if (!kept.count(priorityKey))
                kept[priorityKey] = Json(kFirstPriority);
            trackers.push_back(Json(kept));
        }
        // The section is copied so that its other members stay beside the rebuilt list.
        Json::object section = fitted[sectionKey].objectItems();
        section[listKey] = Json(trackers);
        fitted[sectionKey] = Json(section);
    }
    backEndOptions = Json(fitted);
}

} // namespace PE
