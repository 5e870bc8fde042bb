/*
 * Checks the path of JSON options from text to typed values: merging overrides into a base,
 * filling in defaults, reading single entries, arrays and poses, and loading files. Most
 * expectations compare the dumped JSON or the full text of the exception, so key order and message
 * wording are part of what is pinned. The file tests write their input below a scratch home folder
 * first and then read it back.
 */
#include "base/Exception.h"
#include "base/options/JsonOptions.h"

#include "scratch_home.h"

#include "option_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

using kvjson::Json;

namespace {

using optiontest::messageOf;
using optiontest::parse;

TEST(JsonMergeTest, OverridesMergeObjectsAndObjectArrays)
{
    struct Case
    {
        const char* base;
        const char* overrides;
        const char* merged;
    };
    // The base decides the shape. An object is not replaced by a number, and an array of objects
    // is merged element by element up to the base's length, so {"y": 4} is dropped as a second
    // element. An array of plain values is replaced whole, but becomes empty when the override is
    // no array. An empty base array takes the override's elements, and new keys are added.
    const Case cases[] = {
        {R"({"a": {"x": 1}})", R"({"a": 5})", R"({"a": {"x": 1}})"},
        {R"({"a": [{"x": 1}]})", R"({"a": [{"x": 3}, {"y": 4}]})", R"({"a": [{"x": 3}]})"},
        {R"({"a": [{"x": 1}, {"y": 2}]})", R"({"a": [{"x": 3}]})",
            R"({"a": [{"x": 3}, {"y": 2}]})"},
        {R"({"a": [1, 2]})", R"({"a": [3]})", R"({"a": [3]})"},
        {R"({"a": [1, 2]})", R"({"a": 3})", R"({"a": []})"},
        {R"({"a": []})", R"({"a": [{"x": 1}]})", R"({"a": [{"x": 1}]})"},
        {R"({"a": 1, "b": {"c": 2, "d": 3}})", R"({"b": {"d": 4}, "e": null})",
            R"({"a": 1, "b": {"c": 2, "d": 4}, "e": null})"},
        {"null", R"({"a": 1})", R"({"a": 1})"},
        {R"({"a": 1})", "null", R"({"a": 1})"},
        {"null", "null", "null"},
        {R"({"a": 1})", "7", R"({"a": 1})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::mergeJson(parse(c.base), parse(c.overrides)).dump(), c.merged)
            << c.base << " + " << c.overrides;

    // The value form also merges arrays at the top level, element by element. A plain base value
    // gives way to an override of another type, here 3 to "x".
    EXPECT_EQ(bv::mergeJsonValue(parse("[{\"x\": 1}]"), parse("[{\"y\": 2}]")).dump(),
              R"([{"x": 1, "y": 2}])");
    EXPECT_EQ(bv::mergeJsonValue(parse("[1]"), parse("{\"y\": 2}")).dump(), "[]");
    EXPECT_EQ(bv::mergeJsonValue(parse("3"), parse("\"x\"")).dump(), "\"x\"");
}

TEST(JsonMergeTest, DefaultsCheckUnknownAndMandatoryKeys)
{
    // A null default marks a key the caller has to supply; the last argument says whether that is
    // enforced.
    const Json defaults = parse(R"({"a": null, "b": null, "c": 1, "d": {"e": 2}})");
    EXPECT_EQ(messageOf([&] { bv::applyJsonDefaults(parse("{}"), defaults, true); }),
        "OptionMissingValueException: Providing a value for the following option keys "
        "`a, b, ' is mandatory.");
    // An explicit null counts as not given, so b is still reported while a is satisfied. The
    // message puts a comma and a space after each key, the last one included.
    EXPECT_EQ(
        messageOf([&] { bv::applyJsonDefaults(parse(R"({"a": 1, "b": null})"), defaults, true); }),
        "OptionMissingValueException: Providing a value for the following option keys "
        "`b, ' is mandatory.");
    // Unknown keys are refused even with the mandatory check off, which is why the missing b is
    // not what gets reported here.
    EXPECT_EQ(
        messageOf([&] { bv::applyJsonDefaults(parse(R"({"z": 1, "a": 1})"), defaults, false); }),
        "OptionNotRecognizedException: Option key `z' is not supported");
    EXPECT_EQ(bv::applyJsonDefaults(parse("{}"), defaults, false).dump(),
              R"({"a": null, "b": null, "c": 1, "d": {"e": 2}})");
    // The check for unknown keys covers the top level only: f is not among the defaults of d, yet
    // it is kept beside e.
    EXPECT_EQ(bv::applyJsonDefaults(parse(R"({"a": 1, "b": "x", "d": {"f": 3}})"), defaults, true)
                  .dump(),
              R"({"a": 1, "b": "x", "c": 1, "d": {"e": 2, "f": 3}})");
}

TEST(JsonReaderTest, MandatoryEntries)
{
    const Json object = parse(R"({"one": 1, "oneDouble": 1.0, "yes": true, "zero": 0, "none": null,
                                  "nan": "nAn", "word": "fast", "half": 0.5})");
    // The integer 1 reads as true but the double 1.0 as false, so the two number kinds have to
    // stay apart after parsing. A word is false and does not throw.
    const std::pair<const char*, bool> bools[] = {
        {"one", true}, {"oneDouble", false}, {"yes", true}, {"zero", false}, {"word", false}};
    for (const auto& [key, expected] : bools)
        EXPECT_EQ(bv::requireBoolOption(object, key), expected) << key;
    EXPECT_EQ(bv::requireFloatOption(object, "half"), 0.5f);
    EXPECT_EQ(bv::requireFloatOption(object, "yes"), 1.0f);
    EXPECT_TRUE(std::isnan(bv::requireFloatOption(object, "nan")));

    // A key holding null is treated the same as an absent key.
    EXPECT_EQ(messageOf([&] { bv::requireBoolOption(object, "none"); }),
              "OptionMissingValueException: Providing a value for option key `none' is mandatory.");
    EXPECT_EQ(messageOf([&] { bv::requireFloatOption(object, "absent"); }),
        "OptionMissingValueException: Providing a value for option key `absent' is mandatory.");
    EXPECT_EQ(messageOf([&] { bv::requireFloatOption(object, "word"); }),
        "OptionInvalidValueException: The value for option key `word' is invalid (fast)");
    // An array has no keys, so "0" is not taken as an index and the entry counts as missing.
    EXPECT_EQ(messageOf([&] { bv::requireBoolOption(parse("[1]"), "0"); }),
              "OptionMissingValueException: Providing a value for option key `0' is mandatory.");
}

TEST(JsonReaderTest, NumericArraysReadNanInAnyCase)
{
    const std::vector<double> doubles =
        bv::jsonToDoubleVector(parse(R"([1, 2.5, "nan", "NaN", "NAN", "nAN", true])"));
    ASSERT_EQ(doubles.size(), 7u);
    EXPECT_EQ(doubles[0], 1.0);
    EXPECT_EQ(doubles[1], 2.5);
    // Equality cannot test a NaN, and the sign bit is pinned as well: the text gives a NaN with
    // its sign set, whatever the case of its letters.
    for (int i = 2; i < 6; ++i)
        EXPECT_TRUE(std::isnan(doubles[i]) && std::signbit(doubles[i])) << i;
    EXPECT_EQ(doubles[6], 1.0);

    const std::vector<float> floats = bv::jsonToFloatVector(parse(R"([0.25, "Nan"])"));
    ASSERT_EQ(floats.size(), 2u);
    EXPECT_EQ(floats[0], 0.25f);
    EXPECT_TRUE(std::isnan(floats[1]) && std::signbit(floats[1]));

    // Fractions are cut toward zero (2.9 to 2, -2.9 to -2), a string gives 0 even if it holds
    // digits, and 1e20 is held at the largest int.
    EXPECT_EQ(bv::jsonToIntVector(parse(R"([1, 2.9, -2.9, "7", true, 1e20])")),
              (std::vector<int>{1, 2, -2, 0, 1, 2147483647}));
    // A value that is not an array gives an empty list, not an exception; only a bad element
    // throws.
    EXPECT_TRUE(bv::jsonToDoubleVector(parse("{\"a\": 1}")).empty());

    // The array reader is given no key name, so its message says `unknown'. The single-value
    // reader below reports the name passed to it.
    EXPECT_EQ(messageOf([] { bv::jsonToDoubleVector(parse(R"([1, "one"])")); }),
              "OptionInvalidValueException: The value for option key `unknown' is invalid (one)");
    EXPECT_EQ(messageOf([] { bv::jsonToFloat(parse(R"("inf")"), "limit"); }),
              "OptionInvalidValueException: The value for option key `limit' is invalid (inf)");
    EXPECT_TRUE(std::isnan(bv::jsonToFloat(parse(R"("NaN")"), "limit")));
    EXPECT_EQ(bv::jsonToFloat(parse("3"), "limit"), 3.0f);
}

TEST(JsonReaderTest, ThreeVectorsNeedExactlyThreeElements)
{
    EXPECT_EQ(bv::jsonToVector3f(parse("[1, -2, 0.5]")), Eigen::Vector3f(1, -2, 0.5f));
    const Eigen::Vector3f withNan = bv::jsonToVector3f(parse(R"([1, "nan", 2])"));
    EXPECT_TRUE(std::isnan(withNan.y()));
    EXPECT_EQ(bv::vector3fToJson(Eigen::Vector3f(1, -2, 0.5f)).dump(), "[1, -2, 0.5]");

    // Covers too few and too many elements as well as values that are no array; "abc" has length
    // three but is still refused.
    for (const char* bad : {"[]", "[1, 2]", "[1, 2, 3, 4]", "3", "null", "{\"x\": 1}", "\"abc\""}) {
        const std::string message = messageOf([&] { bv::jsonToVector3f(parse(bad), "gravity"); });
        // Searching backward from position 0 can match only at the start, so this compares the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(message.rfind("OptionInvalidValueException: The value for option key `gravity' "
                                "is invalid (expected an array of 3 numbers",
                                0),
                  0u)
            << bad << ": " << message;
    }
}

