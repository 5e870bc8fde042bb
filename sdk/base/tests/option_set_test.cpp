#include "base/Exception.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/OptionSet.h"

#include "scratch_home.h"

#include "option_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>

using bv::Option;
using bv::OptionSet;
using bv::OptionValue;
using kvjson::Json;

namespace {

using optiontest::messageOf;
using optiontest::parse;

enum class Precision { Coarse = 0, Fine = 1, Exact = 7 };
const bv::EnumNameTable<Precision> kPrecisionNames = {
    {"coarse", Precision::Coarse}, {"fine", Precision::Fine}, {"exact", Precision::Exact}};

// A configuration record and the option set bound to it.
struct TrackerConfig
{
    int iterations = 10;
    float scale = 1.0f;
    double threshold = 0.5;
    bool enabled = false;
    std::string name = "dense";
    Precision precision = Precision::Coarse;
    Eigen::Vector3f gravity = Eigen::Vector3f(0, 0, -9.81f);
    Json extra;

    OptionSet options()
    {
        return OptionSet({
            {"iterations", "ICP iterations per level", OptionValue(&iterations)},
            {"scale", "image scale", OptionValue(&scale)},
            {"threshold", "inlier threshold in metres", OptionValue(&threshold)},
            {"enabled", "run the tracker", OptionValue(&enabled)},
            {"name", "tracker name", OptionValue(&name)},
            {"precision", "solver precision", OptionValue::bindEnum(&precision, kPrecisionNames)},
            {"gravity", "gravity in m/s^2", OptionValue(&gravity)},
            {"extra", "free-form settings", OptionValue(&extra)},
        });
    }
};

TEST(OptionErrorTest, MessagesCarryTheErrorName)
{
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { bv::throwOptionInvalidValue("speed", "fast"); },
         "OptionInvalidValueException: The value for option key `speed' is invalid (fast)"},
        {[] { bv::throwOptionMissingValue("depth"); },
         "OptionMissingValueException: Providing a value for option key `depth' is mandatory."},
        {[] { bv::throwOptionsMissingValues({"a", "b"}); },
         "OptionMissingValueException: Providing a value for the following option keys `a, b, ' "
         "is mandatory."},
        {[] { bv::throwOptionNotRecognized("colour"); },
         "OptionNotRecognizedException: Option key `colour' is not supported"},
        {[] { OptionValue(3).asString(); }, "Exception"},
        {[] { OptionValue("x").asJson(); }, "Exception"},
        {[] { OptionValue(true).asOptionSet(); }, "Exception"},
    };
    for (const auto& [action, expected] : cases)
        EXPECT_EQ(messageOf(action), expected);

    try {
        OptionSet().at("missing");
        FAIL() << "no error for an absent key";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

TEST(OptionSetTest, LenientFileBindsToRecordAndWritesBackAsJson)
{
    ScratchHome home;
    const std::string path = home.path() + "/tracker.json";
    std::ofstream(path) << R"(// tracker settings
{
    "iterations": 25,          /* per pyramid level */
    "scale": 0.5,
    "threshold": "NaN",
    "enabled": true,
    "name": "fast \"dense\"",
    "precision": "exact",
    "gravity": [0, -9.5, 0.25,],
    "extra": {"weights": [1, 2], "note": null},
}
)";
    std::string error;
    const Json document = bv::readJsonFile(path, error);
    ASSERT_EQ(error, "");

    TrackerConfig config;
    OptionSet options = config.options();
    options.assignFromJson(document);

    EXPECT_EQ(config.iterations, 25);
    EXPECT_EQ(config.scale, 0.5f);
    EXPECT_TRUE(std::isnan(config.threshold));
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.name, "fast \"dense\"");
    EXPECT_EQ(config.precision, Precision::Exact);
    EXPECT_EQ(config.gravity, Eigen::Vector3f(0, -9.5f, 0.25f));
    EXPECT_EQ(config.extra.dump(), R"({"note": null, "weights": [1, 2]})");

    config.iterations = 30; // the set reads the record's current values
    const std::string written = options.toJson().dump();
    EXPECT_EQ(written, R"({"enabled": true, "extra": {"note": null, "weights": [1, 2]}, )"
                       R"("gravity": [0, -9.5, 0.25], "iterations": 30, "name": "fast \"dense\"", )"
                       R"("precision": "exact", "scale": 0.5, "threshold": "NAN"})");

    // What was written reads back into a fresh record as the same settings.
    TrackerConfig again;
    OptionSet againOptions = again.options();
    againOptions.assignFromJson(parse(written));
    EXPECT_EQ(againOptions.toJson().dump(), written);
}

