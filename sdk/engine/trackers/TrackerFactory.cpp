/*
 * Builds trackers and tracker sets from JSON options. A section first goes through
 * resolveTrackerSetOptions, which layers the defaults, a named preset's overlay and the caller's
 * values; createTrackerSet then fills the set's configuration from the result and hands each list
 * element to createTracker. There the element's options are resolved, buildKind picks the class by
 * the kind word, the common set-up is applied and a pose filter may be wrapped round the tracker.
 * A multi-tracker gets createTracker back through buildFunction, so its sub-trackers take the same
 * path. The mesh, renderer and context pass through as borrowed pointers.
 */
#include "engine/trackers/TrackerFactory.h"

#include "engine/options/TrackerOptionResolution.h"
#include "engine/trackers/TrackerKinds.h"
#include "engine/trackers/TrackerRecordReading.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "frames/rectification/StereoRectification.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerBuilder.h"
#include "tracking/dense/config/PoseFilterWrapperBuilder.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionReaders.h"
#include "tracking/dense/depthtracker/DenseDepthTracker.h"
#include "tracking/dense/variants/inertial/ImuOrientationTracker.h"
#include "tracking/dense/variants/mesh/MeshDenseTracker.h"
#include "tracking/dense/variants/mesh/MeshIcpTracker.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTracker.h"
#include "tracking/dense/variants/setup/CommonTrackerSetup.h"
#include "tracking/inertial/WrapperFilterFactory.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {

using kvjson::Json;
namespace key = trackeropt;
namespace text = trackersettext;

