// The sparse tracker builder: the sparse configuration it fills from a tracker configuration's
// rows, the bias priors it hands the tracker, and its errors for bad rows.

#include "slam/tracker/SparseTrackerBuilder.h"

#include "slam/records/Frame.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"
#include "tracking/dense/policies/KeyframePolicies.h"

#include "base/Exception.h"
#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"

#include <json/Json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using bv::SparseConfig;
using kvjson::Json;
namespace key = bv::trackeropt;
namespace words = bv::trackerwords;

// A completed sparse tracker configuration: the catalogue's defaults with the sparse kind, and
// the given members replaced.
Json trackerOptions(const Json::object& changes = {}, const Json& base = Json())
{
    // A null base means the catalogue's defaults; any other base, such as a preset, is used in
    // their place.
    Json::object members =
        base.isNull() ? bv::defaultTrackerOptionsJson().objectItems() : base.objectItems();
    // Set before the changes are applied, so a test could still replace the tracker kind.
    members[key::kTrackerKind] = Json(words::kSparseTrackerKind);
    // A change to a null Json does not remove the member: it stays present with a null value,
    // which is how the tests produce a missing value.
    for (const auto& change : changes)
        members[change.first] = change.second;
    return Json(members);
}

// Runs only the reading step on a default record, so a test can check configuration members
// without building a tracker.
SparseConfig readConfig(const Json& options, const Json& engine = Json(Json::object{}))
{
    SparseConfig config;
    bv::readSparseConfig(engine, options, config);
    return config;
}

// Runs the whole builder, which is needed for what ends up on the tracker and not in the
// configuration, such as the bias priors. The shared object is an arbitrary int.
std::unique_ptr<bv::SparseTracker> build(const Json& options,
                                         const Json& engine = Json(Json::object{}))
{
    bv::TrackerBuildArgs args;
    args.shared = std::make_shared<int>(7);
    return bv::buildSparseTracker(engine, options, args);
}

// The bv::exception message a call raises; empty (and a failure) when none.
std::string errorOf(const std::function<void()>& call)
{
    // Other exception types are not caught here, so they escape and fail the calling test.
    try {
        call();
    } catch (const bv::exception& e) {
        return e.what();
    }
    // ADD_FAILURE does not leave the function, so the empty string is returned and the caller's
    // remaining checks still run.
    ADD_FAILURE() << "no error";
    return std::string();
}

using KeyframeFunction = bv::PolicyFrameHandle (*)(const bv::SparsePolicyContext&);

// std::function::target gives a pointer only when the stored callable has exactly the type asked
// for. A policy installed as a lambda, or none at all, therefore comes back as null and fails the
// comparison with a named policy.
KeyframeFunction policyOf(const SparseConfig& config)
{
    const KeyframeFunction* target = config.keyframePolicy.target<KeyframeFunction>();
    return target ? *target : nullptr;
}

// One expected word value; the member text is only a label for the failure message, so entries
// that are not option keys can have a free name.
struct WordRow {
    const char* member;
    int32_t actual;
    int32_t expected;
};