TEST(OptionSetTest, BadMembersRaiseOptionErrors)
{
    struct Case
    {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"colour": 1})", "OptionNotRecognizedException: Option key `colour' is not supported"},
        {R"({"precision": "medium"})",
         "OptionInvalidValueException: The value for option key `precision' is invalid (medium)"},
        {R"({"precision": 1})",
         "OptionInvalidValueException: The value for option key `precision' is invalid (1)"},
        {R"({"gravity": [0, -9.81]})",
         "OptionInvalidValueException: The value for option key `gravity' is invalid (expected an "
         "array of 3 numbers, got 2 elements)"},
        {R"({"gravity": [0, 0, 0, 1]})",
         "OptionInvalidValueException: The value for option key `gravity' is invalid (expected an "
         "array of 3 numbers, got 4 elements)"},
        {R"({"gravity": 9.81})",
         "OptionInvalidValueException: The value for option key `gravity' is invalid (expected an "
         "array of 3 numbers, got a number)"},
        {R"({"gravity": [0, "down", 0]})",
         "OptionInvalidValueException: The value for option key `gravity' is invalid (down)"},
    };
    for (const Case& c : cases) {
        TrackerConfig config;
        OptionSet options = config.options();
        EXPECT_EQ(messageOf([&] { options.assignFromJson(parse(c.json)); }), c.message) << c.json;
        EXPECT_EQ(config.precision, Precision::Coarse) << c.json;
        EXPECT_EQ(config.gravity, Eigen::Vector3f(0, 0, -9.81f)) << c.json;
    }

    // Members before the bad one (in key order) are already assigned.
    TrackerConfig config;
    OptionSet options = config.options();
    EXPECT_NE(messageOf([&] { options.assignFromJson(parse(R"({"enabled": true, "zoom": 2})")); }),
              "(no bv::exception)");
    EXPECT_TRUE(config.enabled);
}

TEST(OptionSetTest, MandatoryOptionTakesItsKindFromJson)
{
    OptionSet options({{"depth", "mandatory depth", OptionValue()}});
    EXPECT_EQ(messageOf([&] { options.assignFromJson(parse("{}")); }),
        "OptionMissingValueException: Providing a value for option key `depth' is mandatory.");
    EXPECT_EQ(messageOf([&] { options.assignFromJson(Json()); }),
        "OptionMissingValueException: Providing a value for option key `depth' is mandatory.");

    const std::pair<const char*, OptionValue::Type> cases[] = {
        {R"({"depth": 3})", OptionValue::Type::Double},
        {R"({"depth": false})", OptionValue::Type::Bool},
        {R"({"depth": "far"})", OptionValue::Type::String},
        {R"({"depth": [1, "a"]})", OptionValue::Type::List},
        {R"({"depth": {"min": 1, "max": {"far": true}}})", OptionValue::Type::Set},
    };
    for (const auto& [text, kind] : cases) {
        OptionSet fresh({{"depth", "mandatory depth", OptionValue()}});
        const Json json = parse(text);
        fresh.assignFromJson(json);
        EXPECT_EQ(fresh.at("depth").value.type(), kind) << text;
        EXPECT_EQ(fresh.toJson(), json) << text;
    }
}

TEST(OptionValueTest, NumbersFromTextAcceptOnlyTheThreeNanSpellings)
{
    const std::pair<const char*, double> cases[] = {
        {"\"NAN\"", NAN}, {"\"NaN\"", NAN}, {"\"nan\"", NAN},   {"\"nAn\"", 0.0},
        {"\"12\"", 0.0},  {"true", 1.0},    {"2.5", 2.5},       {"7", 7.0},
    };
    for (const auto& [text, expected] : cases) {
        float f = -1;
        double d = -1;
        OptionValue(&f).assignFromJson(parse(text));
        OptionValue(&d).assignFromJson(parse(text));
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(f) && std::isnan(d)) << text;
        } else {
            EXPECT_EQ(f, static_cast<float>(expected)) << text;
            EXPECT_EQ(d, expected) << text;
        }
    }
}

TEST(OptionValueTest, ListsFollowTheArrayLength)
{
    OptionValue list(std::vector<OptionValue>{OptionValue(1), OptionValue(2), OptionValue(3)});
    list.assignFromJson(parse("[10, 20]"));
    ASSERT_EQ(list.asList().size(), 2u);
    EXPECT_EQ(list.asList()[0].asInt(), 10);
    EXPECT_EQ(list.asList()[1].asInt(), 20);

    list.assignFromJson(parse(R"([1, 2, "x", [true]])"));
    ASSERT_EQ(list.asList().size(), 4u);
    EXPECT_EQ(list.asList()[2].type(), OptionValue::Type::String);
    EXPECT_EQ(list.asList()[3].type(), OptionValue::Type::List);
    EXPECT_EQ(list.toJson().dump(), R"([1, 2, "x", [true]])");

    list.assignFromJson(parse("5")); // not an array: no elements
    EXPECT_TRUE(list.asList().empty());
}

