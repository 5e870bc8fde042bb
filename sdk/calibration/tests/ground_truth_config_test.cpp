/*
 * Checks how a ground truth configuration is read from two JSON objects, one with dataset options
 * and one with algorithm options. The helper parse turns literal text into JSON, and thrownMessage
 * runs a whole read and returns the error text, so that bad input can be listed in tables. The
 * tests go from defaults and accepted values to the precedence between the nested alignment object
 * and the top-level options, and then to refused types and ranges. They depend on fromJson
 * clearing what an earlier use left behind, while readDatasetOptions builds on the configuration
 * it is given. The last test checks that copied option holders still write to the same field.
 */
#include "calibration/groundtruth/GroundTruthConfig.h"

#include "base/Exception.h"
#include "base/options/OptionValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The parser reports trouble through the error string. The check is not fatal, so a typo in a
// test's JSON is reported here and the test goes on with whatever came back.
kvjson::Json parse(const std::string& text)
{
    std::string error;
    kvjson::Json json = kvjson::Json::parse(text, error);
    EXPECT_TRUE(error.empty()) << error;
    return json;
}

// Returns the exception's text, or an empty string when the input was accepted, so a case that
// should be refused but is not fails its comparison. Only bv::exception is caught; another type
// goes through to the test framework.
std::string thrownMessage(const kvjson::Json& dataset, const kvjson::Json& algorithm)
{
    GroundTruthConfig config;
    try {
        GroundTruthConfig::fromJson(config, dataset, algorithm, "d.bvr");
    } catch (const bv::exception& e) {
        return e.what();
    }
    return "";
}

TEST(GroundTruthConfig, EmptyObjectsGiveTheDefaultsWithTheDatasetPath)
{
    GroundTruthConfig config;
    // A stale value, to prove that fromJson resets the configuration and does not merely add to
    // it.
    config.groundTruthPath = "left over";
    // The algorithm argument is a default-constructed Json, not an empty object, and has to be
    // accepted like one.
    GroundTruthConfig::fromJson(config, parse("{}"), kvjson::Json(), "ignore_me.bvr");
    EXPECT_EQ(config.datasetPath, "ignore_me.bvr");
    EXPECT_TRUE(config.groundTruthPath.empty());
    EXPECT_EQ(config.type, GroundTruthConfig::Type::None);
    EXPECT_EQ(config.format, GroundTruthConfig::Format::Auto);
    EXPECT_EQ(config.frameOfReference, bv::FrameOfReference::Unknown);
    // NaN means "not given" for the offset and for the three transforms below. Zero could not
    // serve, since it is a valid offset.
    EXPECT_TRUE(std::isnan(config.timeOffset));
    EXPECT_TRUE(config.bodyAlignment.hasNaN());
    EXPECT_TRUE(config.worldAlignment.hasNaN());
    EXPECT_TRUE(config.extraTrajectoryTransform.hasNaN());
    EXPECT_EQ(config.alignmentSetting1, 2000000.0);
    EXPECT_EQ(config.alignmentSetting2, 50.0);
    EXPECT_EQ(config.resamplingPeriod, 0.005);
    EXPECT_EQ(config.maxInterpolationGap, 0.5);
    EXPECT_TRUE(config.alignmentSwitch4);
    EXPECT_FALSE(config.alignmentSwitch1);
    EXPECT_EQ(config.jitterSmoothingSigma, 0.2);
    EXPECT_EQ(config.jitterSubsequenceDuration, 5.0);
    EXPECT_EQ(config.alignmentPairA, std::make_pair(0.0, 0));
}

