// The sparse configuration's option sections: the main section with its nested sections, the
// derived policy and list members, the consistency steps and the three sub-sections.

#include "slam/tracker/SparseConfigOptions.h"
#include "slam/tracker/SparseTracker.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"
#include "tracking/dense/policies/KeyframePolicies.h"
#include "tracking/dense/policies/RecoveryPolicies.h"
#include "tracking/dense/policies/StatusPolicies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using bv::SparseConfig;
using bv::textTableEntry;
using kvjson::Json;

// Drives applySparseConfigOptions with small JSON documents and reads the resulting SparseConfig
// back, either field by field or as the dump of sparseConfigOptionsJson. Keys and value names are
// given as numeric text ids, which textTableEntry turns into the real texts, so a changed table
// entry changes document and expectation together. Failures are turned into strings, which lets a
// test compare the exception's message in one step. Fields written before a failure stay written,
// so the tests that provoke one use a new config for each document.
std::string k(int text) { return textTableEntry(text); }

Json parse(const std::string& text)
{
    // A parse error is a non-fatal expectation: the test is marked failed with the document
    // printed, but the value is still returned and the test runs on.
    std::string error;
    const Json value = Json::parse(text, error);
    EXPECT_EQ(error, "") << text;
    return value;
}

// The message `action` fails with (bv::exception or std::out_of_range), or a note that it did not.
std::string failureOf(const std::function<void()>& action)
{
    // An exception of another type is not caught here; it escapes to GoogleTest, which reports the
    // test as failed.
    try {
        action();
    } catch (const bv::exception& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        // The prefix keeps a standard exception apart from a bv::exception, whose text is returned
        // bare.
        return std::string("out_of_range: ") + e.what();
    }
    return "(no failure)";
}

using RecoveryFunction = bv::PolicyFrameHandle (*)(const bv::SparsePolicyContext&);
// std::function::target gives a pointer only when the stored callable has exactly the requested
// type. An empty policy or one holding a lambda therefore yields null, and a comparison with a
// policy's address fails instead of crashing.
template <class Policy>
RecoveryFunction targetOf(const Policy& policy)
{
    const RecoveryFunction* target = policy.template target<RecoveryFunction>();
    return target ? *target : nullptr;
}

// The golden file is read from the source tree named by the macro, so no copy beside the test
// binary is needed.
std::string goldenPath()
{
    return std::string(MARAVEL_SOURCE_DIR) + "/sdk/slam/tests/data/sparse_config_option_defaults.json";
}