TEST(OptionValueTest, CopiesKeepBindingsAndOwnTheirOwnValues)
{
    int bound = 1;
    Precision precision = Precision::Fine;
    OptionSet nested({{"inner", "", OptionValue(5)}});
    std::vector<OptionValue> originals;
    originals.emplace_back(&bound);
    originals.emplace_back(2);
    originals.emplace_back(OptionValue::bindEnum(&precision, kPrecisionNames));
    originals.emplace_back(nested);
    originals.emplace_back(OptionValue::makeEnum(Precision::Coarse, kPrecisionNames));

    std::vector<OptionValue> copies = originals; // copy construction
    std::vector<OptionValue> assigned(originals.size());
    for (std::size_t i = 0; i < originals.size(); ++i)
        assigned[i] = originals[i]; // copy assignment
    for (std::vector<OptionValue>* values : {&copies, &assigned}) {
        std::vector<OptionValue>& v = *values;
        v[0].assignFromJson(Json(7));
        EXPECT_EQ(bound, 7);
        EXPECT_EQ(originals[0].asInt(), 7);

        v[1].assignFromJson(Json(9));
        EXPECT_EQ(originals[1].asInt(), 2);

        v[2].assignFromJson(Json("exact"));
        EXPECT_EQ(precision, Precision::Exact);

        v[3].asOptionSet().at("inner").value.assignFromJson(Json(6));
        EXPECT_EQ(originals[3].asOptionSet().at("inner").value.asInt(), 5);

        v[4].assignFromJson(Json("fine"));
        EXPECT_EQ(originals[4].asEnumName(), "coarse");
        EXPECT_EQ(v[4].asEnumName(), "fine");

        bound = 1;
        precision = Precision::Fine;
    }

    OptionValue self(3);
    OptionValue& alias = self;
    self = alias;
    EXPECT_EQ(self.asInt(), 3);

    // Moving takes the owned value over.
    OptionValue moved(std::move(copies[1]));
    EXPECT_EQ(moved.asInt(), 9);
    moved.assignFromJson(Json(11));
    EXPECT_EQ(moved.asInt(), 11);
}

TEST(OptionValueTest, PoseOptionsReadAndWriteThePoseForm)
{
    Pose3f extrinsics; // unset
    OptionSet options({{"extrinsics", "colour camera in the depth frame", OptionValue(&extrinsics)},
        {"offset", "", OptionValue(Pose3f::identity())}});
    EXPECT_EQ(
        options.toJson()["extrinsics"].dump(), R"(["NAN", "NAN", "NAN", "NAN", "NAN", "NAN"])");

    options.assignFromJson(parse(R"({"extrinsics": [0, 0, 90, 0.5, 0, 0],})"));
    EXPECT_NEAR(extrinsics.r(1, 0), 1.0f, 1e-6f);
    EXPECT_EQ(extrinsics.m[9], 0.5f);
    const Json written = options.toJson();
    EXPECT_NEAR(written["extrinsics"][2].numberValue(), 90.0, 1e-4);
    EXPECT_EQ(written["offset"].arrayItems().size(), 6u);

    EXPECT_EQ(messageOf([&] { options.assignFromJson(parse(R"({"offset": [1, 2, 3]})")); }),
        "OptionInvalidValueException: The value for option key `offset' is invalid (expected an "
        "array of 6 numbers (3 angles in degrees, 3 translations), got 3 elements)");
    EXPECT_EQ(options.at("offset").value.asPose().m[0], 1.0f); // unchanged
}

TEST(OptionValueTest, EnumerationNamesConvertBothWays)
{
    Precision precision = Precision::Fine;
    OptionValue value = OptionValue::bindEnum(&precision, kPrecisionNames);
    EXPECT_EQ(value.toJson().dump(), "\"fine\"");
    value.assignFromJson(Json("exact"));
    EXPECT_EQ(precision, Precision::Exact);
    EXPECT_EQ(messageOf([&] { value.assignFromJson(Json("Exact"), "precision"); }),
        "OptionInvalidValueException: The value for option key `precision' is invalid (Exact)");
    EXPECT_EQ(precision, Precision::Exact); // an unknown name changes nothing
    precision = static_cast<Precision>(3);
    EXPECT_EQ(value.toJson().stringValue(), "ERROR_Invalid__Enum_Value");
}