namespace {

// Option keys and option words are held as numbers and turned into strings on use: k gives the
// string a JSON object is indexed with, word gives the JSON value to store under such a key.
std::string k(int number) { return text::key(number); }
Json word(int number) { return Json(textTableEntry(number)); }

// A tracker's estimate of its time offset (a sparse-tracker option the set presets switch on).
constexpr const char* kEstimateTimeOffset = key::kSparseEstimateTimeOffset;
// How long after the frame that made a keyframe the sparse tracker's window optimisation may
// finish in the background, seconds: the first frame call at least this late writes the solve
// back if it has ended (a frame never waits for one still running; the first frame after it ends
// writes it back). The tracker's own 0.333 s tracks worse here: on both TUM stretches with the
// depth-and-sparse tracker set, 42.0 mm ATE (exported 51.5 mm) against 27.1 mm (39.6 mm) at 1 s.
constexpr double kWindowOptimisationBudget = 1.0;

// createTrackerSet reads each of these seven keys with a require call, so a setting added there
// needs a default here. The preset overlays name just some of them, and the merge leaves the
// others at these values.
Json keyframeModelDefaults()
{
    return Json(Json::object{{k(text::kModelFrameLimit), Json(1)},
                             {k(text::kModelHandoverMode), Json(0)},
                             {k(text::kModelExportMode), Json(0)},
                             {k(text::kModelFirstMapperDistance), Json(double(NAN))},
                             {k(text::kModelDepthLimit), Json(double(NAN))},
                             {k(text::kModelShareScene), Json(true)},
                             {k(text::kModelPyramid), Json(false)}});
}

// The tracker list defaults to null, not to an empty array: resolveTrackerSetOptions takes null to
// mean that no preset supplied a list, and createTrackerSet refuses it if the caller supplied none
// either.
Json sectionDefaults()
{
    return Json(Json::object{{k(text::kSetFlagA), Json(false)},
                             {k(text::kConcurrentTracking), Json(false)},
                             {k(text::kChooserName), word(text::kChooseByVotes)},
                             {k(text::kSetPreset), word(text::kNoPreset)},
                             {k(text::kKeyframeModels), Json(false)},
                             {k(text::kPriorityStickiness), Json(false)},
                             {k(text::kKeyframeModelSettings), keyframeModelDefaults()},
                             {k(text::kTrackerList), Json()}});
}

// A tracker list element of a set preset: its priority, tracker preset and label, and options.
Json presetTracker(int priority, int preset, Json::object options)
{
    // These three assignments come last, so they replace any entry of the same key in the options
    // passed in. The preset word doubles as the label, which names the tracker unless the caller's
    // list element gives another.
    options[k(text::kPriority)] = Json(priority);
    options[key::kPreset] = word(preset);
    options[key::kLabel] = word(preset);
    return Json(std::move(options));
}

// Holds what the set presets share: concurrent tracking, the vote chooser, keyframe models, and a
// depth tracker of priority 1 in front of the second tracker. The five section keys written here
// overwrite the same keys in values, so a preset can't change them through that argument.
Json presetSection(Json::object values, Json second, Json::object firstOptions)
{
    values[k(text::kSetFlagA)] = Json(false);
    values[k(text::kConcurrentTracking)] = Json(true);
    values[k(text::kChooserName)] = word(text::kChooseByVotes);
    values[k(text::kKeyframeModels)] = Json(true);
    // The section's switch turns keyframe models on for the set, and this one for the depth
    // tracker in it; an element without the key counts as off in createTrackerSet.
    firstOptions[k(text::kKeyframeModels)] = Json(true);
    values[k(text::kTrackerList)] =
        Json(Json::array{presetTracker(1, text::kDepthTrackerPreset, std::move(firstOptions)),
                         std::move(second)});
    return Json(std::move(values));
}

// The overlay of a set preset; null for any other name.
Json setPresetOverlay(const std::string& name)
{
    const std::string models = k(text::kKeyframeModelSettings);
    if (name == textTableEntry(text::kSetPresetDepthAndSparse)) {
        return presetSection(
            {{models, Json(Json::object{{k(text::kModelFrameLimit), Json(10)},
                                        {k(text::kModelShareScene), Json(true)}})}},
            presetTracker(2, text::kSparseTrackerPreset,
                          {{kEstimateTimeOffset, Json(true)},
                           {key::kLogStatus, Json(true)},
                           {key::kSparseStereo, Json(false)}}),
            {});
    }
    if (name == textTableEntry(text::kSetPresetDepthAndCompact)) {
        // Here the second tracker has its own keyframe-model switch on as well; in the other two
        // presets just the depth tracker has it. The frame limit is 7 instead of 10, and the
        // export mode moves from its default 0 to 1.
        return presetSection(
            {{k(text::kPriorityStickiness), Json(true)},
             {models, Json(Json::object{{k(text::kModelFrameLimit), Json(7)},
                                        {k(text::kModelShareScene), Json(true)},
                                        {k(text::kModelExportMode), Json(1)}})}},
            presetTracker(2, text::kCompactTrackerPreset,
                          {{key::kSparseExternalReady, Json(false)},
                           {kEstimateTimeOffset, Json(true)},
                           {key::kLogStatus, Json(true)},
                           {key::kSparseStereo, Json(false)},
                           {k(text::kKeyframeModels), Json(true)}}),
            {{key::kSparseExternalReady, Json(false)}});
    }
    if (name == textTableEntry(text::kSetPresetDepthAndStereo)) {
        // Uses the same second tracker preset as the depth-and-sparse set, but with stereo on and
        // status logging off. Scene sharing isn't named, so it stays at the default, true.
        return presetSection(
            {{models, Json(Json::object{{k(text::kModelFrameLimit), Json(10)}})}},
            presetTracker(2, text::kSparseTrackerPreset,
                          {{kEstimateTimeOffset, Json(true)},
                           {key::kLogStatus, Json(false)},
                           {key::kSparseStereo, Json(true)}}),
            {});
    }
    return Json();
}

bool optionalFlag(const Json& object, const std::string& name, bool fallback)
{
    // A missing or null entry gives the fallback. Anything else goes through requireBoolOption, so
    // a value of the wrong type is still an option error and doesn't quietly become the fallback.
    const Json& value = object[name];
    return value.isNull() ? fallback : requireBoolOption(object, name);
}

// The tracker of a kind with a configuration record, filled from the resolved options.
std::unique_ptr<Tracker> buildKind(const std::string& kind, const Json& r, bool imuInUse,
                                   bool postFilter, const TrackerBuildArgs& args,
                                   const Json& engineOptions)
{
    // Kinds are compared as whole words from the text table. Four of them answer to two names, and
    // both names lead to the same class and the same option reader.
    auto is = [&](int number) { return kind == textTableEntry(number); };
    if (is(text::kModelKeyframeKind) || is(text::kModelKeyframeKindAlternate)) {
        ModelKeyframeTrackerConfig config;
        readModelKeyframeTrackerConfig(r, config);
        return std::make_unique<ModelKeyframeTracker>(args.mesh, args.renderer, config);
    }
    if (is(text::kDepthKind) || is(text::kDepthKindAlternate)) {
        // The record starts with its own defaults and the reader overwrites the fields it has
        // options for, so a field the reader skips keeps the default of the record.
        DenseDepthTrackerConfig config;
        readDenseDepthTrackerConfig(r, config);
        return std::make_unique<DenseDepthTracker>(args.mesh, args.renderer, config, args.context);
    }
    if (is(text::kLiveIntensityKind))
        return makeLiveIntensityTracker(r, args);
    // The dense RGB-D tracker needs both its option and an active post filter; otherwise the
    // upright one is built. The option stands first in the condition, so it is read, and a bad
    // value reported, even when the filter is off.
    if (is(text::kRgbdKind))
        return makeRgbdTracker(r, requireBoolOption(r, key::kUseRgbdDenseTracker) && postFilter,
                               imuInUse, args);
    if (is(text::kMeshIcpKind) || is(text::kMeshIcpKindAlternate)) {
        MeshIcpTrackerConfig config;
        readMeshIcpTrackerConfig(r, config);
        return std::make_unique<MeshIcpTracker>(args.mesh, args.renderer, args.context, config);
    }
    if (is(text::kMeshDenseKind) || is(text::kMeshDenseKindAlternate)) {
        MeshDenseTrackerConfig config;
        readMeshDenseTrackerConfig(r, config);
        return std::make_unique<MeshDenseTracker>(args.mesh, args.renderer, args.context, config);
    }
    if (is(text::kImuOrientationKind))
        return std::make_unique<ImuOrientationTracker>();
    // The build function is passed along so that the sub-trackers are made by createTracker too,
    // with their own option resolution, common set-up and filter wrapping.
    if (is(text::kMultiKind))
        return buildMultiTracker(engineOptions, r, args, TrackerFactory::buildFunction());
    if (is(text::kSparseKind)) {
        // The engine's frame calls answer at the camera's rate: the keyframe work's bundle
        // adjustment runs beside them.
        std::unique_ptr<SparseTracker> sparse = buildSparseTracker(engineOptions, r, args);
        // Must be called while the pointer still has the concrete type, before it is returned as a
        // Tracker.
        sparse->setBackgroundWindowOptimisation(kWindowOptimisationBudget);
        return sparse;
    }
    // Reached when no kind matched. The call has to throw, since the function has no tracker to
    // return here.
    throwOptionInvalidValue(key::kTrackerKind, kind);
}

} // namespace

