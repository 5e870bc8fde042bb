// The tracker factory: the tracker section and its presets become a set of trackers, each built
// from its resolved options as its kind asks (record filling, the upright tracker's switches,
// the pose-filter wrap), with the option errors for what is missing or unlisted.

#include "ScopedFusionFilters.h"

#include "engine/options/TrackerOptionResolution.h"
#include "engine/trackers/TrackerFactory.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/depthtracker/DenseDepthTracker.h"
#include "engine/trackers/TrackerRecordReading.h"
#include "tracking/dense/variants/intensity/LiveIntensityTrackerConfig.h"
#include "tracking/dense/variants/mesh/MeshIcpTracker.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTracker.h"
#include "tracking/dense/variants/rgbd/RgbdDenseTracker.h"
#include "tracking/dense/variants/rgbd/UprightRgbdTracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using kvjson::Json;
using bv::TrackerFactory;
namespace key = bv::trackeropt;
namespace text = bv::trackersettext;

std::string k(int number) { return bv::textTableEntry(number); }
Json word(int number) { return Json(bv::textTableEntry(number)); }

// Engine options: the inertial unit in use (or switched off), the infrared camera.
Json engineOptions(bool imuDisabled = false)
{
    return Json(Json::object{{k(text::kEngineImuDisabled), Json(imuDisabled)},
                             {text::kEngineUseVisibleCamera, Json(false)}});
}

Json tracker(int kind, Json::object more = {})
{
    more[key::kTrackerKind] = word(kind);
    return Json(std::move(more));
}

Json listElement(int kind, int priority, Json::object more = {})
{
    more[k(text::kPriority)] = Json(priority);
    return tracker(kind, std::move(more));
}

Json section(Json::object values) { return Json(std::move(values)); }

Json listOf(Json::array elements) { return Json(std::move(elements)); }

std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const bv::exception& e) {
        return e.what();
    }
    return std::string();
}

std::unique_ptr<bv::TrackerSet> createSet(const Json& s, const Json& engine = engineOptions())
{
    return TrackerFactory::createTrackerSet(engine, s, nullptr, nullptr, nullptr);
}

std::unique_ptr<bv::Tracker> createOne(const Json& options, const Json& engine = engineOptions())
{
    return TrackerFactory::createTracker(engine, options, bv::TrackerBuildArgs());
}

// The tracker inside a pose-filter wrapper, or the tracker itself.
bv::Tracker* unwrapped(bv::Tracker* t)
{
    auto* wrapper = dynamic_cast<bv::TrackerWrapper*>(t);
    return wrapper ? wrapper->innerTracker() : t;
}

TEST(TrackerFactory, SetPresetsGiveTwoTrackersWithThePriorityTwoTrackerPrimary)
{
    for (int preset : {text::kSetPresetDepthAndSparse, text::kSetPresetDepthAndCompact,
                       text::kSetPresetDepthAndStereo}) {
        SCOPED_TRACE(preset);
        auto set = createSet(section({{k(text::kSetPreset), word(preset)}}));
        ASSERT_EQ(set->entries().size(), 2u);
        EXPECT_EQ(set->entries()[0]->priority, 1);
        EXPECT_EQ(set->entries()[1]->priority, 2);
        EXPECT_EQ(set->primary(), set->entries()[1]);
        EXPECT_EQ(set->entries()[0]->label, k(text::kDepthTrackerPreset));
        EXPECT_TRUE(set->entries()[0]->keyframeModels);
        EXPECT_TRUE(set->config().concurrentTracking);
        EXPECT_TRUE(set->config().keyframeModels);
        EXPECT_EQ(set->config().chooserParameters.priorityStickiness,
                  preset == text::kSetPresetDepthAndCompact);
        EXPECT_EQ(set->config().keyframeModel.frameLimit,
                  preset == text::kSetPresetDepthAndCompact ? 7 : 10);
        EXPECT_NE(dynamic_cast<bv::DenseDepthTracker*>(unwrapped(set->entries()[0]->tracker.get())),
                  nullptr);
    }
}

