/*
 * Checks the tracker's option catalogue and the sparse tracker's defaults from several sides:
 * their rendered JSON against golden files, the kind of chosen entries, the values as readers take
 * them, and the errors an incomplete or unknown configuration raises. Configurations enter a set
 * through assignFromJson, which throws on a missing or unrecognised key, and leave it through
 * toJson. Each test that assigns builds its own set first, so no state passes from one test to the
 * next. The word tables are tied to the numbered text table, and the last tests check that the
 * sparse defaults fit into the catalogue.
 */
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"
#include "TrackerConfigFixtures.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using bv::OptionSet;
using bv::OptionValue;
using kvjson::Json;
using configtest::expectOptionError;
using configtest::memberCount;
using configtest::readGolden;
using configtest::thrownMessage;
namespace key = bv::trackeropt;
namespace words = bv::trackerwords;

// Counts top-level keys only: the sparse overrides are one key here, however many members they
// hold. A new or removed option changes this number, the golden files and the 228 in the preset
// tests together.
constexpr size_t kCatalogueSize = 228;
constexpr size_t kSparseDefaultsSize = 23;

TEST(TrackerOptionCatalogue, RenderedDefaultsMatchTheGoldenFile)
{
    const Json defaults = bv::defaultTrackerOptionsJson();
    // The comparison is on the rendered text, so a change in member order or number formatting
    // fails as well as a changed value. The count below then tells a lost or added key apart from
    // a changed one.
    EXPECT_EQ(defaults.dump(), readGolden("tracker_defaults.json"));
    EXPECT_EQ(memberCount(defaults), kCatalogueSize);
}

TEST(TrackerOptionCatalogue, SetShapeAndEntryKinds)
{
    const OptionSet set = bv::buildTrackerOptionSet();
    EXPECT_EQ(set.name(), "Tracker");
    EXPECT_EQ(set.selectorKey(), key::kPreset);
    // Fatal on purpose: the next line calls at() for the single variant, which would throw if the
    // set had none.
    ASSERT_EQ(set.variants().size(), 1u);
    EXPECT_TRUE(set.variants().at(words::kDefaultPreset).options().empty());
    ASSERT_EQ(set.options().size(), kCatalogueSize);
    for (const auto& entry : set.options())
        EXPECT_EQ(entry.second.description, bv::kTrackerOptionDescription) << entry.first;

    // One entry for each kind the test tells apart, with Float and Double kept separate although
    // JSON has a single number type. The tracker kind is of type None because it has no default;
    // it becomes text only once a configuration names a tracker.
    const struct {
        const char* key;
        OptionValue::Type kind;
    } kinds[] = {
        {key::kPreset, OptionValue::Type::Selector},
        {key::kTrackerKind, OptionValue::Type::None},
        {key::kPostFilterNoiseScale, OptionValue::Type::Float},
        {key::kPostFilterPreviousPoseSigma, OptionValue::Type::Double},
        {key::kDepthNoiseScale, OptionValue::Type::String},
        {key::kAnchorFrames, OptionValue::Type::Int},
        {key::kSparseMaxReprojectionError, OptionValue::Type::Float},
        {key::kSparseGridSize, OptionValue::Type::Json},
        {key::kSparseOverrides, OptionValue::Type::Json},
        {key::kSparseLowLatency, OptionValue::Type::Bool},
    };
    for (const auto& k : kinds)
        EXPECT_EQ(set.at(k.key).value.type(), k.kind) << k.key;
}

TEST(TrackerOptionCatalogue, DefaultsReadBackAsTheConsumersReadThem)
{
    const Json defaults = bv::defaultTrackerOptionsJson();
    // A null member and an absent one are different things here: the key has to be rendered even
    // though it holds no value, so both are checked.
    EXPECT_TRUE(defaults[key::kTrackerKind].isNull());
    EXPECT_TRUE(defaults.hasMember(key::kTrackerKind));
    // Compared exactly, so the largest float has to survive the way into JSON and back without any
    // rounding.
    EXPECT_EQ(bv::requireFloatOption(defaults, key::kSparseMaxReprojectionError),
              std::numeric_limits<float>::max());
    // A text default read as a float, and NaN floats rendered by the JSON writer.
    EXPECT_TRUE(std::isnan(bv::requireFloatOption(defaults, key::kDepthNoiseScale)));
    // NaN is unequal to itself, so an EXPECT_EQ could not pass here; isnan is the only usable
    // check, also for the bias priors below.
    EXPECT_TRUE(std::isnan(bv::requireFloatOption(defaults, key::kPostFilterImpactThreshold)));
    EXPECT_EQ(defaults[key::kLookupMode].stringValue(), "false DEFAULT");
    EXPECT_EQ(defaults[key::kWeightingMode].stringValue(), "false DEFAULT");
    EXPECT_EQ(defaults[key::kSparseGridSize], Json(Json::array{Json(10), Json(10)}));
    for (const char* prior : {key::kSparseAccelerometerBiasPrior,
                              key::kSparseGyroscopeBiasPriorDegrees}) {
        // The key is passed along with the value as the second argument. The size is asserted
        // before the loop because an empty vector would otherwise pass without a single element
        // being looked at.
        const std::vector<float> values = bv::jsonToFloatVector(defaults[prior], prior);
        ASSERT_EQ(values.size(), 3u) << prior;
        for (float v : values)
            EXPECT_TRUE(std::isnan(v)) << prior;
    }
    for (const char* nested : {key::kMultiReference, key::kMultiSecondary, key::kMultiTertiary})
        EXPECT_EQ(defaults[nested], Json(Json::object{})) << nested;
    for (const char* list : {key::kPostFilterNoiseOverrides, key::kDatasetCameras,
                             key::kDatasetStreams})
        EXPECT_EQ(defaults[list], Json(Json::array{})) << list;
    EXPECT_EQ(memberCount(defaults[key::kSparseOverrides]), 3u);
}