TEST(SparseTrackerBuilder, DefaultRowsGiveTheDefaultWordValues)
{
    const SparseConfig c = readConfig(trackerOptions());
    // Words are stored as small integers, and these are the values the catalogue's default words
    // map to. A changed default or a renumbered word shows up here with its label.
    const WordRow rows[] = {
        {key::kSparseWindowMatchMode, c.policySettings.windowMatchCountMode, 0},
        {key::kSparseDescriptor, c.descriptor, 0},
        {key::kSparseCameraModel, c.cameraModel, 3},
        {key::kSparseMatcher, c.matcher, 1},
        {"matcher copy", c.optionCopies.matcher, 1},
        {key::kSparseBiasMode, c.biasMode, 1},
        {key::kSparseOptimiser, c.optimiser, 2},
        {key::kSparseInitialiser, c.initialiser, 1},
        {key::kSparseFeatureMode, c.featureMode, 3},
        {key::kSparseInertialInit, c.inertialInit, 1},
        {key::kSparseRecoveryMode, c.recoveryMode, 0},
        {key::kSparseInertialMode, c.inertialMode, 0},
        {key::kSparseStatusMode, c.statusMode, 0},
        {key::kSparseInitialiserDepth, c.initialiserDepth, 1},
        {key::kSparseImuModel, c.imuModel, 2},
        {key::kSparseLoopDetector, c.loopDetector, 0},
        {key::kSparseMotionPrior, c.motionPrior, 0},
        {"grid width", c.gridCellWidth, 10},
        {"grid height", c.gridCellHeight, 10},
    };
    for (const WordRow& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.member;
    // The policy word is stored as a callable and not as a number, so it is checked apart from the
    // table.
    EXPECT_EQ(policyOf(c), &bv::criteriaKeyframePolicy);
    EXPECT_FALSE(c.withoutImu);  // the use-IMU row defaults to true, stored inverted
    EXPECT_EQ(c.maxLandmarks, 16);
    EXPECT_EQ(c.policySettings.keyframeFrameGap, 15);
    EXPECT_EQ(c.policySettings.trackedCountLimit, 100);
    EXPECT_EQ(c.maxMatches, 50);
    EXPECT_EQ(c.maxReprojectionError, std::numeric_limits<float>::max());
    // NaN is the default here and a legal value for this row, so it needs isnan: an equality check
    // with NaN is always false.
    EXPECT_TRUE(std::isnan(c.maxPriorAge));
    // The catalogue's sparse group reaches the configuration's option sections.
    EXPECT_EQ(c.option870, "sparse");
    // Absent engine members leave their members at the record's defaults.
    EXPECT_TRUE(c.miscValue1.empty());
    EXPECT_TRUE(std::isnan(c.miscValue2));
}

TEST(SparseTrackerBuilder, PresetBaseDefaultsGiveTheSparseWords)
{
    // The preset's words differ from the catalogue's defaults in each member checked below: window
    // matching 0 becomes 2, bias mode 1 becomes 2, the initialiser 1 becomes 0, inertial
    // initialisation 1 becomes 2 and the motion prior 0 becomes 3.
    const Json base = bv::trackerPresetOptionsJson(words::kDefaultPreset);
    const SparseConfig c = readConfig(trackerOptions({}, base));
    EXPECT_EQ(c.policySettings.windowMatchCountMode, 2);  // the third word
    EXPECT_EQ(c.biasMode, 2);
    EXPECT_EQ(c.initialiser, 0);
    EXPECT_EQ(c.inertialInit, 2);
    EXPECT_EQ(c.motionPrior, 3);
}

// The recovery and motion-prior words reach the World's loss handling and pose prediction;
// "relocalise" and "none" leave the configuration's own loss switches; with either recovery a
// frame held on a small share of local-map inliers is searched for, not called tracked, and the
// window frees the newest keyframe and the motion model predicts across a new keyframe.
TEST(SparseTrackerBuilder, RecoveryAndMotionPriorWordsReachTheWorld)
{
    // An untouched record supplies the prediction policy that the word "none" must leave in place,
    // so the test does not repeat that default as a number.
    const SparseConfig fresh;
    struct Row {
        const char* recovery;
        const char* motionPrior;
        bool keepAndRelocalise;
        int32_t policy;
    };
    // Both words vary, to show they act separately: only "restart" turns on keeping the pose and
    // relocalising, and only the motion prior changes the prediction policy. "imu" and
    // "imuAndVelocity" both give policy 3.
    for (const Row& row : {Row{"relocalise", "none", false, fresh.posePredictionPolicy},
                           Row{"restart", "none", true, fresh.posePredictionPolicy},
                           Row{"relocalise", "constantVelocity", false, 1},
                           Row{"relocalise", "imu", false, 3},
                           Row{"restart", "imuAndVelocity", true, 3}}) {
        // Names the two words in each failure message, since the checks below are the same for
        // every row.
        SCOPED_TRACE(std::string(row.recovery) + " " + row.motionPrior);
        const SparseConfig c = readConfig(trackerOptions({{key::kSparseRecoveryMode, Json(row.recovery)},
                                                          {key::kSparseMotionPrior, Json(row.motionPrior)}}));
        EXPECT_EQ(c.keepPoseOnLoss, row.keepAndRelocalise);
        EXPECT_EQ(c.relocaliseOnLoss, row.keepAndRelocalise);
        // This switch and the three after it are on whichever words are given; the ones after
        // those follow the recovery word.
        EXPECT_TRUE(c.checkLocalMapInlierShare);
        EXPECT_TRUE(c.localBaNewestKeyframeFree);
        EXPECT_TRUE(c.motionModelAcrossNewKeyframe);
        EXPECT_TRUE(c.motionModelAfterRelocalisation);
        EXPECT_EQ(c.keyframesFromLocalMapHold, row.keepAndRelocalise);
        EXPECT_EQ(c.searchFarShiftOnSmallShare, row.keepAndRelocalise);
        // A count of frames and not a flag: 1 with "restart", 0 with "relocalise".
        EXPECT_EQ(c.localMapHoldKeyframeFramesAfterRelocalisation, row.keepAndRelocalise ? 1 : 0);
        EXPECT_EQ(c.posePredictionPolicy, row.policy);
    }
    // The sparse preset asks for both: recovery by restart, the IMU with the motion model.
    const SparseConfig basic = readConfig(bv::trackerPresetOptionsJson(words::kPresetSparseBasic));
    EXPECT_TRUE(basic.keepPoseOnLoss && basic.relocaliseOnLoss);
    EXPECT_EQ(basic.posePredictionPolicy, 3);
    // Trackers from the catalogue weigh metric depth; a configuration of its own decides itself.
    EXPECT_TRUE(basic.depthTermsWithoutShiftModel);
    // The same switches on a plain record are off, so the values seen above come from reading the
    // catalogue's rows and not from the record's defaults.
    EXPECT_FALSE(fresh.depthTermsWithoutShiftModel);
    EXPECT_FALSE(fresh.localBaNewestKeyframeFree);
    EXPECT_FALSE(fresh.motionModelAcrossNewKeyframe);
    EXPECT_FALSE(fresh.motionModelAfterRelocalisation);
    EXPECT_FALSE(fresh.searchFarShiftOnSmallShare);
    EXPECT_EQ(fresh.localMapHoldKeyframeFramesAfterRelocalisation, 0);
}

TEST(SparseTrackerBuilder, SinglePrecisionRowsAreRoundedAndTruncated)
{
    // Numbers take different routes depending on the row: some pass through single precision,
    // integer rows drop the fraction, and some stay in double precision. The same input 0.1 is
    // given to two rows to show the difference.
    const SparseConfig c = readConfig(trackerOptions({{key::kSparseExtrinsicsWeight, Json(0.1)},
                                                      {key::kSparseMaxMatches, Json(2.9)},
                                                      {key::kSparseStillThreshold, Json(0.1)},
                                                      {key::kSparseMaxPriorAge, Json("NaN")}}));
    // The float nearest to 0.1, widened back to double. Exact equality is intended: reading the
    // row as a double would give 0.1 and fail.
    EXPECT_EQ(c.extrinsicsWeight, 0.10000000149011612);
    // The fraction is cut off towards zero, so 2.9 gives 2 and, below, −2.9 gives −2, where
    // rounding down would give −3.
    EXPECT_EQ(c.maxMatches, 2);
    EXPECT_EQ(c.stillThreshold, 0.1);  // read as a double
    EXPECT_TRUE(std::isnan(c.maxPriorAge));
    EXPECT_EQ(readConfig(trackerOptions({{key::kSparseMaxMatches, Json(-2.9)}})).maxMatches, -2);
}

TEST(SparseTrackerBuilder, RelocaliserRowIsReadOnlyWithRelocalisation)
{
    // Off: the row is not even looked at, so a null value raises nothing.
    SparseConfig c = readConfig(trackerOptions({{key::kSparseRelocalisation, Json(false)},
                                                {key::kSparseWithRelocaliser, Json()}}));
    // The configuration member and its duplicate in optionCopies must agree, both here and when
    // relocalisation is on.
    EXPECT_FALSE(c.withRelocaliser);
    EXPECT_FALSE(c.optionCopies.withRelocaliser);

    c = readConfig(trackerOptions({{key::kSparseRelocalisation, Json(true)},
                                   {key::kSparseWithRelocaliser, Json(true)}}));
    EXPECT_TRUE(c.withRelocaliser);
    EXPECT_TRUE(c.optionCopies.withRelocaliser);
    EXPECT_TRUE(c.optionCopies.relocalisation);

    // With relocalisation on, the same null value that was ignored above is read and raises the
    // missing-value error.
    const std::string message = errorOf([] {
        readConfig(trackerOptions(
            {{key::kSparseRelocalisation, Json(true)}, {key::kSparseWithRelocaliser, Json()}}));
    });
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the error's name.
    EXPECT_EQ(message.rfind(bv::kOptionMissingValueException, 0), 0u) << message;
    EXPECT_NE(message.find(key::kSparseWithRelocaliser), std::string::npos) << message;
}

TEST(SparseTrackerBuilder, CopiesFollowTheirRows)
{
    // These rows are also kept in optionCopies, apart from the members read elsewhere. The matcher
    // word "grid" gives 2 where the default gives 1, so a copy left at its default would be
    // noticed.
    const SparseConfig c =
        readConfig(trackerOptions({{key::kSparseMatcher, Json("grid")},
                                   {key::kSparseTimeOffsetEstimation, Json(true)},
                                   {key::kSparseRollingShutter, Json(true)},
                                   {key::kSparseFirstCamera, Json(false)},
                                   {key::kSparseSecondCamera, Json(false)},
                                   {key::kSparseThirdCamera, Json(false)},
                                   {key::kSparseRefinePose, Json(false)}}));
    EXPECT_EQ(c.optionCopies.matcher, 2);
    EXPECT_TRUE(c.optionCopies.timeOffsetEstimation);
    EXPECT_TRUE(c.optionCopies.rollingShutter);
    EXPECT_FALSE(c.optionCopies.firstCamera);
    EXPECT_FALSE(c.optionCopies.secondCamera);
    EXPECT_FALSE(c.optionCopies.thirdCamera);
    EXPECT_FALSE(c.optionCopies.refinePose);
}

TEST(SparseTrackerBuilder, KeyframePolicyRowInstallsTheNamedPolicy)
{
    const struct {
        const char* word;
        KeyframeFunction policy;
    } rows[] = {
        {"never", &bv::neverKeyframe},         {"ratio", &bv::ratioKeyframePolicy},
        {"default", &bv::criteriaKeyframePolicy}, {"interval", &bv::intervalKeyframePolicy},
        {"window", &bv::windowKeyframePolicy}, {"timestamp", &bv::timestampKeyframePolicy},
        {"firstMatch", &bv::firstMatchKeyframePolicy},
    };
    // The policy is read from the built tracker's configuration, which shows that it survives
    // being handed over as well as being read.
    for (const auto& row : rows) {
        const auto tracker = build(trackerOptions({{key::kSparseKeyframePolicy, Json(row.word)}}));
        EXPECT_EQ(policyOf(tracker->config()), row.policy) << row.word;
    }
    // The same word chooses the keyframe candidate maker: on an empty map "never" offers no
    // candidate, the criteria policy the live slot.
    for (const char* word : {"never", "default"}) {
        const auto tracker = build(trackerOptions({{key::kSparseKeyframePolicy, Json(word)}}));
        const SparseConfig& config = tracker->config();
        // A separate World with no keyframes; the maker gets it as an argument and does not use
        // the tracker's own.
        bv::slam::World world(config);
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        // The live slot needs a frame with its kind and state set for the criteria policy to offer
        // it as a candidate.
        world.liveFrameSlot->frame = std::make_shared<bv::slam::Frame>();
        world.liveFrameSlot->frame->cameraKind = 1;
        world.liveFrameSlot->frameState = 1;
        const auto candidate = config.keyframeCandidateMaker(config, &world);
        // Shared pointers are compared, so the criteria policy must return this very slot and not
        // a copy of it.
        EXPECT_EQ(candidate, std::string(word) == "default" ? world.liveFrameSlot : nullptr)
            << word;
    }
}

TEST(SparseTrackerBuilder, EngineMembersAreReadWhenPresent)
{
    // The triple mixes numbers with the text "nan", which is read as NaN; its elements go to
    // miscValue2, miscValue3 and miscValue4 in order.
    const Json engine(Json::object{
        {bv::kSparseReferenceMeshTripleKey, Json(Json::array{Json(1.5), Json("nan"), Json(-2)})},
        {bv::kSparseReferenceMeshPathKey, Json("/data/room.ply")}});
    const SparseConfig c = readConfig(trackerOptions(), engine);
    EXPECT_EQ(c.miscValue2, 1.5);
    EXPECT_TRUE(std::isnan(c.miscValue3));
    EXPECT_EQ(c.miscValue4, -2.0);
    EXPECT_EQ(c.miscValue1, "/data/room.ply");

    // A path may start with a placeholder for the platform's documents folder, which the reader
    // replaces with the real one.
    const Json documents(
        Json::object{{bv::kSparseReferenceMeshPathKey, Json("[AppDocuments]/m.ply")}});
    std::string resolved;
    // Finding the documents folder can fail on a machine that has none, which raises
    // bv::exception. The test is then skipped, but only after the checks above have run.
    try {
        resolved = readConfig(trackerOptions(), documents).miscValue1;
    } catch (const bv::exception&) {
        GTEST_SKIP() << "no documents folder here";
    }
    // The folder itself differs between machines, so the check is only that the placeholder is
    // gone and the rest of the path was kept.
    EXPECT_EQ(resolved.find("[AppDocuments]"), std::string::npos) << resolved;
    EXPECT_NE(resolved.find("/m.ply"), std::string::npos) << resolved;
}

TEST(SparseTrackerBuilder, SparseGroupGoesThroughTheOptionSections)
{
    // The overrides are an object whose member names come from the text table. Entry 1009 holds an
    // object of switches, and the name switched on there, "stats", ends up in enabledFlags.
    const SparseConfig c = readConfig(trackerOptions(
        {{key::kSparseOverrides,
          Json(Json::object{{bv::textTableEntry(911), Json(12)},
                            {bv::textTableEntry(1009), Json(Json::object{{"stats", Json(true)}})}})}}));
    EXPECT_EQ(c.option911, 12);
    EXPECT_EQ(c.enabledFlags, std::vector<std::string>{"stats"});

    // A key the sections do not know is refused.
    const Json unknown = trackerOptions(
        {{key::kSparseOverrides, Json(Json::object{{"mapName", Json("office")}})}});
    SparseConfig config;
    // Called directly and not through readConfig, with a valid engine object, so the unknown key
    // is the only thing that can raise.
    EXPECT_THROW(bv::readSparseConfig(Json(Json::object{}), unknown, config), bv::exception);
}

TEST(SparseTrackerBuilder, BuildsTheTrackerWithItsConfigurationAndSharedObject)
{
    bv::TrackerBuildArgs args;
    args.shared = std::make_shared<int>(3);
    const auto tracker = bv::buildSparseTracker(
        Json(Json::object{}),
        trackerOptions({{key::kSynchronousReferenceUpdate, Json(false)},
                        {key::kSparseKeyframeInterval, Json(7)}}),
        args);
    // Equality of shared pointers: the tracker must hold the same object it was given, not an
    // equal one.
    EXPECT_EQ(tracker->shared(), args.shared);
    // 7 replaces the default gap of 15 checked in DefaultRowsGiveTheDefaultWordValues.
    EXPECT_EQ(tracker->config().policySettings.keyframeFrameGap, 7);
    EXPECT_FALSE(tracker->synchronousReferenceUpdate());
    // The default for this row is true, so the false above did come from the changed option.
    EXPECT_TRUE(build(trackerOptions())->synchronousReferenceUpdate());
}

TEST(SparseTrackerBuilder, FreshConfigurationRunsTheCriteriaPolicyOnly)
{
    const SparseConfig fresh;
    // No option is read here: the record itself starts with the criteria policy, while the
    // recovery and status policies are empty functions, which must be tested before being called.
    EXPECT_EQ(policyOf(fresh), &bv::criteriaKeyframePolicy);
    EXPECT_FALSE(static_cast<bool>(fresh.recoveryPolicy));
    EXPECT_FALSE(static_cast<bool>(fresh.statusPolicy));
    // Copies carry the policies along.
    const SparseConfig copy = fresh;
    // Copying a std::function copies its target, so the same function pointer is found in the
    // copy.
    EXPECT_EQ(policyOf(copy), &bv::criteriaKeyframePolicy);
}

TEST(SparseTrackerBuilder, DefaultPriorsAreNotSet)
{
    const auto tracker = build(trackerOptions());
    // Without a prior the optionals are empty and do not hold zeros, so "no prior" stays distinct
    // from a prior of zero bias.
    EXPECT_FALSE(tracker->firstBiasPrior().has_value());
    EXPECT_FALSE(tracker->secondBiasPrior().has_value());
    EXPECT_FALSE(tracker->biasPriorMode());
}

TEST(SparseTrackerBuilder, PriorsAreHandedOverInRadiansAndAsGiven)
{
    // The gyroscope row is in degrees and is converted, so 90 becomes π / 2; the accelerometer row
    // is passed on unchanged. Its fourth element, 9, is ignored: three values are needed and more
    // are allowed, while fewer raise an error, as badRows lists.
    const auto tracker = build(trackerOptions(
        {{key::kSparseGyroscopeBiasPriorDegrees, Json(Json::array{Json(90), Json(0), Json(0)})},
         {key::kSparseAccelerometerBiasPrior,
          Json(Json::array{Json(0.5), Json(-0.25), Json(1), Json(9)})},
         {key::kSparseBiasPriorMode, Json(true)}}));
    ASSERT_TRUE(tracker->firstBiasPrior().has_value());
    EXPECT_DOUBLE_EQ((*tracker->firstBiasPrior())[0], M_PI / 2);
    EXPECT_EQ((*tracker->firstBiasPrior())[1], 0.0);
    ASSERT_TRUE(tracker->secondBiasPrior().has_value());
    EXPECT_EQ(*tracker->secondBiasPrior(), (bv::SparseTracker::BiasPrior{0.5, -0.25, 1.0}));
    EXPECT_TRUE(tracker->biasPriorMode());
}

TEST(SparseTrackerBuilder, PriorWithANaNIsNotSet)
{
    // One NaN among the three values drops the whole gyroscope prior without an error, and the
    // accelerometer prior is still set: the two are judged separately. A text that is not a
    // number, such as "fast", raises instead.
    const auto tracker = build(trackerOptions(
        {{key::kSparseGyroscopeBiasPriorDegrees, Json(Json::array{Json(1), Json("NAN"), Json(2)})},
         {key::kSparseAccelerometerBiasPrior, Json(Json::array{Json(1), Json(2), Json(3)})}}));
    EXPECT_FALSE(tracker->firstBiasPrior().has_value());
    EXPECT_TRUE(tracker->secondBiasPrior().has_value());
}

TEST(SparseTrackerBuilder, NoPriorsWithoutInertialData)
{
    // With the IMU row off, the prior rows have no effect even though valid values are given, and
    // the mode stays false although its row says true.
    const auto tracker = build(trackerOptions(
        {{key::kSparseUseImu, Json(false)},
         {key::kSparseAccelerometerBiasPrior, Json(Json::array{Json(1), Json(2), Json(3)})},
         {key::kSparseBiasPriorMode, Json(true)}}));
    // The use-IMU row is stored inverted, so false in the options becomes true here.
    EXPECT_TRUE(tracker->config().withoutImu);
    EXPECT_FALSE(tracker->secondBiasPrior().has_value());
    EXPECT_FALSE(tracker->biasPriorMode());
}

// One option value the builder must refuse, with what its message has to contain. The key serves
// twice: to place the value in the options and to look for in the message.
struct BadRow {
    const char* label;
    const char* key;
    Json value;
    const char* error;
    const char* word;  // the offending text the message names, or null
    bool engine;       // the member belongs to the engine options
};

const std::vector<BadRow>& badRows()
{
    // Built on the first call and kept for the rest of the run, which makes returning a reference
    // valid. A null Json stands for a missing value, any other value for one of the wrong type,
    // length or range. The frame count row refuses NaN because an integer cannot hold it, and 3e9
    // because the largest 32-bit value is 2147483647.
    static const std::vector<BadRow> rows = {
        {"grid size of one element", key::kSparseGridSize, Json(Json::array{Json(10)}),
         bv::kOptionInvalidValueException, nullptr, false},
        {"grid size of texts", key::kSparseGridSize, Json(Json::array{Json("a"), Json("b")}),
         bv::kOptionInvalidValueException, nullptr, false},
        {"grid size not an array", key::kSparseGridSize, Json(10),
         bv::kOptionInvalidValueException, nullptr, false},
        {"accelerometer prior of two", key::kSparseAccelerometerBiasPrior,
         Json(Json::array{Json(1), Json(2)}), bv::kOptionInvalidValueException, nullptr, false},
        {"gyroscope prior of two", key::kSparseGyroscopeBiasPriorDegrees,
         Json(Json::array{Json(1), Json(2)}), bv::kOptionInvalidValueException, nullptr, false},
        {"gyroscope prior with a word", key::kSparseGyroscopeBiasPriorDegrees,
         Json(Json::array{Json(1), Json("fast"), Json(2)}), bv::kOptionInvalidValueException,
         "fast", false},
        {"engine triple of two", bv::kSparseReferenceMeshTripleKey,
         Json(Json::array{Json(1), Json(2)}), bv::kOptionInvalidValueException, nullptr, true},
        {"unknown window match word", key::kSparseWindowMatchMode, Json("sometimes"),
         bv::kOptionInvalidValueException, "sometimes", false},
        {"unknown keyframe policy word", key::kSparseKeyframePolicy, Json("sometimes"),
         bv::kOptionInvalidValueException, "sometimes", false},
        {"unknown motion prior word", key::kSparseMotionPrior, Json("imu only"),
         bv::kOptionInvalidValueException, "imu only", false},
        {"word row holding a number", key::kSparseFeatureMode, Json(3),
         bv::kOptionInvalidValueException, "3", false},
        {"missing flag row", key::kSparseDepthCheck, Json(), bv::kOptionMissingValueException,
         nullptr, false},
        {"missing integer row", key::kSparseMaxLandmarks, Json(),
         bv::kOptionMissingValueException, nullptr, false},
        {"float row holding a word", key::kSparseGyroscopeNoise, Json("fast"),
         bv::kOptionInvalidValueException, "fast", false},
        {"frame count of NaN", key::kSparseMaxMatches, Json("nan"),
         bv::kOptionInvalidValueException, nullptr, false},
        {"frame count beyond 32 bits", key::kSparseMaxMatches, Json(3e9),
         bv::kOptionInvalidValueException, nullptr, false},
        {"overrides not an object", key::kSparseOverrides, Json(Json::array{}),
         bv::kOptionInvalidValueException, nullptr, false},
        {"missing prior mode", key::kSparseBiasPriorMode, Json(),
         bv::kOptionMissingValueException, nullptr, false},
    };
    return rows;
}

TEST(SparseTrackerBuilder, BadRowsRaiseNamingTheKey)
{
    for (const BadRow& row : badRows()) {
        // Only one of the two objects gets the bad value and the other stays valid, so the error
        // must come from the row being tested.
        const Json options = row.engine ? trackerOptions() : trackerOptions({{row.key, row.value}});
        const Json engine =
            row.engine ? Json(Json::object{{row.key, row.value}}) : Json(Json::object{});
        // The whole builder is run, and not just readConfig, because the bias priors end up on the
        // tracker and their rows are in the table too.
        const std::string message = errorOf([&] { build(options, engine); });
        // The message has to start with the error's name; finding it further in does not count.
        EXPECT_EQ(message.rfind(row.error, 0), 0u) << row.label << ": " << message;
        // The key must appear between a backquote and an apostrophe, so a longer key that merely
        // contains it does not match.
        EXPECT_NE(message.find(std::string("`") + row.key + "'"), std::string::npos)
            << row.label << ": " << message;
        // Rows without an offending word leave this null, and building a std::string from a null
        // pointer is undefined behaviour, so the check is skipped for them.
        if (row.word) {
            EXPECT_NE(message.find(std::string("(") + row.word + ")"), std::string::npos)
                << row.label << ": " << message;
        }
    }
}

} // namespace