TEST(TrackerFactory, SectionAndElementErrors)
{
    const Json depth = listElement(text::kDepthKind, 1);
    const struct {
        const char* name;
        Json section;
        Json engine;
        std::string expected;
    } kCases[] = {
        {"no tracker list", section({}), engineOptions(),
         "OptionMissingValueException: Providing a value for the following option keys `" +
             k(text::kTrackerList) + ", ' is mandatory."},
        {"empty tracker list", section({{k(text::kTrackerList), listOf({})}}), engineOptions(),
         "OptionMissingValueException: Providing a value for option key `" +
             k(text::kTrackerList) + "' is mandatory."},
        {"element without priority",
         section({{k(text::kTrackerList), listOf({tracker(text::kDepthKind)})}}), engineOptions(),
         "OptionMissingValueException: Providing a value for option key `" + k(text::kPriority) +
             "' is mandatory."},
        {"element without kind", section({{k(text::kTrackerList), listOf({Json(Json::object{
                                                                       {k(text::kPriority), Json(1)}})})}}),
         engineOptions(),
         "OptionMissingValueException: Providing a value for the following option keys `" +
             std::string(key::kTrackerKind) + ", ' is mandatory."},
        {"unlisted kind",
         section({{k(text::kTrackerList),
                   listOf({Json(Json::object{{k(text::kPriority), Json(1)},
                                             {key::kTrackerKind, Json("noSuchKind")}})})}}),
         engineOptions(),
         "OptionInvalidValueException: The value for option key `" + std::string(key::kTrackerKind) +
             "' is invalid (noSuchKind)"},
        {"undeclared section key", section({{"noSuchKey", Json(1)}, {k(text::kTrackerList), listOf({depth})}}),
         engineOptions(), "OptionNotRecognizedException: Option key `noSuchKey' is not supported"},
        {"caller list longer than the preset's",
         section({{k(text::kSetPreset), word(text::kSetPresetDepthAndSparse)},
                  {k(text::kTrackerList), listOf({depth, depth, depth})}}),
         engineOptions(),
         "OptionInvalidValueException: The value for option key `" + k(text::kTrackerList) +
             "' is invalid (3 trackers for a preset of 2)"},
        {"engine options without the inertial switch",
         section({{k(text::kTrackerList), listOf({depth})}}), Json(Json::object{}),
         "OptionMissingValueException: Providing a value for option key `" +
             k(text::kEngineImuDisabled) + "' is mandatory."},
        {"keyframe models without the camera choice",
         section({{k(text::kKeyframeModels), Json(true)}, {k(text::kTrackerList), listOf({depth})}}),
         Json(Json::object{{k(text::kEngineImuDisabled), Json(false)}}),
         "OptionMissingValueException: Providing a value for option key `" +
             std::string(text::kEngineUseVisibleCamera) + "' is mandatory."},
        {"keyframe models without a frame limit",
         section({{k(text::kKeyframeModels), Json(true)},
                  {k(text::kKeyframeModelSettings),
                   Json(Json::object{{k(text::kModelFrameLimit), Json()}})},
                  {k(text::kTrackerList), listOf({depth})}}),
         engineOptions(),
         "OptionMissingValueException: Providing a value for option key `" +
             k(text::kModelFrameLimit) + "' is mandatory."},
        {"lookup switch word outside its table",
         section({{k(text::kTrackerList),
                   listOf({listElement(text::kDepthKind, 1, {{key::kLookupMode, Json("maybe")}})})}}),
         engineOptions(),
         "OptionInvalidValueException: The value for option key `" + std::string(key::kLookupMode) +
             "' is invalid (maybe)"},
        {"selector word outside its table",
         section({{k(text::kTrackerList),
                   listOf({listElement(text::kDepthKind, 1,
                                       {{key::kReferenceSelector, Json("nearest")}})})}}),
         engineOptions(),
         "OptionInvalidValueException: The value for option key `" +
             std::string(key::kReferenceSelector) + "' is invalid (nearest)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { createSet(c.section, c.engine); }), c.expected);
    }
}

TEST(TrackerFactory, LabelsPrioritiesAndListMerging)
{
    // An empty label is the tracker's position; a single tracker keeps first and latest results.
    auto one = createSet(section({{k(text::kTrackerList),
                                   listOf({listElement(text::kDepthKind, 5, {{key::kLabel, Json("")}})})}}));
    ASSERT_EQ(one->entries().size(), 1u);
    EXPECT_EQ(one->entries()[0]->label, "Tracker 0");
    EXPECT_TRUE(one->entries()[0]->history.pairMode());
    // No preset: the voting chooser by default, nothing on.
    EXPECT_FALSE(one->config().concurrentTracking);
    EXPECT_FALSE(one->config().keyframeModels);

    auto two = createSet(section({{k(text::kTrackerList),
                                   listOf({listElement(text::kDepthKind, 3, {{key::kLabel, Json("a")}}),
                                           listElement(text::kImuOrientationKind, 1)})}}));
    ASSERT_EQ(two->entries().size(), 2u);
    EXPECT_EQ(two->entries()[1]->label, "Tracker 1");
    EXPECT_EQ(two->primary()->label, "a"); // the higher priority, though listed first
    EXPECT_FALSE(two->entries()[0]->history.pairMode());

    // A shorter caller list changes the preset's first tracker and keeps its second.
    auto merged = createSet(section({{k(text::kSetPreset), word(text::kSetPresetDepthAndSparse)},
                                     {k(text::kTrackerList),
                                      listOf({Json(Json::object{{key::kLabel, Json("mine")}})})}}));
    ASSERT_EQ(merged->entries().size(), 2u);
    EXPECT_EQ(merged->entries()[0]->label, "mine");
    EXPECT_EQ(merged->entries()[1]->label, k(text::kSparseTrackerPreset));
}

TEST(TrackerFactory, ChooserNames)
{
    const Json list = listOf({listElement(text::kImuOrientationKind, 1)});
    const struct {
        Json name;
        bool votes, rotation, agreement;
    } kCases[] = {
        {word(text::kChooseByVotes), true, false, false},
        {word(text::kChooseByVotesAndRotation), true, true, false},
        {word(text::kChooseByVotesAndAgreement), true, false, true},
        {Json("firstAlways"), false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name.dump());
        auto set = createSet(section({{k(text::kChooserName), c.name}, {k(text::kTrackerList), list}}));
        const auto* chooser =
            set->config().chooser.target<std::shared_ptr<bv::TrackerSetEntry> (*)(
                const bv::TrackerSetEntries&, const bv::TrackerChooserParameters&)>();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(*chooser == &bv::TrackerSet::chooseByVotes, c.votes);
        EXPECT_EQ(set->config().chooserParameters.rotationHistoryMode, c.rotation);
        EXPECT_EQ(set->config().chooserParameters.agreementMode, c.agreement);
        EXPECT_EQ(set->poseHistory() != nullptr, c.rotation);
    }
}

// The pose-filter wrap needs the fusion filters the library's start-up installs.
class TrackerFactoryWrap : public ::testing::Test
{
private:
    settest::ScopedFusionFilters m_filters;
};

TEST_F(TrackerFactoryWrap, RgbdKindDenseOrUprightAndItsSwitches)
{
    const Json::object switches{{k(760), Json(true)}, {k(759), Json(true)}, {k(758), Json(true)}};
    // The dense RGB-D tracker needs its switch and the post-tracking filter; it is then wrapped.
    Json::object dense = switches;
    dense[key::kUseRgbdDenseTracker] = Json(true);
    dense[key::kPostFilterEnabled] = Json(true);
    auto filtered = createOne(tracker(text::kRgbdKind, dense));
    ASSERT_NE(dynamic_cast<bv::TrackerWrapper*>(filtered.get()), nullptr);
    EXPECT_NE(dynamic_cast<bv::RgbdDenseTracker*>(unwrapped(filtered.get())), nullptr);

    // With its own filter (switch 7) the filter is off: the upright tracker, unwrapped.
    Json::object own = dense;
    own[key::kSparseOwnFilter] = Json(true);
    auto upright = createOne(tracker(text::kRgbdKind, own));
    auto* u = dynamic_cast<bv::UprightRgbdTracker*>(upright.get());
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(u->clampHeight());
    EXPECT_TRUE(u->alignGravity());
    EXPECT_TRUE(u->anchorFloor());

    // The switches only with the inertial unit in use.
    auto noImu = createOne(tracker(text::kRgbdKind, switches), engineOptions(true));
    auto* n = dynamic_cast<bv::UprightRgbdTracker*>(noImu.get());
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(n->clampHeight());
    EXPECT_FALSE(n->alignGravity());
    EXPECT_FALSE(n->anchorFloor());

    // The smoother switch wraps whatever the filter switch says: the wrapper takes the
    // smoother only over a tracker with keyframe tracking, and says so as an option error.
    EXPECT_EQ(errorOf([] {
                  createOne(tracker(text::kImuOrientationKind, {{key::kInertialSmoother, Json(true)}}));
              }),
              "OptionInvalidValueException: The value for option key `" +
                  std::string(key::kInertialSmoother) +
                  "' is invalid (TrackerWrapper: the inertial-smoother mode needs a tracker with "
                  "keyframe tracking)");
    Json::object smoothedDense = dense;
    smoothedDense[key::kInertialSmoother] = Json(true);
    auto smoothed = createOne(tracker(text::kRgbdKind, smoothedDense));
    EXPECT_NE(dynamic_cast<bv::TrackerWrapper*>(smoothed.get()), nullptr);
    auto plain = createOne(tracker(text::kImuOrientationKind));
    EXPECT_EQ(dynamic_cast<bv::TrackerWrapper*>(plain.get()), nullptr);
}

TEST(TrackerFactory, WeightScaleAndRecordFilling)
{
    const Json::object scaled{{key::kFrameWeightScale, Json(2.0)},
                              {key::kMaxDepth, Json(4.5)},
                              {key::kWeightingMode, word(text::kWeightingWords[3])},
                              {key::kSampleFraction, Json("nan")}};
    auto mk = createOne(tracker(text::kModelKeyframeKind, scaled));
    const auto& m = dynamic_cast<bv::ModelKeyframeTracker&>(*mk).config();
    EXPECT_FLOAT_EQ(m.f2fWeightDepthGood, 2.0f);
    EXPECT_FLOAT_EQ(m.f2fWeightDepthWeak, 4.0f);
    EXPECT_FLOAT_EQ(m.f2fWeightDepthGoodAnchored, 0.02f);
    EXPECT_FLOAT_EQ(m.f2fWeightDepthWeakAnchored, 0.2f);
    EXPECT_FLOAT_EQ(m.maxDepth, 4.5f);
    EXPECT_EQ(m.weightingMode, 3);
    EXPECT_TRUE(std::isnan(m.sampleFractionOverride));

    auto dd = createOne(tracker(text::kDepthKind, scaled));
    const auto& d = dynamic_cast<bv::DenseDepthTracker&>(*dd).config();
    EXPECT_FLOAT_EQ(d.frameWeightGood, 2.0f);
    EXPECT_FLOAT_EQ(d.frameWeightPoor, 4.0f);
    EXPECT_FLOAT_EQ(d.frameWeightGoodAnchoring, 0.02f);
    EXPECT_FLOAT_EQ(d.frameWeightPoorAnchoring, 0.2f);
    EXPECT_FALSE(d.lookupFlag);
    EXPECT_EQ(d.selector, 0);

    // The live intensity tracker scales its model weights; its frame weights stay.
    // (Its record as the factory fills it: the tracker's header cannot meet the RGB-D ones here.)
    EXPECT_NE(createOne(tracker(text::kLiveIntensityKind, scaled)), nullptr);
    bv::LiveIntensityTrackerConfig l;
    bv::readLiveIntensityTrackerConfig(bv::resolveTrackerOptions(tracker(text::kLiveIntensityKind, scaled)), l);
    EXPECT_FLOAT_EQ(l.f2fWeightModelWeakAnchored, 0.4f);
    EXPECT_FLOAT_EQ(l.f2fWeightModelGoodAnchored, 0.1f);
    EXPECT_FLOAT_EQ(l.f2fWeightModelGood, 2.0f);
    EXPECT_FLOAT_EQ(l.f2fWeightModelWeak, 4.0f);
    EXPECT_FLOAT_EQ(l.f2fWeightDepthGood, 1.0f);
    EXPECT_FLOAT_EQ(l.f2fWeightDepthWeak, 2.0f);
    EXPECT_EQ(l.iterationsPerLevel, (std::vector<int32_t>{3, 5, 10}));
}

TEST(TrackerFactory, SixWayModeWords)
{
    for (int i = 0; i < 6; ++i) {
        const Json r(Json::object{{key::kWeightingMode, word(text::kWeightingWords[i])}});
        EXPECT_EQ(TrackerFactory::parseSixWayMode(r), i);
    }
    EXPECT_EQ(TrackerFactory::parseSixWayMode(Json(Json::object{{key::kWeightingMode, Json("robust")}})), 5);
    EXPECT_EQ(TrackerFactory::parseSixWayMode(Json(Json::object{{key::kWeightingMode, Json("other")}})), 0);
    EXPECT_NE(errorOf([] { TrackerFactory::parseSixWayMode(Json(Json::object{})); }), "");

    auto icp = createOne(tracker(text::kMeshIcpKind, {{key::kWeightingMode, Json("unlisted")}}));
    EXPECT_EQ(dynamic_cast<bv::MeshIcpTracker&>(*icp).config().weightingMode, 0);
}

} // namespace