TEST(OptionSetTest, SelectorPicksVariantBeforeJsonMembers)
{
    int iterations = 0;
    double step = 0.0;
    OptionSet options({
        {"mode", "quality preset", OptionValue::selector("fast")},
        {"iterations", "", OptionValue(&iterations)},
        {"step", "", OptionValue(&step)},
    });
    options.setVariant("fast", OptionSet({{"iterations", "", OptionValue(5)}}));
    options.setVariant("precise",
        OptionSet({{"iterations", "", OptionValue(20)}, {"step", "", OptionValue(0.1)}}));

    const struct
    {
        const char* json;
        int iterations;
        double step;
    } cases[] = {
        {"null", 5, 0.0},
        {"{}", 5, 0.0},
        {R"({"mode": "precise"})", 20, 0.1},
        {R"({"mode": "precise", "iterations": 7})", 7, 0.1},
        {R"({"step": 2})", 20, 2.0}, // the selector kept "precise" from the case before
    };
    for (const auto& c : cases) {
        options.assignFromJson(parse(c.json));
        EXPECT_EQ(iterations, c.iterations) << c.json;
        EXPECT_EQ(step, c.step) << c.json;
    }
    EXPECT_EQ(options.toJson().dump(), R"({"iterations": 20, "mode": "precise", "step": 2})");

    EXPECT_EQ(messageOf([&] { options.assignFromJson(parse(R"({"mode": "turbo"})")); }),
              "OptionInvalidValueException: The value for option key `mode' is invalid (turbo)");
    EXPECT_EQ(messageOf([&] { options.withVariant("turbo"); }),
              "OptionInvalidValueException: The value for option key `mode' is invalid (turbo)");
    iterations = 0;
    const OptionSet fast = options.withVariant("fast");
    EXPECT_EQ(fast.at("iterations").value.asInt(), 5);
    EXPECT_EQ(iterations, 5); // the copy is bound to the same record
}

TEST(OptionSetTest, MergeFollowsKinds)
{
    Json bound = parse(R"({"a": {"x": 1}, "keep": true})");
    OptionSet base({
        {"count", "", OptionValue(1)},
        {"open", "", OptionValue()},
        {"json", "", OptionValue(&bound)},
        {"nested", "", OptionValue(OptionSet({{"inner", "", OptionValue(1.5)}}))},
    });
    OptionSet other({
        {"count", "", OptionValue(4)},
        {"open", "", OptionValue("now")},
        {"json", "", OptionValue(parse(R"({"a": {"y": 2}})"))},
        {"nested", "", OptionValue(OptionSet({{"inner", "", OptionValue(2.5)}}))},
    });
    base.merge(other, false);
    EXPECT_EQ(base.toJson().dump(),
        R"({"count": 4, "json": {"a": {"x": 1, "y": 2}, "keep": true}, )"
        R"("nested": {"inner": 2.5}, "open": "now"})");
    EXPECT_EQ(bound.dump(), R"({"a": {"x": 1, "y": 2}, "keep": true})");

    const OptionSet unknown({{"extra", "", OptionValue(1)}});
    EXPECT_EQ(messageOf([&] { base.merge(unknown, false); }),
              "OptionNotRecognizedException: Option key `extra' is not supported");
    base.merge(unknown, true);
    EXPECT_EQ(base.at("extra").value.asInt(), 1);

    const OptionSet mismatch({{"count", "", OptionValue("four")}});
    EXPECT_EQ(messageOf([&] { base.merge(mismatch, false); }), "Exception");
}

// Option files from outside fail with option errors or JSON errors, never anything else.
TEST(OptionSetTest, MangledFilesGiveErrorsOnly)
{
    const std::string good = R"({"iterations": 3, "scale": 0.5, "threshold": 1e-3, "enabled": true,
        "name": "n", "precision": "fine", "gravity": [0, 0, -1], "extra": {"a": [1, {"b": 2}]}})";
    const std::string alphabet = "{}[],:\"0123456789.-eE truefalsnNAgravity";
    std::mt19937 random(99);
    int accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text = good;
        if (i % 4 == 0) {
            text.resize(random() % text.size());
        } else {
            for (int e = 0; e < 3; ++e)
                text[random() % text.size()] = alphabet[random() % alphabet.size()];
        }
        std::string error;
        const Json document = Json::parse(text, error, Json::ParseMode::CommentsAndTrailingCommas);
        TrackerConfig config;
        OptionSet options = config.options();
        try {
            options.assignFromJson(document);
            options.toJson().dump();
            ++accepted;
        } catch (const bv::exception&) {
        } catch (const std::exception& e) {
            FAIL() << "unexpected " << e.what() << " for " << text;
        }
    }
    EXPECT_GT(accepted, 0);
}

} // namespace
