/*
 * Checks parsing, conversion and writing of JSON values through the public interface, mostly with
 * tables of cases walked by a loop. The cases share no state beyond the helper that parses a text
 * expected to be good, so the tests run in any order. Parsing and writing are also checked against
 * each other: a value is written out, read back in strict mode and compared. The last tests press
 * on the limits, namely nesting depth, the memory budget and malformed input generated from a
 * fixed random seed.
 */
#include <json/Json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using kvjson::Json;
using Mode = Json::ParseMode;

namespace {

// A failed parse is recorded but does not stop the test: the caller then gets a null value and
// goes on with it. The default mode is the most lenient one, so tests about strict text must pass
// their mode.
Json parseOk(const std::string& text, Mode mode = Mode::CommentsAndTrailingCommas)
{
    std::string error;
    Json value = Json::parse(text, error, mode);
    EXPECT_EQ(error, "") << text;
    return value;
}

TEST(JsonParseTest, ModesAcceptCommentsAndTrailingCommasAsAsked)
{
    struct Case
    {
        const char* text;
        // Each mode accepts what the one before it does, so in a row a true is never followed by a
        // false.
        bool strict, comments, lenient; // accepted in mode 0, 1, 2
        // Null for texts that mode 2 refuses, so it may be read only when `lenient` is true.
        const char* dumped;             // text form when accepted in mode 2
    };
    // A trailing comma is blanked only when a value stands before it. In "[1,,]" the character
    // before the last comma is another comma, so both stay and the parser refuses the text; "[,]",
    // "{,}" and "{\"a\":,}" fail in the same way on "[", "{" and ":". Comments do not count as
    // characters here, so the comma in "2, // c\n]" is still found. Inside strings just the quotes
    // count, which keeps "a,]" and "//" untouched.
    const Case cases[] = {
        {R"({"a": 1, "b": [true, null, "x"]})", true, true, true,
         R"({"a": 1, "b": [true, null, "x"]})"},
        {"// leading\n{\"a\": /* inline */ 1} // trailing", false, true, true, R"({"a": 1})"},
        {"[1, 2,]", false, false, true, "[1, 2]"},
        {"{\"a\": [1,], \"b\": {\"c\": 2, },}", false, false, true, R"({"a": [1], "b": {"c": 2}})"},
        {"[1, /* c */ 2, // c\n]", false, false, true, "[1, 2]"},
        {R"(["// not a comment", "a,]"])", true, true, true, R"(["// not a comment", "a,]"])"},
        {R"({"q\"uote": "x"})", true, true, true, R"({"q\"uote": "x"})"},
        {"[,]", false, false, false, nullptr},
        {"[1,,]", false, false, false, nullptr},
        {"{\"a\":,}", false, false, false, nullptr},
        {"{,}", false, false, false, nullptr},
        {"[1] /* open", false, false, false, nullptr},
        {"{} x", false, false, false, nullptr},
        {"", false, false, false, nullptr},
        {"/", false, false, false, nullptr},
        {"[1 2]", false, false, false, nullptr},
        {"{'a': 1}", false, false, false, nullptr},
        {"[NaN]", false, false, false, nullptr},
        {"[1e999]", false, false, false, nullptr},
    };
    // The order must match the flags gathered in `accepted`, since one index serves both.
    const Mode modes[] = {Mode::Strict, Mode::Comments, Mode::CommentsAndTrailingCommas};
    for (const Case& c : cases) {
        const bool accepted[] = {c.strict, c.comments, c.lenient};
        for (int m = 0; m < 3; ++m) {
            // Starts non-empty to prove that a successful parse clears the caller's error.
            std::string error = "stale";
            const Json value = Json::parse(c.text, error, modes[m]);
            if (accepted[m]) {
                EXPECT_EQ(error, "") << c.text << " mode " << m;
            } else {
                EXPECT_NE(error, "") << c.text << " mode " << m;
                EXPECT_TRUE(value.isNull()) << c.text << " mode " << m;
            }
        }
        if (c.lenient) {
            EXPECT_EQ(parseOk(c.text).dump(), c.dumped) << c.text;
        }
    }
}

TEST(JsonParseTest, ErrorsPointIntoTheText)
{
    std::string error;
    // The stray "]" is on the third line. This mode runs the pass that blanks comments, which
    // keeps line breaks and length, so the parser's line numbers hold for the caller's text.
    Json::parse("{\n  \"a\": 1,\n  \"b\": ]\n}", error, Mode::Comments);
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    // The builder cuts the library's bracketed prefix off the message.
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
}

TEST(JsonParseTest, ShortPlainNumbersAreIntegers)
{
    struct Case
    {
        const char* text;
        bool integer;
        double value;
    };
    // The limit is nine characters with the sign: "-12345678" has nine and is an integer,
    // "-123456789" has ten and becomes a double. "-0" is held as integer 0, losing its sign. A
    // fraction or exponent makes a double even when the value is whole, as in "1.0". Twenty nines
    // do not fit 64 bits, so the parser reports them as floating point.
    const Case cases[] = {
        {"123456789", true, 123456789},     {"1234567890", false, 1234567890},
        {"-12345678", true, -12345678},     {"-123456789", false, -123456789},
        {"0", true, 0},                     {"-0", true, 0},
        {"1.0", false, 1.0},                {"1e2", false, 100},
        {"-2.5E-1", false, -0.25},          {"99999999999999999999", false, 1e20},
    };
    for (const Case& c : cases) {
        const Json value = parseOk(c.text);
        EXPECT_TRUE(value.isNumber()) << c.text;
        EXPECT_EQ(value.isInteger(), c.integer) << c.text;
        EXPECT_DOUBLE_EQ(value.numberValue(), c.value) << c.text;
    }
}

TEST(JsonValueTest, ConversionsBetweenKinds)
{
    const double nan = std::nan("");
    struct Case
    {
        Json value;
        bool asBool;
        int asInt;
        double asNumber;
        const char* asString;
    };
    // Booleans come from integers but not from doubles, hence 1 is true and 1.0 false. Doubles
    // beyond the int range stop at its limits; the lower one is written as a subtraction because
    // 2147483648 is not an int literal. Strings are not read as numbers, so "12" gives 0, and the
    // three NaN spellings are matched exactly, so "Nan" gives 0 as well.
    const Case cases[] = {
        {Json(true), true, 1, 1.0, ""},
        {Json(false), false, 0, 0.0, ""},
        {Json(1), true, 1, 1.0, ""},
        {Json(0), false, 0, 0.0, ""},
        {Json(1.0), false, 1, 1.0, ""},
        {Json(-2.75), false, -2, -2.75, ""},
        {Json(1e12), false, 2147483647, 1e12, ""},
        {Json(-1e12), false, -2147483647 - 1, -1e12, ""},
        {Json(nan), false, 0, nan, ""},
        {Json("NAN"), false, 0, nan, "NAN"},
        {Json("NaN"), false, 0, nan, "NaN"},
        {Json("nan"), false, 0, nan, "nan"},
        {Json("Nan"), false, 0, 0.0, "Nan"},
        {Json("12"), false, 0, 0.0, "12"},
        {Json(), false, 0, 0.0, ""},
        {Json(Json::array{Json(1)}), false, 0, 0.0, ""},
        {Json(Json::object{{"a", Json(1)}}), false, 0, 0.0, ""},
    };
    for (const Case& c : cases) {
        const std::string text = c.value.dump();
        EXPECT_EQ(c.value.boolValue(), c.asBool) << text;
        EXPECT_EQ(c.value.intValue(), c.asInt) << text;
        // NaN is unequal to itself, so an equality check could not pass.
        if (std::isnan(c.asNumber)) {
            EXPECT_TRUE(std::isnan(c.value.numberValue())) << text;
        } else {
            EXPECT_EQ(c.value.numberValue(), c.asNumber) << text;
        }
        EXPECT_EQ(c.value.stringValue(), c.asString) << text;
    }
}

TEST(JsonValueTest, MembersAndElementsOfOtherKindsAreNull)
{
    const Json doc = parseOk(R"({"a": [10, 20], "b": null})");
    EXPECT_TRUE(doc.hasMember("a"));
    // "b" holds null, which indexing cannot tell from an absent member; `hasMember` can.
    EXPECT_TRUE(doc.hasMember("b"));
    EXPECT_FALSE(doc.hasMember("c"));
    EXPECT_EQ(doc["a"][1].intValue(), 20);
    EXPECT_TRUE(doc["a"][2].isNull());
    // Looking into a null value gives null again, so a chain of lookups needs no checks between
    // its steps.
    EXPECT_TRUE(doc["c"]["d"][0].isNull());
    EXPECT_FALSE(doc["a"].hasMember("0"));
    EXPECT_TRUE(doc["a"].objectItems().empty());
    EXPECT_TRUE(doc.arrayItems().empty());
}

TEST(JsonDumpTest, WritesNumbersAndStringsInTheLibraryForm)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        Json value;
        const char* text;
    };
    const Case cases[] = {
        {Json(42), "42"},
        {Json(-7), "-7"},
        {Json(0.1), "0.1000000000000000055511151"},
        {Json(2.0), "2"},
        {Json(1e300), "1.00000000000000005250476e+300"},
        {Json(std::nan("")), "\"NAN\""},
        {Json(inf), "\"NAN\""},
        {Json(-inf), "\"NAN\""},
        {Json("tab\there \"q\" back\\slash\n\x01"), R"("tab\there \"q\" back\\slash\n\u0001")"},
        {Json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
        {Json(Json::array{}), "[]"},
        {Json(Json::object{}), "{}"},
        {Json(Json::object{{"b", Json(true)}, {"a", Json()}}), R"({"a": null, "b": true})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.dump(), c.text);
}

TEST(JsonDumpTest, StandardFormWritesSeventeenDigitsAndNullForNonFinite)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        Json value;
        const char* text;
    };
    // Seventeen significant digits are enough to restore any double exactly. The 0.2f case shows
    // the float's own error after widening. The last case checks that the chosen form also reaches
    // values nested in objects and arrays.
    const Case cases[] = {
        {Json(double(0.2f)), "0.20000000298023224"},
        {Json(0.1), "0.10000000000000001"},
        {Json(2.0), "2"},
        {Json(42), "42"},
        {Json(std::nan("")), "null"},
        {Json(-inf), "null"},
        {Json(Json::object{{"b", Json(Json::array{Json(inf), Json(0.5)})}, {"a", Json("x")}}),
         R"({"a": "x", "b": [null, 0.5]})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.dump(Json::NumberForm::Standard), c.text);
}

TEST(JsonDumpTest, TextFormReadsBackToTheSameValue)
{
    const Json original(Json::object{
        {"pose", Json(Json::array{Json(0.5), Json(-90), Json(1e-7), Json(123456.789)})},
        {"name", Json("scan \"one\"\n")},
        {"nested", Json(Json::object{{"flag", Json(false)}, {"none", Json()}})},
        {"unset", Json(std::nan(""))},
    });
    const Json back = parseOk(original.dump(), Mode::Strict);
    EXPECT_EQ(back["pose"], original["pose"]);
    EXPECT_EQ(back["name"], original["name"]);
    EXPECT_EQ(back["nested"], original["nested"]);
    // NaN is written as the string "NAN" and comes back as a string, so this member is compared by
    // its number and not with ==.
    EXPECT_TRUE(std::isnan(back["unset"].numberValue()));
    EXPECT_EQ(back.dump(), original.dump());
}

TEST(JsonDumpTest, IndentedFormSpreadsObjectsOverLines)
{
    // One array without an object and one with: the first stays on a single line, the second
    // spreads even its plain element 2.
    const Json value(Json::object{
        {"b", Json(Json::array{Json(1), Json(std::nan(""))})},
        {"a", Json(Json::object{{"y", Json(0.5)}, {"x", Json(Json::object{})}})},
        {"list", Json(Json::array{Json(Json::object{{"k", Json("v")}}), Json(2)})},
    });
    EXPECT_EQ(value.dumpIndented(), "{\n"
                                    "    \"a\": {\n"
                                    "        \"x\": {},\n"
                                    "        \"y\": 0.5\n"
                                    "    },\n"
                                    "    \"b\": [1, \"NAN\"],\n"
                                    "    \"list\": [\n"
                                    "        {\n"
                                    "            \"k\": \"v\"\n"
                                    "        },\n"
                                    "        2\n"
                                    "    ]\n"
                                    "}");
    EXPECT_EQ(parseOk(value.dumpIndented(), Mode::Strict).dump(), value.dump());
    EXPECT_EQ(Json(3).dumpIndented(), "3");
}

TEST(JsonParseTest, DeepNestingIsRefusedNotOverflowed)
{
    const int ok = Json::kMaxParseDepth;
    const Json deep = parseOk(std::string(ok, '[') + std::string(ok, ']'));
    EXPECT_TRUE(deep.isArray());

    // The bracket that would open level 513 is refused at once, so 200000 levels cost no more
    // depth than 513.
    for (const int depth : {ok + 1, 200000}) {
        std::string error;
        const Json value = Json::parse(std::string(depth, '[') + std::string(depth, ']'), error);
        EXPECT_NE(error.find("nesting"), std::string::npos) << error;
        EXPECT_TRUE(value.isNull());
    }
}

// The parsed values of a text take at most a bounded multiple of its size: a text made of little
// but nested brackets (about a hundred bytes of values for every two of text) is refused once it
// passes the floor, while a list as long, of three bytes per value, is read.
TEST(JsonParseTest, TextsOfMillionsOfTinyValuesAreRefusedBeyondTheMemoryBound)
{
    // The nested text has 804001 bytes, which at 48 bytes each allows about 38.6 million. Its
    // 400001 arrays are charged 96 bytes plus a slot, 112 with a 16-byte `Json`, together 44.8
    // million, so it is refused. The flat text holds as many arrays in 1200001 bytes, is allowed
    // 57.6 million and passes.
    const int values = 400000;
    std::string nested = "[";
    // Groups of 100 levels inside the outer array stay well below the depth limit, so the memory
    // bound is what refuses the text.
    for (int group = 0; group < values / 100; ++group)
        nested += (group ? "," : "") + std::string(100, '[') + std::string(100, ']');
    nested += "]";
    std::string error;
    EXPECT_TRUE(Json::parse(nested, error).isNull());
    EXPECT_NE(error.find("MiB of memory"), std::string::npos) << error;

    std::string flat = "[";
    for (int i = 0; i < values; ++i)
        flat += i ? ",[]" : "[]";
    flat += "]";
    const Json list = Json::parse(flat, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(list.arrayItems().size(), std::size_t(values));
}

// Random, truncated and mutated texts never crash the parser; whatever it accepts writes out to a
// text that reads back the same.
TEST(JsonParseTest, SurvivesRandomTruncatedAndMutatedInput)
{
    // Holds comments, trailing commas, an escape and every kind of value, so that cuts and edits
    // land in many parser states.
    const std::string seed =
        "// settings\n{\"tracker\": {\"iterations\": [10, 5, 3,], \"scale\": 0.25,\n"
        "  /* unit */ \"name\": \"d\\u00e9pth\\n\", \"on\": true, \"off\": null},\n"
        "  \"pose\": [0, 90.5, -1e-3, 1, 2, \"NAN\"], \"empty\": {}, \"list\": [],}\n";
    // Besides JSON's own characters it has a raw control character and 0xff, a byte that never
    // occurs in valid UTF-8.
    const std::string alphabet = "{}[],:\"\\/*0123456789.eE+-truefalsnNA \n\t\x01\xff";
    // The fixed seed makes a failure repeatable. An added or removed draw changes the inputs after
    // it.
    std::mt19937 random(1234);
    std::vector<std::string> inputs;
    for (std::size_t length = 0; length <= seed.size(); ++length)
        inputs.push_back(seed.substr(0, length));
    for (int i = 0; i < 3000; ++i) {
        std::string mutated = seed;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % mutated.size();
            switch (random() % 3) {
            case 0:
                mutated[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                mutated.erase(at, 1 + random() % 8);
                break;
            default:
                mutated.insert(at, 1, alphabet[random() % alphabet.size()]);
            }
            // The next edit takes a position modulo the size, which must not be zero.
            if (mutated.empty())
                mutated = "{";
        }
        inputs.push_back(mutated);
    }
    for (int i = 0; i < 3000; ++i) {
        std::string noise(random() % 64, ' ');
        for (char& c : noise)
            c = alphabet[random() % alphabet.size()];
        inputs.push_back(noise);
    }

    int accepted = 0;
    for (const std::string& input : inputs) {
        for (const Mode mode : {Mode::Strict, Mode::CommentsAndTrailingCommas}) {
            std::string error;
            const Json value = Json::parse(input, error, mode);
            if (!error.empty()) {
                ASSERT_TRUE(value.isNull()) << input;
                continue;
            }
            ++accepted;
            std::string again;
            // Strict mode, because written text must need no leniency even when the input did.
            // Texts are compared since a number may change its held form: 2.0 is written "2" and
            // returns as an integer.
            const Json back = Json::parse(value.dump(), again, Mode::Strict);
            ASSERT_EQ(again, "") << value.dump();
            ASSERT_EQ(back.dump(), value.dump()) << input;
        }
    }
    // Without an accepted input the read-back checks above would not have run at all.
    EXPECT_GT(accepted, 0);
    std::string error;
    EXPECT_TRUE(Json::parse(seed, error, Mode::CommentsAndTrailingCommas).isObject()) << error;
}

} // namespace