// Every option of the sections with its default, against the golden dump (the gates are the
// square roots of 5.991 and 7.815); the sections hold 222 main entries (31 and 2 in the nested
// sections), 19, 8 and 8 in the sub-sections, every key a distinct text.
TEST(SparseConfigOptions, DefaultsMatchTheGoldenDump)
{
    SparseConfig config;
    const Json dump = bv::sparseConfigOptionsJson(config);
    std::ifstream in(goldenPath());
    std::stringstream golden;
    // If the file cannot be opened nothing is inserted, the expected text stays empty and the
    // comparison below fails.
    golden << in.rdbuf();
    std::string expected = golden.str();
    // A final line break in the golden file is not part of the dump and would break the exact
    // comparison.
    while (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    // This compares text, so member order and number formatting count as well as the values.
    EXPECT_EQ(dump.dump(), expected);

    // A nested section counts as one entry of its parent. Two options sharing a key text would
    // collapse into one member and lower the count.
    EXPECT_EQ(dump.objectItems().size(), 222u);
    EXPECT_EQ(dump[k(1067)].objectItems().size(), 31u);
    EXPECT_EQ(dump[k(1113)].objectItems().size(), 2u);
    EXPECT_EQ(dump[k(1419)].objectItems().size(), 19u);
    EXPECT_EQ(dump[k(1431)].objectItems().size(), 8u);
    EXPECT_EQ(dump[k(1384)].objectItems().size(), 8u);
    // The comparison is exact in double precision: a default of sqrt(5.991), about 2.4477, that
    // had passed through a float would fail.
    EXPECT_EQ(dump[k(1129)].numberValue(), std::sqrt(5.991));
    EXPECT_EQ(dump[k(1124)].numberValue(), std::sqrt(7.815));
    // A stored function has no name to give back, so the dump holds this fixed text and cannot
    // restore the option when applied again.
    EXPECT_EQ(dump[k(919)].stringValue(), "ERROR: cannot convert functions back to strings.");
    EXPECT_EQ(dump[k(873)].stringValue(), k(875));
}

// An empty object changes only what the consistency steps always do: the second extractor takes
// the first's shared settings and, with the leading switch set, the two optional floats go NaN.
TEST(SparseConfigOptions, EmptyObjectRunsOnlyTheConsistencySteps)
{
    SparseConfig config;
    // These values are set on the first extractor alone, so finding them in the second afterwards
    // shows that they were copied.
    config.primaryExtractor.switch7 = true;
    config.primaryExtractor.option908 = true;
    config.primaryExtractor.scaleFactor = 1.5f;
    config.option881 = 1.0f;
    // The copy must be taken before the options are applied: it is the source of the baseline dump
    // and of the values put back below.
    SparseConfig expected = config;
    const Json before = bv::sparseConfigOptionsJson(expected);

    EXPECT_TRUE(bv::applySparseConfigOptions(Json::object{}, config));
    EXPECT_TRUE(config.secondaryExtractor.switch7);
    EXPECT_TRUE(config.secondaryExtractor.option908);
    EXPECT_EQ(config.secondaryExtractor.scaleFactor, 1.5f);
    EXPECT_TRUE(std::isnan(config.option881));
    EXPECT_TRUE(std::isnan(config.option883));

    // The fields changed by the consistency steps are put back, so any other change shows as a
    // difference between the dumps. option883 is not put back, so its dumped value has to be the
    // same before and after.
    config.secondaryExtractor = expected.secondaryExtractor;
    config.option881 = expected.option881;
    EXPECT_EQ(bv::sparseConfigOptionsJson(config).dump(), before.dump());
    EXPECT_TRUE(config.recoveryPolicyCodes.empty());
    EXPECT_FALSE(config.recoveryPolicy);
    EXPECT_EQ(targetOf(config.keyframePolicy), &bv::criteriaKeyframePolicy);
}

// The document sets both floats explicitly, yet they end as NaN when synchronousMode is on. The
// clearing step therefore has to run after the fields are read.
TEST(SparseConfigOptions, LeadingSwitchClearsTheOptionalFloats)
{
    for (const bool leading : {true, false}) {
        SparseConfig config;
        config.synchronousMode = leading;
        bv::applySparseConfigOptions(parse("{\"" + k(881) + "\": 1.5, \"" + k(883) + "\": 2.5}"),
                                     config);
        // Comparing with the loop variable covers both cases: NaN when the switch is on, a number
        // when it is off.
        EXPECT_EQ(std::isnan(config.option881), leading);
        EXPECT_EQ(std::isnan(config.option883), leading);
        if (!leading) {
            EXPECT_EQ(config.option883, 2.5f);
        }
    }
}

// The array order is rotation, position, velocity. Only the first is converted: 1 degree becomes
// pi/180 = 0.01745..., while 2 and 3 are stored as given.
TEST(SparseConfigOptions, PosePriorArrayTakesDegreesAndThreeNumbers)
{
    SparseConfig config;
    bv::applySparseConfigOptions(parse("{\"" + k(1056) + "\": [1, 2, 3]}"), config);
    EXPECT_EQ(config.poseStartPriorRotationSigma(), 0.017453292519943295);
    EXPECT_EQ(config.poseStartPriorPositionSigma(), 2.0);
    EXPECT_EQ(config.poseStartPriorVelocitySigma(), 3.0);

    // An object or a plain number fails just as a short array does, with the error of a missing
    // element.
    for (const char* value : {"[1, 2]", "{}", "7"}) {
        SparseConfig other;
        EXPECT_EQ(failureOf([&] {
                      bv::applySparseConfigOptions(
                          parse("{\"" + k(1056) + "\": " + value + "}"), other);
                  }),
                  "out_of_range: invalid vector<T> subscript")
            << value;
        // "[1, 2]" does hold a second number, but the position sigma keeps its default of 0.001,
        // so a short array does not get that far.
        EXPECT_EQ(other.poseStartPriorPositionSigma(), 0.001) << value;
    }
}

// The second policy list and the single recovery option both append codes; a second timestamp
// list then overrides the chosen policy and appends its own code.
TEST(SparseConfigOptions, RecoveryCodesComeFromTheListTheOptionAndTheTimestamps)
{
    SparseConfig config;
    const std::string document = "{\"" + k(943) + "\": [\"" + k(143) + "\", \"" + k(147) +
                                 "\"], \"" + k(918) + "\": \"" + k(143) + "\"}";
    bv::applySparseConfigOptions(parse(document), config);
    // The list gives 2 and 5, then the single option appends its own 2. Duplicates are kept, so
    // the codes are a record of what was named and not a set.
    EXPECT_EQ(config.recoveryPolicyCodes, (std::vector<int32_t>{2, 5, 2}));
    // The single option adds a code but no member: there are three codes and two members, so the
    // two lists cannot be indexed together.
    ASSERT_EQ(config.policySettings.recoveryPolicyMembers.size(), 2u);
    EXPECT_EQ(targetOf(config.policySettings.recoveryPolicyMembers[1]),
              &bv::brightnessReferencePolicy);
    EXPECT_EQ(targetOf(config.recoveryPolicy), &bv::matchReferencePolicy);
    EXPECT_TRUE(config.needsMeanIntensities());

    SparseConfig timed;
    timed.policySettings.forcedReferenceTimestamps = {1.5};
    timed.policySettings.forcedKeyframeTimestamps = {2.5};
    bv::applySparseConfigOptions(parse("{\"" + k(918) + "\": \"" + k(143) + "\"}"), timed);
    // Code 2 of the named policy stays although the timestamp policy has replaced it; 6 is the
    // timestamp policy's code.
    EXPECT_EQ(timed.recoveryPolicyCodes, (std::vector<int32_t>{2, 6}));
    EXPECT_EQ(targetOf(timed.recoveryPolicy), &bv::timestampReferencePolicy);
    EXPECT_EQ(targetOf(timed.keyframePolicy), &bv::timestampKeyframePolicy);
}

TEST(SparseConfigOptions, ListsFillPoliciesNamesAndFlags)
{
    SparseConfig config;
    // 40 characters are more than a name entry keeps, which makes the cut visible below.
    const std::string longName(40, 'n');
    const std::string document =
        "{\"" + k(942) + "\": [\"" + k(405) + "\", \"" + k(336) + "\"], \"" + k(950) + "\": [\"" +
        k(924) + "\", \"" + k(926) + "\"], \"" + k(1035) + "\": [\"" + longName +
        "\", 3], \"" + k(1009) + "\": {\"trackStats\": true, \"lines\": false, \"odd\": 1}, \"" +
        k(919) + "\": \"" + k(941) + "\"}";
    bv::applySparseConfigOptions(parse(document), config);
    ASSERT_EQ(config.policySettings.keyframePolicyMembers.size(), 2u);
    EXPECT_EQ(targetOf(config.policySettings.keyframePolicyMembers[0]), &bv::ratioKeyframePolicy);
    ASSERT_EQ(config.policySettings.statusPolicyMembers.size(), 2u);
    EXPECT_TRUE(config.policySettings.statusPolicyMembers[0]);
    // A known name can stand for no policy. It still takes its place in the list as an empty
    // function, and calling that would throw std::bad_function_call.
    EXPECT_FALSE(config.policySettings.statusPolicyMembers[1]);
    EXPECT_TRUE(config.statusPolicy);
    ASSERT_EQ(config.listedNames.size(), 2u);
    // The 40 characters are cut to 31 plus the terminator. The number 3 in the list is not a
    // string; it still takes an entry, with an empty name.
    EXPECT_EQ(std::string(config.listedNames[0].data()), std::string(31, 'n'));
    EXPECT_EQ(std::string(config.listedNames[1].data()), "");
    // Only members whose value is the boolean true are kept: false is dropped, and so is the
    // number 1.
    EXPECT_EQ(config.enabledFlags, std::vector<std::string>{"trackStats"});
}

// The status policies' thresholds are the values the policies read.
TEST(SparseConfigOptions, StatusThresholdsReachThePolicySettings)
{
    SparseConfig config;
    // Each threshold gets a different number, so two keys writing to each other's field would be
    // noticed.
    const std::string document = "{\"" + k(951) + "\": 7, \"" + k(955) + "\": 0.25, \"" + k(952) +
                                 "\": 60, \"" + k(953) + "\": 30, \"" + k(954) + "\": 0.75, \"" +
                                 k(1562) + "\": 3.5}";
    bv::applySparseConfigOptions(parse(document), config);
    const bv::SparsePolicySettings& s = config.policySettings;
    EXPECT_EQ(s.statusFrameWindow, 7);
    EXPECT_EQ(s.holdTime, 0.25);
    EXPECT_EQ(s.statusMatchLimit, 60);
    EXPECT_EQ(s.lowMatchCount, 30);
    EXPECT_EQ(s.pointShareLimit, 0.75f);
    EXPECT_EQ(s.statusTimeLimit, 3.5);
}

TEST(SparseConfigOptions, UnknownNamesAndKeysFailAfterEarlierFieldsWereWritten)
{
    // Each policy list has its own names: text 143 is valid in the recovery list but fails in the
    // keyframe and status lists. For a bad key in a nested section the message gives the inner key
    // without its section.
    const struct {
        std::string document;
        std::string failure;
    } kCases[] = {
        {"{\"" + k(942) + "\": [\"" + k(143) + "\"]}", "out_of_range: invalid unordered_map<K, T> key"},
        {"{\"" + k(943) + "\": [3]}", "out_of_range: invalid unordered_map<K, T> key"},
        {"{\"" + k(950) + "\": [\"" + k(143) + "\"]}", "out_of_range: invalid unordered_map<K, T> key"},
        {"{\"" + k(873) + "\": \"" + k(874) + "x\"}",
         "OptionInvalidValueException: The value for option key `" + k(873) + "' is invalid (" +
             k(874) + "x)"},
        {"{\"" + k(1067) + "\": {\"bogus\": 1}}",
         "OptionNotRecognizedException: Option key `bogus' is not supported"},
    };
    for (const auto& c : kCases) {
        // A new config for each case keeps fields written before one failure out of the next.
        SparseConfig config;
        EXPECT_EQ(failureOf([&] { bv::applySparseConfigOptions(parse(c.document), config); }),
                  c.failure)
            << c.document;
    }

    // A segmentation key the section does not know fails after the main section and the two
    // earlier sub-sections wrote their fields.
    SparseConfig config;
    const std::string document = "{\"" + k(893) + "\": false, \"" + k(1419) + "\": {\"" + k(1104) +
                                 "\": true}, \"" + k(1431) + "\": {\"" + k(1430) + "\": 7}, \"" +
                                 k(1384) + "\": {\"" + k(1356) + "\": \"" + k(1357) +
                                 "\", \"bogus\": 1}}";
    EXPECT_EQ(failureOf([&] { bv::applySparseConfigOptions(parse(document), config); }),
              "OptionNotRecognizedException: Option key `bogus' is not supported");
    // Nothing is rolled back, so a caller that catches the exception holds a partly updated
    // configuration.
    EXPECT_FALSE(config.option893);
    EXPECT_TRUE(config.option1104);
    EXPECT_EQ(config.smallWindowSize, 7);
}

TEST(SparseConfigOptions, SubSectionsWriteTheirFieldsAndTheLaterGatesWin)
{
    SparseConfig config;
    const std::string document =
        "{\"" + k(1129) + "\": 1.0, \"" + k(1130) + "\": 2.0, \"" + k(1123) + "\": 4.0, \"" +
        k(1067) + "\": {\"" + k(1070) + "\": \"" + k(1073) + "\", \"" + k(1094) + "\": 5}, \"" +
        k(1113) + "\": {\"" + k(1111) + "\": 9}, \"" + k(1419) + "\": {\"" + k(1129) + "\": 3.0, \"" +
        k(1130) + "\": 3.5}, \"" + k(1384) + "\": {\"" + k(1362) + "\": {\"" + k(1364) +
        "\": 4}, \"" + k(1385) + "\": {\"" + k(1351) + "\": \"tcp://127.0.0.1:7764\"}, \"" +
        k(1386) + "\": {\"size\": [330, 330]}}}";
    bv::applySparseConfigOptions(parse(document), config);
    // The main section sets this gate to 1.0 and the sub-section, applied later, writes 3.0 to the
    // same field; likewise 2.0 becomes 3.5. The third gate appears in the main section alone and
    // keeps 4.0.
    EXPECT_EQ(config.chiSquareGate2b, 3.0);
    EXPECT_EQ(config.chiSquareGate3b, 3.5);
    EXPECT_EQ(config.chiSquareGate2c, 4.0);
    // A named value is stored as its number, here 2.
    EXPECT_EQ(config.option1070, 2);
    EXPECT_EQ(config.option1094, 5);
    EXPECT_EQ(config.option1111, 9);
    const bv::slam::SemanticSegmentationSettings& s = config.semanticSegmentation;
    EXPECT_EQ(s.secondLabel, 4);
    // The nested object names one label, and the other keeps its default of -1.
    EXPECT_EQ(s.firstLabel, -1);
    EXPECT_EQ(s.endpoint, "tcp://127.0.0.1:7764");
    EXPECT_EQ(s.model["size"].arrayItems().size(), 2u);
    EXPECT_EQ(s.mode, 0);
    // NaN compares unequal to everything, itself included, so an unset threshold has to be tested
    // with isnan.
    EXPECT_TRUE(std::isnan(s.threshold));
}

// A number outside the known modes, such as 9, gives "Invalid" and not a null pointer. STREQ
// compares the characters, so the names need not share an address.
TEST(SparseConfigOptions, PipelineModeNamesComeFromTheTextTable)
{
    EXPECT_STREQ(bv::SparseTracker::pipelineModeName(0), "None");
    EXPECT_STREQ(bv::SparseTracker::pipelineModeName(1), textTableEntry(396));
    EXPECT_STREQ(bv::SparseTracker::pipelineModeName(2), "Direct");
    EXPECT_STREQ(bv::SparseTracker::pipelineModeName(3), textTableEntry(1472));
    EXPECT_STREQ(bv::SparseTracker::pipelineModeName(9), "Invalid");
}

} // namespace