TEST(TrackerOptionCatalogue, RenderedDefaultsFillAFreshSetUnchanged)
{
    // A copy of the members, because the default tracker kind is null and has to be replaced
    // before the set accepts the configuration. All the other members stay as rendered, so equal
    // dumps at the end show that reading a default and writing it again loses nothing, NaN and
    // text defaults included.
    Json::object members = bv::defaultTrackerOptionsJson().objectItems();
    members[key::kTrackerKind] = Json(words::kMultiTrackerKind);
    const Json configuration(members);

    OptionSet set = bv::buildTrackerOptionSet();
    set.assignFromJson(configuration);
    EXPECT_EQ(set.toJson().dump(), configuration.dump());
}

TEST(TrackerOptionCatalogue, CompletenessAndKeyErrors)
{
    // The tracker kind is the one key without a default, so an empty configuration fails on it and
    // not on any of the other keys.
    OptionSet missingKind = bv::buildTrackerOptionSet();
    expectOptionError(thrownMessage([&] { missingKind.assignFromJson(Json(Json::object{})); }),
                      bv::kOptionMissingValueException, key::kTrackerKind);

    OptionSet unknownKey = bv::buildTrackerOptionSet();
    // The kind is given so that the missing-value error of the case above cannot come first;
    // "speed" is then the only thing wrong.
    const Json withStranger(Json::object{{key::kTrackerKind, Json(words::kSparseTrackerKind)},
                                         {"speed", Json(3)}});
    expectOptionError(thrownMessage([&] { unknownKey.assignFromJson(withStranger); }),
                      bv::kOptionNotRecognizedException, "speed");
}

TEST(TrackerOptionCatalogue, BuildingTwiceGivesIndependentSets)
{
    OptionSet first = bv::buildTrackerOptionSet();
    const OptionSet second = bv::buildTrackerOptionSet();
    // Equal at the start, so a difference found further down can only come from the two
    // assignments to the first set.
    EXPECT_EQ(first.toJson().dump(), second.toJson().dump());
    first.at(key::kAnchorFrames).value.assignFromJson(Json(7));
    // A nested JSON value is changed as well as a plain integer, since a shared object is where
    // two sets could most easily stay connected. The second set keeps its 3 overrides and its 80
    // anchor frames.
    first.at(key::kSparseOverrides).value.assignFromJson(Json(Json::object{{"extra", Json(1)}}));
    EXPECT_EQ(first.at(key::kAnchorFrames).value.asInt(), 7);
    EXPECT_EQ(second.at(key::kAnchorFrames).value.asInt(), 80);
    EXPECT_EQ(memberCount(second.at(key::kSparseOverrides).value.asJson()), 3u);
    // A third set is built after the changes: it would differ if the assignments had reached some
    // static default that the builder copies from.
    EXPECT_EQ(bv::buildTrackerOptionSet().toJson().dump(), second.toJson().dump());
}

TEST(TrackerOptionCatalogue, KeysAreUniqueWords)
{
    // Every key of the catalogue is one of the key constants, each used once.
    const OptionSet set = bv::buildTrackerOptionSet();
    // Collecting the names into a set folds duplicates together, so a name used twice would bring
    // the size below 228.
    std::set<std::string> keys;
    for (const auto& entry : set.options())
        keys.insert(entry.first);
    EXPECT_EQ(keys.size(), kCatalogueSize);
    for (const char* k : {key::kPreset, key::kSparseMaxLandmarks, key::kCropMargin,
                          key::kPostFilterAnswerDuringWarmUp})
        EXPECT_EQ(keys.count(k), 1u) << k;
}

// The worded options of the catalogue are numbered texts: the key and every word, in code order,
// are the text table's entries of their numbers, so the sparse reader, the presets and the
// catalogue spell them alike.
template <std::size_t N>
std::vector<words::WordValue> wordsOf(const words::WordValue (&table)[N])
{
    // The parameter is a reference to an array, so N is deduced from the table itself and a word
    // added to it is picked up here without a separate length.
    return std::vector<words::WordValue>(table, table + N);
}

