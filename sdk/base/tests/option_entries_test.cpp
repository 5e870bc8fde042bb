#include "base/Exception.h"
#include "base/options/OptionEntries.h"
#include "base/options/OptionErrors.h"

#include "option_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using bv::EnumNameTable;
using bv::EnumValue;
using bv::Option;
using bv::OptionSet;
using bv::OptionValue;
using kvjson::Json;

namespace {

using optiontest::messageOf;

const EnumNameTable<int> kModes = {bv::nameCodePair("off", 0), bv::nameCodePair("low", 1),
                                   bv::nameCodePair("high", 2)};

using Decider = std::function<int(int)>;
int twice(int x) { return 2 * x; }
int negate(int x) { return -x; }
const EnumNameTable<Decider> kDeciders = {bv::namedFunction<Decider>("twice", twice),
                                          bv::namedFunction<Decider>("negate", negate),
                                          {"nothing", Decider()}};

// A record with one field of each kind the builders bind.
struct Record {
    bool flag = true;
    int count = 7;
    float ratio = 0.5f;
    double limit = 2.5;
    std::string name = "first";
    Json json;
    int mode = 2;
    Decider decider = twice;
};

OptionSet setOver(Record& r)
{
    const std::string d = bv::kUndocumentedOption;
    OptionSet set("Record");
    set.addOptions({bv::makeBoolOptionEntry("flag", &r.flag, d),
                    bv::makeIntOptionEntry("count", &r.count, d),
                    bv::makeFloatOptionEntry("ratio", &r.ratio, d),
                    bv::makeDoubleOptionEntry("limit", &r.limit, d),
                    bv::makeStringOptionEntry("name", &r.name, d),
                    bv::makeBoundJsonOptionEntry("json", &r.json, d),
                    bv::makeEnumOptionEntry("mode", r.mode, kModes, d),
                    bv::makeFunctionOptionEntry("decider", r.decider, kDeciders, d),
                    bv::makeJsonOptionEntry("raw", Json(), d)});
    return set;
}

TEST(OptionEntries, EmptyObjectLeavesEveryBoundFieldAndWritesEachKind)
{
    Record r;
    OptionSet set = setOver(r);
    set.assignFromJson(Json::object{});
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.count, 7);
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.decider(3), 6);
    EXPECT_EQ(set.at("flag").description, "String removed in Release");

    std::string error;
    set.assignFromJson(Json::parse(R"({"flag": false, "count": -3, "ratio": 0.25, "limit": 9,
        "name": "second", "json": {"a": 1}, "mode": "off", "decider": "negate",
        "raw": [1, 2]})", error));
    ASSERT_EQ(error, "");
    EXPECT_FALSE(r.flag);
    EXPECT_EQ(r.count, -3);
    EXPECT_EQ(r.ratio, 0.25f);
    EXPECT_EQ(r.limit, 9.0);
    EXPECT_EQ(r.name, "second");
    EXPECT_EQ(r.json["a"].intValue(), 1);
    // The name of code 0 writes 0 although the field's default is another code.
    EXPECT_EQ(r.mode, 0);
    EXPECT_EQ(r.decider(3), -3);
    // The unbound JSON option keeps what it captured.
    EXPECT_EQ(set.at("raw").value.asJson().arrayItems().size(), 2u);
    EXPECT_TRUE(set.at("mode").value.isBound());
}

TEST(OptionEntries, NamesOutsideTheTableAreRefusedAndTheFieldKept)
{
    const struct {
        const char* document;
        const char* message;
    } kCases[] = {
        {R"({"mode": "High"})",
         "OptionInvalidValueException: The value for option key `mode' is invalid (High)"},
        {R"({"mode": 2})", "OptionInvalidValueException: The value for option key `mode' is invalid (2)"},
        {R"({"decider": "triple"})",
         "OptionInvalidValueException: The value for option key `decider' is invalid (triple)"},
        {R"({"decider": null})",
         "OptionInvalidValueException: The value for option key `decider' is invalid (null)"},
    };
    for (const auto& c : kCases) {
        Record r;
        OptionSet set = setOver(r);
        std::string error;
        const Json document = Json::parse(c.document, error);
        EXPECT_EQ(messageOf([&] { set.assignFromJson(document); }), c.message) << c.document;
        EXPECT_EQ(r.mode, 2) << c.document;
        EXPECT_EQ(r.decider(3), 6) << c.document;
    }
}

TEST(OptionEntries, HoldersCloneByTheirBinding)
{
    int field = 1;
    EnumValue::Inner<int> bound(kModes, &field);
    std::unique_ptr<EnumValue::BaseHolder> boundClone = bound.clone();
    ASSERT_TRUE(boundClone->setFromString("high"));
    EXPECT_EQ(field, 2);
    EXPECT_EQ(bound.toString(), "high");

    EnumValue::Inner<int> own(kModes, nullptr, 1);
    std::unique_ptr<EnumValue::BaseHolder> ownClone = own.clone();
    ASSERT_TRUE(ownClone->setFromString("off"));
    EXPECT_EQ(own.value(), 1);
    EXPECT_EQ(ownClone->toString(), "off");

    EnumValue::Inner<int> unnamed(kModes, nullptr, 9);
    EXPECT_EQ(unnamed.toString(), "ERROR_Invalid__Enum_Value");

    Decider chosen;
    EnumValue::FunctionHolder<Decider> function(kDeciders, &chosen);
    std::unique_ptr<EnumValue::BaseHolder> functionClone = function.clone();
    ASSERT_TRUE(functionClone->setFromString("negate"));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen(4), -4);
    ASSERT_TRUE(functionClone->setFromString("nothing"));
    EXPECT_FALSE(chosen);
    EXPECT_FALSE(functionClone->setFromString("Negate"));
    for (const char* name : {"twice", "nothing"}) {
        function.setFromString(name);
        EXPECT_EQ(function.toString(), "ERROR: cannot convert functions back to strings.");
    }
}

TEST(OptionEntries, FunctionOptionsWriteTheFixedTextBackAndNestedSetsStayBound)
{
    Record r;
    OptionSet inner = setOver(r);
    OptionSet outer("Outer");
    outer.addOptions({bv::makeSubsetOptionEntry("inner", inner, bv::kUndocumentedOption)});
    std::string error;
    outer.assignFromJson(Json::parse(R"({"inner": {"count": 11, "mode": "low"}})", error));
    EXPECT_EQ(r.count, 11);
    EXPECT_EQ(r.mode, 1);
    const Json written = outer.toJson();
    EXPECT_EQ(written["inner"]["decider"].stringValue(),
              "ERROR: cannot convert functions back to strings.");
    EXPECT_EQ(written["inner"]["mode"].stringValue(), "low");
}

} // namespace