Json TrackerFactory::trackerOptionsOf(const Json& element)
{
    // A value that isn't an object has no keys to remove and is passed on as it is, which leaves
    // the verdict on it to the option resolution.
    if (!element.isObject())
        return element;
    // Works on a copy, so the caller's element keeps its priority and keyframe-model switch;
    // createTrackerSet still reads both from the element after the tracker is built. Erasing a key
    // that isn't there does nothing, so sub-tracker options pass unchanged.
    Json::object options = element.objectItems();
    options.erase(k(text::kPriority));
    options.erase(k(text::kKeyframeModels));
    return Json(std::move(options));
}

TrackerBuildFunction TrackerFactory::buildFunction()
{
    // The lambda captures nothing, so it can be stored and called at any later time without
    // depending on a factory object.
    return [](const Json& engineOptions, const Json& trackerOptions, const TrackerBuildArgs& args) {
        return createTracker(engineOptions, trackerOptions, args);
    };
}

std::unique_ptr<Tracker> TrackerFactory::createTracker(const Json& engineOptions,
                                                       const Json& trackerOptions,
                                                       const TrackerBuildArgs& args)
{
    const Json r = resolveTrackerOptions(trackerOptionsOf(trackerOptions));
    const std::string kind = requireStringOption(r, key::kTrackerKind);
    const bool imuDisabled = requireBoolOption(engineOptions, k(text::kEngineImuDisabled));
    // An engine that doesn't state whether an inertial unit is available counts as having one.
    // buildKind gets the combined answer, in use only if available and not disabled, while the
    // common set-up receives the two flags separately.
    const bool imuAvailable = optionalFlag(engineOptions, k(text::kEngineImuAvailable), true);

    const bool filterEnabled = requireBoolOption(r, key::kPostFilterEnabled);
    const bool ownFilter = requireBoolOption(r, key::kSparseOwnFilter);
    const bool smoother = requireBoolOption(r, key::kInertialSmoother);
    // A tracker with its own filter is not filtered again.
    const bool postFilter = filterEnabled && !ownFilter;

    std::unique_ptr<Tracker> tracker =
        buildKind(kind, r, !imuDisabled && imuAvailable, postFilter, args, engineOptions);
    applyCommonTrackerOptions(*tracker, r, imuDisabled, imuAvailable);
    // The smoother asks for the wrapper on its own account. With the filter and the tracker's own
    // filter both on, postFilter is false: the bare tracker is returned if the smoother is off,
    // but it is still wrapped if the smoother is on.
    if (!postFilter && !smoother)
        return tracker;
    try {
        return wrapWithPoseFilter(std::move(tracker), r, defaultWrapperFilterFactory());
    } catch (const std::invalid_argument& e) {
        // The wrapper refuses options it cannot serve (a smoother over a tracker without keyframe
        // tracking, no filter installed): an option error like every other of the creation.
        throwOptionInvalidValue(smoother ? key::kInertialSmoother : key::kPostFilterEnabled,
                                e.what());
    }
}