TEST(TrackerOptionCatalogue, WordedOptionsAreTheirTextTableEntries)
{
    // Each row gives the key's number, the key, the word table, and the pairs of text number and
    // code. For the weighting mode the pair {178, 1} says that text 178 is the word whose value is
    // 1. The numbers follow no order, so they cannot be computed from the code.
    const struct {
        int keyNumber;
        const char* key;
        std::vector<words::WordValue> table;
        std::vector<std::pair<int, int>> numberAndCode;
    } kCases[] = {
        {712, key::kTrackingMode, wordsOf(words::kTrackingModeWords), {{148, 0}, {149, 1}}},
        {761, key::kWeightingMode, wordsOf(words::kWeightingModeWords),
         {{789, 0}, {178, 1}, {651, 2}, {179, 3}, {180, 4}, {26, 5}}},
        {625, key::kSparseWindowMatchMode, wordsOf(words::kSparseWindowMatchModeWords),
         {{448, 0}, {318, 1}, {652, 2}, {653, 3}}},
        {615, key::kSparseInertialInit, wordsOf(words::kSparseInertialInitWords),
         {{128, 0}, {45, 1}, {69, 2}}},
        {629, key::kSparseMotionPrior, wordsOf(words::kSparseMotionPriorWords),
         {{336, 0}, {627, 1}, {626, 2}, {628, 3}}},
        {85, key::kSparseInitialiser, wordsOf(words::kSparseInitialiserWords), {{139, 0}, {309, 1}}},
        {209, key::kSparseBiasMode, wordsOf(words::kSparseBiasModeWords),
         {{323, 0}, {324, 1}, {181, 2}}},
        {590, key::kSparseRecoveryMode, wordsOf(words::kSparseRecoveryModeWords), {{66, 0}, {664, 1}}},
    };
    for (const auto& c : kCases) {
        EXPECT_STREQ(bv::textTableEntry(c.keyNumber), c.key) << c.keyNumber;
        // Equal sizes close the other direction: the loop below only looks up the listed numbers,
        // so a word added to a table without a pair would go unnoticed without this check.
        ASSERT_EQ(c.table.size(), c.numberAndCode.size()) << c.key;
        for (const auto& [number, code] : c.numberAndCode) {
            const std::string text = bv::textTableEntry(number);
            // The codes start at 0, so -1 cannot be mistaken for one and marks a text that the
            // table does not hold.
            int found = -1;
            for (const words::WordValue& w : c.table)
                if (text == w.word)
                    found = w.value;
            EXPECT_EQ(found, code) << c.key << " " << number << " " << text;
        }
    }
}

TEST(SparseTrackerDefaults, RenderedDefaultsMatchTheGoldenFile)
{
    const Json defaults = bv::defaultSparseTrackerOptionsJson();
    EXPECT_EQ(defaults.dump(), readGolden("sparse_tracker_defaults.json"));
    EXPECT_EQ(memberCount(defaults), kSparseDefaultsSize);
    EXPECT_EQ(defaults[key::kTrackerKind].stringValue(), words::kSparseTrackerKind);
    EXPECT_EQ(defaults[key::kTrackingMode].stringValue(), words::kTrackingModeWords[0].word);
    EXPECT_DOUBLE_EQ(defaults[key::kSparsePriorWeight].numberValue(), 0.5);
    // The last member of the overrides comes from the extra set, as an empty object.
    const Json& overrides = defaults[key::kSparseOverrides];
    // The 12 include the one member contributed by buildSparseTrackerExtraOptions, whose own size
    // is checked below.
    EXPECT_EQ(memberCount(overrides), 12u);
    EXPECT_EQ(overrides[bv::textTableEntry(1009)], Json(Json::object{}));
    EXPECT_EQ(memberCount(bv::buildSparseTrackerExtraOptions().toJson()), 1u);

    // Every sparse default overrides a catalogue key of the same kind.
    const OptionSet catalogue = bv::buildTrackerOptionSet();
    const OptionSet sparse = bv::buildSparseTrackerOptionSet();
    for (const auto& entry : sparse.options()) {
        // Fatal, because the type comparison below calls at() on the catalogue with the same key.
        ASSERT_TRUE(catalogue.has(entry.first)) << entry.first;
        // The tracker kind is left out of the comparison: it is None in the catalogue and text in
        // the sparse defaults, so its types differ by design.
        if (entry.first != key::kTrackerKind) {
            EXPECT_EQ(catalogue.at(entry.first).value.type(), entry.second.value.type())
                << entry.first;
        }
    }
}

TEST(SparseTrackerDefaults, AConfigurationOfTheDefaultsAloneSelectsTheSparseTracker)
{
    OptionSet set = bv::buildTrackerOptionSet();
    // The assignment does not throw because the sparse defaults bring the tracker kind themselves,
    // the one value the catalogue cannot supply.
    set.assignFromJson(bv::defaultSparseTrackerOptionsJson());
    EXPECT_EQ(set.at(key::kTrackerKind).value.asString(), words::kSparseTrackerKind);
}

} // namespace
