#include "base/Exception.h"
#include "base/options/OptionSet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bv::Option;
using bv::OptionSet;
using bv::OptionValue;
using kvjson::Json;

OptionSet namedBase()
{
    OptionSet base("Group");
    base.setOption(Option("choice", "", OptionValue::selector("plain")));
    base.setOption(Option("speed", "", OptionValue(2)));
    base.setOption(Option("extras", "", OptionValue(Json(Json::object{{"a", Json(1)}}))));
    base.setVariant("fast", OptionSet(std::vector<Option>{Option("speed", "", OptionValue(9))}));
    return base;
}

TEST(OptionSetExtendedWith, CopiesTheBaseAndMergesTheExtraWithNewKeys)
{
    const OptionSet base = namedBase();
    const OptionSet extra(std::vector<Option>{
        Option("speed", "", OptionValue(5)),
        Option("extras", "", OptionValue(Json(Json::object{{"b", Json(2)}}))),
        Option("colour", "", OptionValue("red")),
    });
    const OptionSet extended = OptionSet::extendedWith(base, extra);

    EXPECT_EQ(extended.name(), "Group");
    EXPECT_EQ(extended.selectorKey(), "choice");
    EXPECT_EQ(extended.variants().size(), 2u);
    EXPECT_EQ(extended.at("speed").value.asInt(), 5);
    EXPECT_EQ(extended.at("extras").value.asJson(),
              Json(Json::object{{"a", Json(1)}, {"b", Json(2)}}));
    EXPECT_EQ(extended.at("colour").value.asString(), "red");
    // The base stays as it was.
    EXPECT_EQ(base.at("speed").value.asInt(), 2);
    EXPECT_FALSE(base.has("colour"));
    EXPECT_EQ(base.at("extras").value.asJson(), Json(Json::object{{"a", Json(1)}}));
}

TEST(OptionSetExtendedWith, KindMismatchStillFails)
{
    const OptionSet extra(std::vector<Option>{Option("speed", "", OptionValue("high"))});
    EXPECT_THROW(OptionSet::extendedWith(namedBase(), extra), bv::exception);
}

} // namespace