Json TrackerFactory::resolveTrackerSetOptions(const Json& section)
{
    // A section that isn't an object, null included, is treated as an empty one and so resolves to
    // the plain defaults.
    const Json caller = section.isObject() ? section : Json(Json::object{});
    // The preset name has to be read from the caller's section before merging, because it decides
    // which overlay is merged.
    const std::string presetName =
        jsonRequiredString(caller, k(text::kSetPreset), word(text::kNoPreset));
    const Json merged = mergeJson(sectionDefaults(), setPresetOverlay(presetName));

    // The element-by-element merge would drop a longer caller list's further trackers.
    const Json& presetList = merged[k(text::kTrackerList)];
    // Without a preset the list is null here and a caller's list may have any length. Each preset
    // lists two trackers, so a caller's list of three is refused with "3 trackers for a preset of
    // 2", while one or two go on to the merge.
    const Json& callerList = caller[k(text::kTrackerList)];
    if (presetList.isArray() && callerList.isArray() &&
        callerList.arrayItems().size() > presetList.arrayItems().size())
        throwOptionInvalidValue(k(text::kTrackerList),
                                std::to_string(callerList.arrayItems().size()) +
                                    " trackers for a preset of " +
                                    std::to_string(presetList.arrayItems().size()));
    // The caller's values win over preset and defaults. Lists are matched by position: over a
    // two-tracker preset, a caller's list holding one element with priority 5 gives the first
    // tracker priority 5 and leaves the second at 2.
    return applyJsonDefaults(caller, merged, true);
}