TEST(JsonReaderTest, PoseFormRoundTrips)
{
    // Angles in degrees about x, y and z (R = Rz·Ry·Rx), then the translation.
    const double forms[][6] = {
        {0, 0, 0, 1, 2, 3},
        {0, 0, 90, 0, 0, 0},
        {10, -20, 30, -0.5, 0.25, 4},
        {-170, 60, 179, 100, -200, 0.001},
    };
    for (const auto& form : forms) {
        Json::array numbers;
        for (double number : form)
            numbers.push_back(Json(number));
        const Pose3f pose = bv::jsonToPose(Json(numbers), "pose");
        const Json back = bv::poseToJson(pose);
        ASSERT_EQ(back.arrayItems().size(), 6u);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(back[i].numberValue(), form[i], 1e-3) << i << " of " << back.dump();
    }

    // A quarter turn about z takes the x axis onto the y axis; the translation is kept.
    const Pose3f quarter = bv::jsonToPose(parse("[0, 0, 90, 1, 2, 3]"));
    // The first column of r is the image of the x axis, here (0, 1, 0). With the angle's sign
    // reversed, r(1, 0) and r(0, 1) would swap signs.
    EXPECT_NEAR(quarter.r(0, 0), 0.0f, 1e-6f);
    EXPECT_NEAR(quarter.r(1, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(quarter.r(0, 1), -1.0f, 1e-6f);
    // The translation sits in m behind the nine rotation entries, at indices 9 to 11.
    EXPECT_EQ(quarter.m[9], 1.0f);
    EXPECT_EQ(quarter.m[11], 3.0f);

    // An unset pose writes "NAN" and reads back unset.
    const Json unset = bv::poseToJson(Pose3f());
    EXPECT_EQ(unset.dump(), R"(["NAN", "NAN", "NAN", "NAN", "NAN", "NAN"])");
    EXPECT_TRUE(bv::jsonToPose(unset).hasNaN());

    for (const char* bad : {"[0, 0, 0, 1, 2]", "[0, 0, 0, 1, 2, 3, 4]", "[]", "null", "7"}) {
        const std::string message = messageOf([&] { bv::jsonToPose(parse(bad), "extrinsics"); });
        EXPECT_EQ(message.rfind("OptionInvalidValueException: The value for option key "
                                "`extrinsics' is invalid (expected an array of 6 numbers",
                      0),
            0u)
            << bad << ": " << message;
    }
}

class JsonFileTest : public ::testing::Test
{
protected:
    std::string write(const std::string& name, const std::string& content)
    {
        // The stream is a temporary that closes at the end of its statement, so the content is on
        // disk before the path is returned. Writing the same name again replaces the earlier
        // content.
        const std::string path = m_home.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    ScratchHome m_home;
};

TEST_F(JsonFileTest, ReadsLenientFilesAndReportsFailures)
{
    std::string error;
    // The default mode accepts a trailing comma and a comment. Success leaves the error text
    // empty.
    const Json value = bv::readJsonFile(write("ok.json", "{\"a\": [1, 2,], // note\n}"), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(value.dump(), R"({"a": [1, 2]})");

    EXPECT_TRUE(bv::readJsonFile(m_home.path() + "/missing.json", error).isNull());
    EXPECT_EQ(error, "Could not open file");
    // A folder is reported like a missing file, not as a parse error.
    EXPECT_TRUE(bv::readJsonFile(m_home.path(), error).isNull());
    EXPECT_EQ(error, "Could not open file");

    // A file that opens but does not parse also gives null, so the error text is what tells the
    // two failures apart.
    EXPECT_TRUE(bv::readJsonFile(write("bad.json", "{\"a\": [1, 2"), error).isNull());
    EXPECT_NE(error, "");
    EXPECT_NE(error, "Could not open file");

    EXPECT_TRUE(bv::readJsonFile(write("strict.json", "[1,]"), error, Json::ParseMode::Strict)
                    .isNull());
    EXPECT_NE(error, "");
}

TEST_F(JsonFileTest, NumberKeyedFilesNeedIncreasingNumericKeys)
{
    struct Case
    {
        const char* content;
        bool result;
        std::vector<double> keys;
    };
    // An empty file is a success without entries, while an empty object is a failure. Keys are
    // compared as numbers: "1" and "1.0" are equal and so not increasing, and "08" is 8. On such a
    // failure the entries before the offending key stay in the list, as in {10} for 10 followed by
    // 9.
    const Case cases[] = {
        {R"({"0.5": "a", "1": "b", "2": "c"})", true, {0.5, 1, 2}},
        {"", true, {}},
        {"{}", false, {}},
        {"[1, 2]", false, {}},
        {"null", false, {}},
        {"{\"1\": 1,", false, {}},
        {R"({"1": 1, "1.0": 2})", false, {1}},
        {R"({"10": 1, "9": 2})", false, {10}},
        {R"({"08": 1, "10": 2})", true, {8, 10}},
    };
    for (const Case& c : cases) {
        // The list starts with a stale entry, so a call that did not clear it first would show up
        // as an extra key 99.
        std::vector<std::pair<Json, double>> list = {{Json(1), 99.0}};
        EXPECT_EQ(bv::readNumberKeyedJsonFile(write("keyed.json", c.content), list), c.result)
            << c.content;
        std::vector<double> keys;
        for (const auto& [value, key] : list)
            keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << c.content;
    }

    std::vector<std::pair<Json, double>> list;
    // A missing file is no failure either; it reads as an empty list.
    EXPECT_TRUE(bv::readNumberKeyedJsonFile(m_home.path() + "/missing.json", list));
    EXPECT_TRUE(list.empty());

    // Keys that are not usable numbers throw, unlike keys in the wrong order, which only return
    // false. The whole key has to be numeric, so "2x" is refused, while 1e999 and nan do read as
    // numbers but are out of range.
    const std::pair<const char*, const char*> badKeys[] = {
        {R"({"abc": 1})", "OptionInvalidValueException: The value for option key `abc' is invalid "
                          "(the key is not a number)"},
        {R"({"1": 1, "2x": 2})", "OptionInvalidValueException: The value for option key `2x' is "
                                 "invalid (the key is not a number)"},
        {R"({"": 1})", "OptionInvalidValueException: The value for option key `' is invalid (the "
                       "key is not a number)"},
        {R"({"1e999": 1})", "OptionInvalidValueException: The value for option key `1e999' is "
                            "invalid (the key is out of range)"},
        {R"({"nan": 1})", "OptionInvalidValueException: The value for option key `nan' is invalid "
                          "(the key is out of range)"},
    };
    for (const auto& [content, message] : badKeys) {
        const char* const text = content; // a lambda cannot capture a structured binding in C++17
        EXPECT_EQ(messageOf([&] {
                      std::vector<std::pair<Json, double>> pairs;
                      bv::readNumberKeyedJsonFile(write("keyed.json", text), pairs);
                  }),
                  message);
    }
}

} // namespace