TEST(GroundTruthConfig, ReadsEveryKindOfDatasetAndAlgorithmOption)
{
    GroundTruthConfig config;
    // Dataset and algorithm options come in separate objects, and each key must stand in its own:
    // the same key in the other object is a different matter from the cases here.
    GroundTruthConfig::fromJson(
        config,
        parse(R"({"type": "gravity_positive_y", "format": "csv", "frame_of_reference": "ios_color",
                  "ground_truth_path": "gt.csv", "poses_inverted": true,
                  "resampling_period": 0.01, "extra_trajectory_transform": [0, 0, 90, 1, 2, 3]})"),
        parse(R"({"alignment_switch_6": true, "jitter_smoothing_sigma": 0.3,
                  "alignment_values": [1.5, "NaN"], "alignment_pair_a": [2.5, 7.9],
                  "alignment_pair_b": [1, 2, 3]})"),
        "set.bvr");
    EXPECT_EQ(config.type, GroundTruthConfig::Type::GravityPositiveY);
    EXPECT_EQ(config.format, GroundTruthConfig::Format::Csv);
    EXPECT_EQ(config.frameOfReference, bv::FrameOfReference::iOSColor);
    EXPECT_EQ(config.groundTruthPath, "gt.csv");
    EXPECT_TRUE(config.posesInverted);
    EXPECT_EQ(config.resamplingPeriod, 0.01);
    // The six numbers are three angles in degrees followed by a translation. A turn of 90° about z
    // puts sin 90° = 1 at row 1, column 0, with a tolerance for the rounding of the conversion.
    EXPECT_NEAR(config.extraTrajectoryTransform.r(1, 0), 1.0, 1e-6); // 90° about z
    EXPECT_EQ(config.extraTrajectoryTransform.translation().z, 3.0);
    EXPECT_TRUE(config.alignmentSwitch6);
    // A neighbouring switch that was not named keeps its default, which shows that the keys are
    // not mixed up.
    EXPECT_FALSE(config.alignmentSwitch5);
    EXPECT_DOUBLE_EQ(config.jitterSmoothingSigma, 0.3);
    ASSERT_EQ(config.alignmentValues.size(), 2u);
    EXPECT_EQ(config.alignmentValues[0], 1.5);
    // JSON has no NaN number, so the list takes it as the text "NaN".
    EXPECT_TRUE(std::isnan(config.alignmentValues[1]));
    // The second element is a count and is cut off, not rounded: 7.9 becomes 7.
    EXPECT_EQ(config.alignmentPairA, std::make_pair(2.5, 7));
    EXPECT_EQ(config.alignmentPairB, std::make_pair(0.0, 0)); // three elements: ignored
}

TEST(GroundTruthConfig, OptionsOverrideTheAlignmentObject)
{
    GroundTruthConfig config;
    // Set beforehand to show that readDatasetOptions appends to the list: the two new paths come
    // after this one.
    config.extraTrajectoryPaths = {"kept.csv"};
    GroundTruthConfig::readDatasetOptions(
        config,
        parse(R"({"alignment": {"body": [0, 0, 0, 1, 0, 0], "world": [0, 0, 0, 0, 5, 0],
                                "time_offset": 2.5},
                  "time_offset": 1.25, "body_alignment": [0, 0, 0, 9, "nan", 0],
                  "extra_trajectories": ["a.csv", "b.csv"]})"),
        "x.bvr");
    // The top-level option wins over the 2.5 in the object and is stored with its sign turned:
    // 1.25 becomes -1.25.
    EXPECT_EQ(config.timeOffset, -1.25);
    EXPECT_EQ(config.bodyAlignment.translation().x, 1.0); // NaN pose option: object's pose stays
    EXPECT_EQ(config.worldAlignment.translation().y, 5.0);
    EXPECT_EQ(config.extraTrajectoryPaths,
              (std::vector<std::string>{"kept.csv", "a.csv", "b.csv"}));

    // Runs on the same configuration as before. Without a top-level time_offset, the object's 2.5
    // replaces the -1.25 left by the first call, and a complete body_alignment now beats the
    // object's pose, 9 over 1.
    GroundTruthConfig::readDatasetOptions(
        config, parse(R"({"alignment": {"body": [0, 0, 0, 1, 0, 0], "time_offset": 2.5},
                          "body_alignment": [0, 0, 0, 9, 0, 0]})"), "x.bvr");
    EXPECT_EQ(config.timeOffset, 2.5); // from the object, not negated
    EXPECT_EQ(config.bodyAlignment.translation().x, 9.0);
}