namespace {

TEST(SparseWordMaps, FirstPairOfAWordWinsAndUnknownWordsFindNothing)
{
    // "a" is listed twice: its first value, 1, is kept and the later 3 is dropped.
    const bv::WordValueMap values = bv::buildWordValueMap({{"a", 1}, {"b", 2}, {"a", 3}});
    // An assertion and not an expectation, because the next line dereferences the result, which is
    // null for an unknown word.
    ASSERT_NE(bv::lookupWordValue(values, "a"), nullptr);
    EXPECT_EQ(*bv::lookupWordValue(values, "a"), 1);
    EXPECT_EQ(*bv::lookupWordValue(values, "b"), 2);
    // Lookup is case-sensitive, so "A" does not find "a".
    EXPECT_EQ(bv::lookupWordValue(values, "A"), nullptr);

    // The callback map follows the same rule as the value map: the first function given for
    // "never" stays.
    const bv::WordCallbackMap callbacks = bv::buildWordCallbackMap(
        {{"never", &bv::neverKeyframe}, {"never", &bv::intervalKeyframePolicy}});
    ASSERT_NE(bv::lookupWordCallback(callbacks, "never"), nullptr);
    // The stored callable is unwrapped by its exact function-pointer type, as in policyOf, so the
    // functions themselves can be compared.
    EXPECT_EQ(*bv::lookupWordCallback(callbacks, "never")->target<KeyframeFunction>(),
              &bv::neverKeyframe);
    EXPECT_EQ(bv::lookupWordCallback(callbacks, ""), nullptr);
}

} // namespace