std::unique_ptr<TrackerSet> TrackerFactory::createTrackerSet(const Json& engineOptions,
                                                             const Json& section,
                                                             SharedMapMesh* mesh,
                                                             MeshRendererVboGLES2* renderer,
                                                             SceneMeshRenderer* context)
{
    const Json s = resolveTrackerSetOptions(section);
    TrackerSetConfig config;
    config.setFlagA = requireBoolOption(s, k(text::kSetFlagA));
    config.concurrentTracking = requireBoolOption(s, k(text::kConcurrentTracking));
    const std::string chooserName = requireStringOption(s, k(text::kChooserName));

    config.keyframeModels = requireBoolOption(s, k(text::kKeyframeModels));
    // The pair settings are read only when keyframe models are on; otherwise the configuration
    // keeps its own defaults and errors in those settings go unreported.
    if (config.keyframeModels) {
        const Json& models = s[k(text::kKeyframeModelSettings)];
        if (models.isNull())
            throwOptionMissingValue(k(text::kKeyframeModelSettings));
        KeyframeModelPairConfig& m = config.keyframeModel;
        m.frameLimit = requireIntOption(models, k(text::kModelFrameLimit));
        m.copyPyramid = requireBoolOption(models, k(text::kModelPyramid));
        m.shareRendererAndMesh = requireBoolOption(models, k(text::kModelShareScene));
        m.firstMapperDistance = requireFloatOption(models, k(text::kModelFirstMapperDistance));
        m.depthLimit = requireFloatOption(models, k(text::kModelDepthLimit));
        m.handoverMode = requireIntOption(models, k(text::kModelHandoverMode));
        m.exportMode = requireIntOption(models, k(text::kModelExportMode));
        // This value comes from the engine's options, not from the section's keyframe-model
        // settings.
        m.visibleCamera = requireBoolOption(engineOptions, text::kEngineUseVisibleCamera);
    }
    config.chooserParameters.priorityStickiness =
        requireBoolOption(s, k(text::kPriorityStickiness));

    // The three words select the same chooser function. The second and third differ from the first
    // by one mode flag each in the parameters that go with it.
    if (chooserName == textTableEntry(text::kChooseByVotes)) {
        config.chooser = &TrackerSet::chooseByVotes;
    } else if (chooserName == textTableEntry(text::kChooseByVotesAndRotation)) {
        config.chooser = &TrackerSet::chooseByVotes;
        config.chooserParameters.rotationHistoryMode = true;
    } else if (chooserName == textTableEntry(text::kChooseByVotesAndAgreement)) {
        config.chooser = &TrackerSet::chooseByVotes;
        config.chooserParameters.agreementMode = true;
    }

    // The set takes the configuration in its constructor, so the fields above have to be filled
    // before this point.
    auto set = std::make_unique<TrackerSet>(config);
    const Json& list = s[k(text::kTrackerList)];
    if (!list.isArray())
        throwOptionInvalidValue(k(text::kTrackerList), list.dump());
    const auto& elements = list.arrayItems();
    if (elements.empty())
        throwOptionMissingValue(k(text::kTrackerList));

    TrackerBuildArgs args;
    args.mesh = mesh;
    args.renderer = renderer;
    args.context = context;
    // Tells addTracker whether the tracker is the only one in the list; the value is the same for
    // each element.
    const bool single = elements.size() == 1;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Json& element = elements[i];
        std::unique_ptr<Tracker> tracker = createTracker(engineOptions, element, args);
        // createTracker keeps its resolved options to itself, so they are resolved again here to
        // get the label, which may come from the tracker's preset. An empty or non-string label
        // becomes a zero-based name: the second element is "Tracker 1".
        const Json r = resolveTrackerOptions(trackerOptionsOf(element));
        std::string label = r[key::kLabel].isString() ? r[key::kLabel].stringValue() : std::string();
        if (label.empty())
            label = "Tracker " + std::to_string(i);
        // Priority has no default. The check uses the original element because trackerOptionsOf
        // removes the key, and it comes after creation, so an error in the tracker's own options
        // is reported first. A throw here releases this tracker and the set built so far.
        if (element[k(text::kPriority)].isNull())
            throwOptionMissingValue(k(text::kPriority));
        const int32_t priority = requireIntOption(element, k(text::kPriority));
        const bool keyframeModels = optionalFlag(element, k(text::kKeyframeModels), false);
        set->addTracker(std::move(tracker), label, priority, mesh, renderer, context, single,
                        keyframeModels);
    }
    return set;
}

} // namespace bv