TEST(GroundTruthConfig, BadInputRaisesTheOptionErrors)
{
    struct Case {
        const char* dataset;
        const char* algorithm;
        const char* message;
    };
    // The messages are compared in full, so wording and punctuation count. A value of the right
    // type but with bad content appears bare, as in (sideways), while a value of the wrong type
    // appears as JSON with its quotes and a reason.
    const Case cases[] = {
        {R"({"speed": 1})", "{}",
         "OptionNotRecognizedException: Option key `speed' is not supported"},
        {"{}", R"({"speed": 1})",
         "OptionNotRecognizedException: Option key `speed' is not supported"},
        {R"({"type": "sideways"})", "{}",
         "OptionInvalidValueException: The value for option key `type' is invalid (sideways)"},
        {R"({"alignment": {"world": [0, 0, 0, 0, 0, 0]}})", "{}",
         "OptionMissingValueException: Providing a value for option key `body' is mandatory."},
        {R"({"alignment": {"body": [0, 0, 0, 0, 0, 0], "time_offset": "soon"}})", "{}",
         "OptionInvalidValueException: The value for option key `time_offset' is invalid (soon)"},
        {"{}", R"({"alignment_values": [1, "many"]})",
         "OptionInvalidValueException: The value for option key `alignment_values' is invalid (many)"},
        // A value of another JSON type than its option's, which the option framework would read
        // as 0, false or empty.
        {R"({"alignment_setting_2": "0.05"})", "{}",
         "OptionInvalidValueException: The value for option key `alignment_setting_2' is invalid (\"0.05\" is not "
         "a number)"},
        {R"({"timestamps_in_seconds": "yes"})", "{}",
         "OptionInvalidValueException: The value for option key `timestamps_in_seconds' is invalid (\"yes\" is "
         "not true or false)"},
        {R"({"timestamps_synchronized": 1})", "{}",
         "OptionInvalidValueException: The value for option key `timestamps_synchronized' is invalid (1 is not "
         "true or false)"},
        {R"({"ground_truth_path": 7})", "{}",
         "OptionInvalidValueException: The value for option key `ground_truth_path' is invalid (7 is not a text)"},
        {R"({"format": true})", "{}",
         "OptionInvalidValueException: The value for option key `format' is invalid (true is not a text)"},
        {R"({"alignment": [0, 0, 0, 0, 0, 0]})", "{}",
         "OptionInvalidValueException: The value for option key `alignment' is invalid ([0, 0, 0, 0, 0, 0] is not "
         "an object)"},
        {R"({"extra_trajectories": "a.csv"})", "{}",
         "OptionInvalidValueException: The value for option key `extra_trajectories' is invalid (\"a.csv\" is not "
         "a list)"},
        {"{}", R"({"alignment_switch_4": "false"})",
         "OptionInvalidValueException: The value for option key `alignment_switch_4' is invalid (\"false\" is not "
         "true or false)"},
        {"{}", R"({"jitter_smoothing_sigma": [1]})",
         "OptionInvalidValueException: The value for option key `jitter_smoothing_sigma' is invalid ([1] is not "
         "a number)"},
        {"{}", R"({"alignment_values": "1.0"})",
         "OptionInvalidValueException: The value for option key `alignment_values' is invalid (\"1.0\" is not a "
         "list)"},
        {"{}", R"({"alignment_pair_a": 0.5})",
         "OptionInvalidValueException: The value for option key `alignment_pair_a' is invalid (0.5 is not a list)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage(parse(c.dataset), parse(c.algorithm)), c.message) << c.dataset;
}

// A list of n window lengths, 0.5 s each.
std::string windowLengths(int n)
{
    std::string text = "[";
    // The separator goes before each element but the first, since JSON allows no trailing comma: 3
    // gives [0.5, 0.5, 0.5] and 0 gives [].
    for (int i = 0; i < n; ++i)
        text += i == 0 ? "0.5" : ", 0.5";
    return text + "]";
}

// Settings that size the evaluation's histograms and windows or step its time grid: a bin count
// beyond the limit (or one whose float form is far beyond any integer), more window lengths than
// the limit, windows whose histograms hold more bins in all than the limit, a negative or
// non-finite value, or a resampling period that is not a positive finite number is refused with
// its key; the limits themselves are read.
TEST(GroundTruthConfig, HistogramAndGridSettingsOutsideTheirRangesAreRefused)
{
    struct Case {
        std::string dataset;
        std::string algorithm;
        const char* key;
    };
    // One window more than the limit, built from the constant so that the case follows if the
    // limit is changed.
    const std::string tooManyWindows =
        R"({"alignment_values": )" + windowLengths(GroundTruthConfig::kMaxRelativeErrorWindows + 1) + "}";
    // In the second case each bin count is within its own limit, but 2 windows × 2 × 600,001 bins
    // make 2,400,004, above the 2,000,000 of the largest setting accepted below. The error then
    // names alignment_values, not one of the pairs.
    const Case cases[] = {
        {"{}", tooManyWindows, "alignment_values"},
        {"{}", R"({"alignment_values": [1, 2], "alignment_pair_a": [0.01, 300000], "alignment_pair_b": [0.1, 300001]})",
         "alignment_values"},
        {"{}", R"({"alignment_pair_a": [0.01, 2000000000]})", "alignment_pair_a"},
        {"{}", R"({"alignment_pair_a": [0.01, 1e20]})", "alignment_pair_a"},
        {"{}", R"({"alignment_pair_b": [0.01, -1]})", "alignment_pair_b"},
        {"{}", R"({"alignment_pair_b": [0.01, "NaN"]})", "alignment_pair_b"},
        {"{}", R"({"alignment_pair_a": ["NaN", 10]})", "alignment_pair_a"},
        {"{}", R"({"alignment_pair_a": [-0.5, 10]})", "alignment_pair_a"},
        {R"({"resampling_period": 0})", "{}", "resampling_period"},
        {R"({"resampling_period": -0.01})", "{}", "resampling_period"},
        {R"({"resampling_period": "NaN"})", "{}", "resampling_period"},
    };
    for (const Case& c : cases) {
        // The algorithm text is cut to 120 characters, because the list with too many windows
        // would flood the failure output.
        SCOPED_TRACE(c.dataset + c.algorithm.substr(0, 120));
        const std::string message = thrownMessage(parse(c.dataset), parse(c.algorithm));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the exception type and the key are fixed, the reason after them is free. An empty
        // message, meaning nothing was thrown, fails too.
        EXPECT_EQ(message.rfind("OptionInvalidValueException: The value for option key `" + std::string(c.key) + "'", 0),
                  0u)
            << message;
    }
    // The accepted edges: the highest bin count, a bin count and width of zero, and a very small
    // but positive period.
    GroundTruthConfig config;
    GroundTruthConfig::fromJson(config, parse(R"({"resampling_period": 1e-7})"),
                                parse(R"({"alignment_pair_a": [0.01, 1000000], "alignment_pair_b": [0, 0]})"),
                                "d.bvr");
    // The first element passes through float on its way to double, so it equals 0.01f widened and
    // not the double 0.01. Multiplying by 1.0 does that widening here.
    EXPECT_EQ(config.alignmentPairA, std::make_pair(0.01f * 1.0, GroundTruthConfig::kMaxHistogramBins));
    EXPECT_EQ(config.alignmentPairB, std::make_pair(0.0, 0));
    EXPECT_EQ(config.resamplingPeriod, 1e-7);

    // The most windows, and histograms of the most bins in all (1,000 windows × 2 × 1,000 bins).
    GroundTruthConfig::fromJson(config, parse("{}"),
                                parse(R"({"alignment_values": )" +
                                      windowLengths(GroundTruthConfig::kMaxRelativeErrorWindows) +
                                      R"(, "alignment_pair_a": [0.01, 600], "alignment_pair_b": [0.1, 400]})"),
                                "d.bvr");
    EXPECT_EQ(config.alignmentValues.size(), std::size_t(GroundTruthConfig::kMaxRelativeErrorWindows));
    // 600 and 400 bins together make the 1,000 per window that, with the most windows, just reach
    // the total limit.
    EXPECT_EQ(config.alignmentPairB.second, 400);
}

TEST(GroundTruthConfig, EnumHoldersNameValuesAndClonesWriteThrough)
{
    GroundTruthConfig config;
    // The holder keeps a pointer to the field, not a value of its own, so config must outlive it
    // and changes made directly to the field show up in toString.
    bv::EnumValue::Inner<bv::FrameOfReference> holder(GroundTruthConfig::frameNames(),
                                                      &config.frameOfReference);
    EXPECT_EQ(holder.toString(), "auto");
    // A value without a name in the table gives a fixed error text instead of an exception.
    config.frameOfReference = static_cast<bv::FrameOfReference>(9);
    EXPECT_EQ(holder.toString(), "ERROR_Invalid__Enum_Value");

    // The clone points at the same field as the original, so setting it changes config.
    std::unique_ptr<bv::EnumValue::BaseHolder> clone = holder.clone();
    EXPECT_TRUE(clone->setFromString("core_visible"));
    EXPECT_EQ(config.frameOfReference, bv::FrameOfReference::CoreVisible);
    // Names are matched with their case. A failed match returns false and leaves the field as it
    // was, which the next line checks.
    EXPECT_FALSE(clone->setFromString("Core_Visible"));
    EXPECT_EQ(config.frameOfReference, bv::FrameOfReference::CoreVisible);

    bv::OptionValue option = bv::OptionValue::bindEnum(&config.type, GroundTruthConfig::typeNames());
    // Copying an OptionValue keeps the binding too: assigning through the copy changes
    // config.type, so a copy is not a way to try a value out.
    bv::OptionValue copy = option;
    copy.assignFromJson(kvjson::Json("recording_poses"), "type");
    EXPECT_EQ(config.type, GroundTruthConfig::Type::RecordingPoses);
}

} // namespace
