// The place-recognition section: resolution with presets and caller values, the records read from
// it, and the recogniser each type creates.

#include "engine/options/EngineOptionsParser.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"
#include "mapping/places/PassivePlaceRecognizer.h"
#include "reloc/keyframes/MultiSessionKeyframeIndex.h"
#include "reloc/relocalizer/Relocalizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {
namespace placetest {

using bv::EngineOptionsParser;
using kvjson::Json;

// Feeds small option sections to EngineOptionsParser and checks one of four results: the resolved
// values, the settings records filled from them, the concrete class of the recogniser created, or
// the text of the refusal. Option names and many of their values are given as entry numbers of the
// engine's text table, which key() turns into strings and text() into JSON strings. sectionOf()
// joins such pairs into a section, and creationError() turns a refusal into a message to compare.
// Resolving, reading into records and creating are separate calls, and several tests take the same
// section through more than one of them, because a value can pass the first and be refused by a
// later one.
std::string key(int text) { return bv::textTableEntry(text); }
Json text(int number) { return Json(key(number)); }

// A section from (key text, value) pairs.
Json sectionOf(std::initializer_list<std::pair<int, Json>> members)
{
    Json::object object;
    // Assignment lets the last of two pairs with the same key win. A null value still puts its key
    // into the section, which is how the tests tell an option given as null from one left out.
    for (const auto& m : members)
        object[key(m.first)] = m.second;
    return Json(object);
}

// Runs the whole creation and drops the recogniser, keeping the message of the bv::exception that
// stopped it. The last return is reached only when nothing was thrown. An exception of another
// type is not caught here and fails the calling test.
std::string creationError(const Json& section)
{
    try {
        EngineOptionsParser::createPlaceRecognizer(section);
    } catch (const bv::exception& e) {
        return e.what();
    }
    return "";
}

// Rebuilds the whole refusal text, so that a case compares the full message and not a fragment.
// The second argument is what the message shows of the rejected value: invalid(423, "-1") ends in
// "is invalid (-1)".
std::string invalid(int text, const std::string& value)
{
    return "OptionInvalidValueException: The value for option key `" + key(text) + "' is invalid (" + value + ")";
}

// The comma and space before the closing quote belong to the expected text, as the comparison is
// exact. The string is built during static initialisation, so the text table must already be
// usable then.
const std::string kTypeMissing =
    "OptionMissingValueException: Providing a value for the following option keys `" + key(438) + ", ' is mandatory.";

TEST(PlaceRecognizerOptions, RefusedSections)
{
    // The expected text shows which check a section runs into. An empty object, a null, a number
    // and a null type all end in the missing-type message. So does entry 337 given alone as the
    // preset name: it is accepted as a name but brings no type with it.
    const struct {
        const char* name;
        Json section;
        std::string error;
    } cases[] = {
        {"empty", Json(Json::object{}), kTypeMissing},
        {"null", Json(), kTypeMissing},
        {"not an object", Json(12), kTypeMissing},
        {"type null", sectionOf({{438, Json()}}), kTypeMissing},
        {"no-preset name", sectionOf({{436, text(337)}}), kTypeMissing},
        {"undeclared key, even null", sectionOf({{438, text(433)}, {999, Json()}}),
         "OptionNotRecognizedException: Option key `" + key(999) + "' is not supported"},
        {"unknown preset", sectionOf({{436, Json("nearest")}}), invalid(436, "nearest")},
        {"preset no string", sectionOf({{436, Json(393)}}), invalid(436, "")},
        {"unknown type", sectionOf({{438, Json("index")}}), invalid(438, "index")},
        {"type no string", sectionOf({{438, Json(true)}}), invalid(438, "")},
        {"descriptor mode outside its list", sectionOf({{438, text(433)}, {409, text(784)}}),
         invalid(409, key(784))},
        {"match mode outside its list", sectionOf({{436, text(388)}, {410, Json("all")}}), invalid(410, "all")},
        {"enumeration no string", sectionOf({{438, text(433)}, {435, Json(1)}}), invalid(435, "")},
        {"float text", sectionOf({{438, text(433)}, {311, Json("none")}}), invalid(311, "none")},
        {"training method outside its list", sectionOf({{438, text(437)}, {767, text(308)}}),
         invalid(767, key(308))},
        {"feature kind outside its list", sectionOf({{436, text(508)}, {844, text(512)}}), invalid(844, key(512))},
        // Counts the relocaliser stores unsigned refuse negative values.
        {"negative relocaliser count", sectionOf({{438, text(437)}, {423, Json(-1)}}), invalid(423, "-1")},
        {"negative relocaliser inlier count", sectionOf({{436, text(508)}, {314, Json(-30)}}), invalid(314, "-30")},
        // The first rejected option in reading order decides the message.
        {"two modes outside their lists", sectionOf({{438, text(433)}, {410, Json("b")}, {409, Json("a")}}),
         invalid(409, "a")},
    };
    // The expectation does not stop the loop, so one wrong message leaves the other sections
    // checked, and the printed name tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(creationError(c.section), c.error) << c.name;
}

// Precedence: default, then preset, then the caller; the preset name stays as written.
TEST(PlaceRecognizerOptions, CallerValuesWinOverThePreset)
{
    // Four sources in one section: 276 is set by preset and caller, 415 by the preset, 287 by
    // neither, and 314 by the caller as null. Resolving does not refuse that null but hands it on.
    const Json resolved = EngineOptionsParser::resolvePlaceRecognitionOptions(
        sectionOf({{436, text(391)}, {276, Json(40)}, {314, Json()}}));
    EXPECT_EQ(resolved[key(436)], text(391));
    EXPECT_EQ(resolved[key(276)], Json(40));     // the caller's, over the preset's 50
    EXPECT_EQ(resolved[key(415)], Json(6.0));    // the preset's, over the default 4.0
    EXPECT_EQ(resolved[key(287)], Json(200));    // the default: the preset does not set it
    EXPECT_TRUE(resolved[key(314)].isNull());    // a caller's null replaces the value...
    // Creation reads the resolved values into records, and there the null that resolving let
    // through is refused as a missing value.
    EXPECT_NE(creationError(sectionOf({{436, text(391)}, {314, Json()}})).find("OptionMissingValueException"),
              std::string::npos); // ...and its reader then finds none
}

TEST(PlaceRecognizerOptions, MultiSessionPresetBuildsAMultiSessionIndex)
{
    const auto recognizer = EngineOptionsParser::createPlaceRecognizer(sectionOf({{436, text(393)}}));
    // The pointer borrows from recognizer, which must stay in scope as long as index is used.
    // Another concrete class makes the cast give null, and the ASSERT then ends the test before
    // the dereference.
    const auto* index = dynamic_cast<const bv::MultiSessionKeyframeIndex*>(recognizer.get());
    ASSERT_NE(index, nullptr);
    const bv::KeyframeMatchSettings& m = index->relocalizationSettings();
    // Enumerated options arrive in the record as small integers. Mode 0 and solver 2 differ from
    // the 1 and 0 that the next test finds without a preset, so these two lines show that the
    // preset took effect.
    EXPECT_EQ(m.inputMode, 0);
    EXPECT_EQ(m.solverKind, 2);
    EXPECT_EQ(m.maxDescriptorDistance, 50);
    EXPECT_EQ(m.minInliers2d, 30u);
    EXPECT_EQ(m.minInliers3d, 15u);
    EXPECT_EQ(index->indexSettings().poolTranslationCell, 0.2f);
    EXPECT_EQ(index->indexSettings().maxDepth, 5.0f);
}

TEST(PlaceRecognizerOptions, KeyframeIndexTypeWithoutPreset)
{
    const auto recognizer = EngineOptionsParser::createPlaceRecognizer(sectionOf({{438, text(433)}}));
    const auto* index = dynamic_cast<const bv::KeyframeIndex*>(recognizer.get());
    ASSERT_NE(index, nullptr);
    // The cast above also succeeds for a class derived from KeyframeIndex, so this second cast is
    // needed to rule out the multi-session one.
    EXPECT_EQ(dynamic_cast<const bv::MultiSessionKeyframeIndex*>(recognizer.get()), nullptr);
    EXPECT_EQ(index->relocalizationSettings().inputMode, 1); // the default descriptor mode
    EXPECT_EQ(index->relocalizationSettings().solverKind, 0);

    // Entry 783 is a listed value of option 409 and gives mode 2, while its neighbour 784 is
    // refused in RefusedSections.
    const auto chosen =
        EngineOptionsParser::createPlaceRecognizer(sectionOf({{438, text(433)}, {409, text(783)}}));
    // static_cast checks nothing at run time. It relies on the same type, 433, having passed the
    // dynamic_cast above.
    EXPECT_EQ(static_cast<const bv::KeyframeIndex&>(*chosen).relocalizationSettings().inputMode, 2);
}

// Options outside the lists of the index and capability modes keep the fields; the fields without
// an option keep whatever the caller put there.
TEST(PlaceRecognizerOptions, FieldsWithoutAnOptionKeepTheCallersValues)
{
    // The strings at 435 and 432 are in no list, yet neither resolving nor reading throws for
    // them. A value at 435 that is no string is refused instead, as RefusedSections shows with the
    // number 1.
    const Json resolved = EngineOptionsParser::resolvePlaceRecognitionOptions(
        sectionOf({{436, text(394)}, {435, text(999)}, {432, Json("sometimes")}, {293, Json(-2)}}));
    bv::KeyframeIndexSettings index;
    bv::KeyframeMatchSettings match;
    // Marker values written before the read. A reader that reset the records, or wrote a default
    // into one of these fields, would change them and fail the checks below.
    index.poolMinimum = 7;
    index.extractorGravityAngleOffset = 45.0f;
    index.featureKind = 3;
    match.maxCorrectionTranslation = 0.7f;
    match.maxCorrectionRotation = 9.0f;
    match.keepImages = true;
    match.keyframePolicy = 2;
    EngineOptionsParser::readKeyframeIndexSettings(resolved, index, match);
    EXPECT_EQ(index.poolMinimum, 7);
    EXPECT_EQ(index.extractorGravityAngleOffset, 45.0f);
    EXPECT_EQ(index.featureKind, 3);
    EXPECT_EQ(match.maxCorrectionTranslation, 0.7f);
    EXPECT_EQ(match.maxCorrectionRotation, 9.0f);
    EXPECT_TRUE(match.keepImages);
    EXPECT_EQ(match.keyframePolicy, 2);
    // What the preset and the caller set.
    EXPECT_EQ(index.poolCapacity, 300);
    EXPECT_TRUE(index.extractorPerKeypointGravity);
    EXPECT_EQ(match.minTrackingQuality, 0.7f);
    // The sign is extended to 64 bits before the conversion to unsigned, so -2 becomes
    // 18446744073709551614. Going through an unsigned 32-bit value first would give 4294967294.
    EXPECT_EQ(match.ransacIterations, static_cast<uint64_t>(int64_t(-2))); // widened with its sign

    // The counterpart with listed strings: the fields that kept their markers above now take mode
    // numbers. The text "NaN" is read as a float, whereas "none" is refused for the float option
    // 311 in RefusedSections.
    bv::KeyframeIndexSettings fresh;
    bv::KeyframeMatchSettings freshMatch;
    EngineOptionsParser::readKeyframeIndexSettings(
        EngineOptionsParser::resolvePlaceRecognitionOptions(
            sectionOf({{438, text(433)}, {435, text(153)}, {432, text(338)}, {274, Json("NaN")}})),
        fresh, freshMatch);
    EXPECT_EQ(fresh.featureKind, 2);
    EXPECT_EQ(freshMatch.keyframePolicy, 0);
    EXPECT_TRUE(std::isnan(freshMatch.ratioThreshold));
}

// The LSH parameters size the keyframe index's tables: a value outside the limits the saved
// keypoint sets obey, a fraction, a string or a boolean is refused with the key and its range,
// through the reader and through creating the recogniser; the limits themselves are read.
TEST(PlaceRecognizerOptions, LshParametersOutsideTheirRangeOrOfAnotherTypeAreRefused)
{
    // One refused value with the range its message must name. The member hides the function key()
    // only inside the struct, so key(c.key) in the loop still calls the function.
    struct Case {
        int key;
        Json value;
        const char* range;
    };
    // Values just past a limit stand beside values of the wrong form. The string "20" would lie
    // within 1 to 24 as a number, 12.5 lies within 1 to 64 but is not whole, and true must not
    // pass as 1.
    const Case refused[] = {
        {201, Json(33), "1 to 24"},   {201, Json("20"), "1 to 24"},  {201, Json(1e30), "1 to 24"},
        {201, Json(32), "1 to 24"},   {201, Json(0), "1 to 24"},     {201, Json(true), "1 to 24"},
        {377, Json(-1), "1 to 64"},   {377, Json(65), "1 to 64"},    {377, Json(12.5), "1 to 64"},
        {377, Json("NaN"), "1 to 64"}, {326, Json(5), "0 to 4"},     {326, Json(-1), "0 to 4"},
        {326, Json(Json::array{Json(1)}), "0 to 4"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(key(c.key) + " = " + c.value.dump());
        // The preset supplies the rest of the section, so c.value is the only thing in it that can
        // be refused.
        const Json section = sectionOf({{436, text(394)}, {c.key, c.value}});
        bv::KeyframeIndexSettings index;
        bv::KeyframeMatchSettings match;
        std::string message;
        // If the reader throws nothing, message stays empty and the searches below fail, so a
        // value accepted by mistake cannot pass unnoticed.
        try {
            EngineOptionsParser::readKeyframeIndexSettings(EngineOptionsParser::resolvePlaceRecognitionOptions(section),
                                                           index, match);
        } catch (const bv::exception& e) {
            message = e.what();
        }
        EXPECT_NE(message.find("OptionInvalidValueException"), std::string::npos) << message;
        // The key is searched with its quotes, so a longer key that merely contains it does not
        // match.
        EXPECT_NE(message.find("`" + key(c.key) + "'"), std::string::npos) << message;
        EXPECT_NE(message.find(c.range), std::string::npos) << message;
        EXPECT_NE(creationError(section).find("`" + key(c.key) + "'"), std::string::npos);
    }
    // 24.0 is written as a real on purpose: a real with a whole value is accepted, where 12.5 was
    // refused.
    const Json limits = sectionOf({{436, text(394)}, {377, Json(64)}, {201, Json(24.0)}, {326, Json(4)}});
    bv::KeyframeIndexSettings index;
    bv::KeyframeMatchSettings match;
    EngineOptionsParser::readKeyframeIndexSettings(EngineOptionsParser::resolvePlaceRecognitionOptions(limits), index,
                                                   match);
    EXPECT_EQ(index.lshTableCount, 64);
    EXPECT_EQ(index.lshKeySize, 24);
    EXPECT_EQ(index.lshProbeLevel, 4);
}

// The pool's capacity and the features per keyframe size what the index keeps: values outside
// their ranges, and values of another type (which used to read as 0 or as the int32 limit), are
// refused with the key and its range; the limits themselves build an index.
TEST(PlaceRecognizerOptions, PoolCapacityAndFeatureCountOutsideTheirRangeAreRefused)
{
    using Settings = bv::KeyframeIndexSettings;
    // The range texts are built from the limits in the settings, so the expected messages follow a
    // change of these. The literals 5001 and 10001 in the table do not, and must stay above the
    // limits for their rows to hold.
    const std::string pool = std::to_string(Settings::kMinPoolCapacity) + " to " +
                             std::to_string(Settings::kMaxPoolCapacity);
    const std::string features = std::to_string(Settings::kMinFeatureCount) + " to " +
                                 std::to_string(Settings::kMaxFeatureCount);
    const struct {
        int key;
        Json value;
        // A reference to pool or features above, which therefore have to outlive the table.
        const std::string& range;
    } refused[] = {
        {287, Json(-1), pool},         {287, Json(5001), pool},       {287, Json(2147483647), pool},
        {287, Json(1e30), pool},       {287, Json("200"), pool},      {287, Json(200.5), pool},
        {287, Json(false), pool},      {283, Json(-500), features},   {283, Json(-1), features},
        {283, Json(10001), features},  {283, Json(-1e30), features},  {283, Json("x"), features},
        {283, Json(Json::object{}), features},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(key(c.key) + " = " + c.value.dump());
        // Both presets get the same bad value, so the refusal is shown not to depend on which of
        // them lies beneath it.
        for (int preset : {394, 388}) {
            const Json section = sectionOf({{436, text(preset)}, {c.key, c.value}});
            bv::KeyframeIndexSettings index;
            bv::KeyframeMatchSettings match;
            std::string message;
            try {
                EngineOptionsParser::readKeyframeIndexSettings(
                    EngineOptionsParser::resolvePlaceRecognitionOptions(section), index, match);
            } catch (const bv::exception& e) {
                message = e.what();
            }
            EXPECT_NE(message.find("OptionInvalidValueException"), std::string::npos) << message;
            EXPECT_NE(message.find("`" + key(c.key) + "'"), std::string::npos) << message;
            EXPECT_NE(message.find("a whole number from " + c.range), std::string::npos) << message;
            EXPECT_NE(creationError(section).find("`" + key(c.key) + "'"), std::string::npos);
        }
    }
    // The lowest pair and the highest pair, showing that both ends of each range are included.
    const struct {
        int32_t pool, features;
    } accepted[] = {{Settings::kMinPoolCapacity, Settings::kMinFeatureCount},
                    {Settings::kMaxPoolCapacity, Settings::kMaxFeatureCount}};
    for (const auto& a : accepted) {
        // The capacity goes in as an integer and the feature count as a real, so both number forms
        // are tried at the limits.
        const Json section = sectionOf({{436, text(394)}, {287, Json(a.pool)}, {283, Json(double(a.features))}});
        bv::KeyframeIndexSettings index;
        bv::KeyframeMatchSettings match;
        EngineOptionsParser::readKeyframeIndexSettings(EngineOptionsParser::resolvePlaceRecognitionOptions(section),
                                                       index, match);
        EXPECT_EQ(index.poolCapacity, a.pool);
        EXPECT_EQ(index.featureCount, a.features);
        EXPECT_EQ(creationError(section), "");
    }
}

// The relocaliser preset and the relocaliser type both build it from the common defaults.
TEST(PlaceRecognizerOptions, RelocalizerFromTheDefaults)
{
    // The third section shows that entry 337 as the preset name does not get in the way of a type
    // given beside it.
    for (const Json& section : {sectionOf({{436, text(508)}}), sectionOf({{438, text(437)}}),
                                sectionOf({{436, text(337)}, {438, text(437)}})}) {
        const auto recognizer = EngineOptionsParser::createPlaceRecognizer(section);
        EXPECT_NE(dynamic_cast<const bv::reloc::Relocalizer*>(recognizer.get()), nullptr) << section.dump();
    }
    bv::RelocalizerSettings training;
    bv::RelocalizerSecondarySettings estimation;
    training.colorThresholdRange = 0.6f; // no option: kept
    EngineOptionsParser::readRelocalizerSettings(
        EngineOptionsParser::resolvePlaceRecognitionOptions(sectionOf({{436, text(508)}})), training, estimation);
    // The tree count is compared with a freshly built record instead of a literal, so the option's
    // default and the record's own default have to agree.
    const bv::RelocalizerSettings defaults;
    EXPECT_EQ(training.trainingMethod, 0);
    EXPECT_EQ(training.treeCount, defaults.treeCount);
    EXPECT_EQ(training.splitCriterion, 0);
    EXPECT_EQ(training.featureKind, 2);
    EXPECT_EQ(training.minDepth, 0.3f);
    EXPECT_EQ(training.maxDepth, 6.0f);
    EXPECT_EQ(training.colorOffsetSpread, 130.0f);
    EXPECT_EQ(training.modeSeekingStop, 0.0001f);
    EXPECT_EQ(training.modesPerLeaf, 1);
    EXPECT_EQ(training.colorThresholdRange, 0.6f);
    // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
    EXPECT_TRUE(std::isnan(training.depthThresholdRange));

    EXPECT_FALSE(estimation.unusedFlag);
    EXPECT_EQ(estimation.hypothesisCount, 1024u);
    EXPECT_EQ(estimation.rigidityTolerance, 0.2f);
    // Both records carry depth limits, and one read has to fill the two pairs alike, with 0.3 and
    // 6.0.
    EXPECT_EQ(estimation.minDepth, 0.3f);
    EXPECT_EQ(estimation.maxDepth, 6.0f);
    EXPECT_EQ(estimation.maxRounds, 10u);
    EXPECT_EQ(estimation.batchSize, 500u);
    EXPECT_EQ(estimation.inlierDistance, 0.05f);
    EXPECT_FALSE(estimation.dropFailedHypotheses);
    EXPECT_EQ(estimation.averagingMinHypotheses, 2u);
    EXPECT_EQ(estimation.averagingMaxHypotheses, 16u);
    EXPECT_TRUE(estimation.addGravityVariant);
    EXPECT_EQ(estimation.maxGravityAngle, 25.0f);
    EXPECT_EQ(estimation.finalInlierDistance, 0.2f);
    EXPECT_EQ(estimation.minFinalInliers, 30u); // the first entry of its key, not the second (500)
    EXPECT_TRUE(estimation.refineWithMap);
    EXPECT_EQ(estimation.maxRefineTranslation, 0.3f);
    EXPECT_EQ(estimation.maxRefineRotation, 15.0f);

    // The caller's enumerated values.
    EngineOptionsParser::readRelocalizerSettings(
        EngineOptionsParser::resolvePlaceRecognitionOptions(
            sectionOf({{436, text(508)}, {767, text(412)}, {766, text(308)}, {844, text(330)}})),
        training, estimation);
    // The records still held 0, 0 and 2 from the first read, so each of these numbers shows that
    // the caller's value replaced an earlier one.
    EXPECT_EQ(training.trainingMethod, 1);
    EXPECT_EQ(training.splitCriterion, 1);
    EXPECT_EQ(training.featureKind, 9);
}

// Type 433 refuses unlisted text at option 409, as RefusedSections shows. Here similar text
// passes, so the lists are checked when the chosen type reads its options, not when the section is
// resolved.
TEST(PlaceRecognizerOptions, PassiveTypeReadsNoOption)
{
    // A value the passive type does not read may be anything, even outside its list.
    const auto recognizer =
        EngineOptionsParser::createPlaceRecognizer(sectionOf({{438, text(431)}, {409, Json("unread")}}));
    const auto* passive = dynamic_cast<const bv::PassivePlaceRecognizer*>(recognizer.get());
    ASSERT_NE(passive, nullptr);
    // The integer and real settings are compared as wholes, so an option that leaked into one of
    // them would show.
    const bv::SharedRendererSettings expected = bv::SharedRendererSettings::engineDefaults();
    EXPECT_EQ(passive->state().settings().integers, expected.integers);
    EXPECT_EQ(passive->state().settings().reals, expected.reals);
    EXPECT_EQ(passive->state().parameter().count, 5);
    EXPECT_FALSE(passive->state().parameter().flag);
}

} // namespace placetest
} // namespace
