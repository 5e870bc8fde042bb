/*
 * Builds OptionEntry and OptionEnumEntry objects and checks that the string moved in is emptied,
 * and that the factory tests true when a real function was given and false for nullptr or no
 * function.
 */
#include "tracking/options/OptionEntry.h"

#include <gtest/gtest.h>

// Stand-ins for the sparse SLAM's records, which live above this module.
namespace bv {
struct SparseConfig {
};
class SparseComponent
{
public:
    // A fresh component has id 0, so the 42 read back below can come only from makeComponent.
    int id = 0;
};
} // namespace bv

namespace {

std::shared_ptr<bv::SparseComponent> makeComponent(const bv::SparseConfig&, bv::World*)
{
    auto component = std::make_shared<bv::SparseComponent>();
    component->id = 42;
    return component;
}

int32_t answerThree(const bv::SparseConfig&, bv::World*) { return 3; }

TEST(OptionEntry, TakesOverTheNameAndKeepsOnlyRealFunctions)
{
    const bv::SparseConfig config;
    std::string name = "keyframe-selection";
    bv::OptionEntry empty(std::move(name), nullptr);
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(empty.name, "keyframe-selection");
    EXPECT_FALSE(static_cast<bool>(empty.factory));

    std::string other = "matcher";
    bv::OptionEntry nameOnly(std::move(other));
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(nameOnly.name, "matcher");
    EXPECT_FALSE(static_cast<bool>(nameOnly.factory));

    std::string third = "builder";
    bv::OptionEntry working(std::move(third), &makeComponent);
    // ASSERT stops here on an empty factory, because the next check calls it and dereferences the
    // result.
    ASSERT_TRUE(static_cast<bool>(working.factory));
    EXPECT_EQ(working.factory(config, nullptr)->id, 42);

    std::string fourth = "mode";
    bv::OptionEnumEntry value(std::move(fourth), &answerThree);
    ASSERT_TRUE(static_cast<bool>(value.factory));
    EXPECT_EQ(value.factory(config, nullptr), 3);
}

} // namespace
