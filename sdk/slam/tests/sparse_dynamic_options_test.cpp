// Run-time options of the sparse tracker: which switch each name sets, with which polarity, in
// which order, and the global bundle adjustment's request.

#include "json/Json.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseDynamicOptions.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sparse_dynamic_options_test {

using bv::DynamicOptionOutcome;
using kvjson::Json;

// Passes JSON objects of named run-time options through applySparseDynamicOptions and checks which
// configuration field or world switch each one changes. Applier supplies the two callbacks: one
// records the key and forwards it to applySparseDynamicOption, the other counts requests for the
// global adjustment. An option may write to the configuration, to the world's dynamic switches or
// to both. Changes add up over the calls made on one Applier, so the order of calls within a test
// matters.
std::string option(int text) { return bv::sparseDynamicOptionName(text); }

struct Applier {
    bv::SparseConfig config;
    // The world is built from config, so config has to be declared first: members are initialised
    // in declaration order.
    bv::slam::World world{config};
    std::vector<std::string> order;
    int globalRuns = 0;

    // Returns what was written to stderr during the call, so an empty string means that nothing
    // was logged. GoogleTest allows one stderr capture at a time, so calls must not be nested.
    std::string apply(const Json& options)
    {
        testing::internal::CaptureStderr();
        bv::applySparseDynamicOptions(
            options,
            [this](const std::string& key, const Json& value) {
                // The key is recorded before it is handled, so names that turn out to be unknown
                // appear in the order too.
                order.push_back(key);
                return bv::applySparseDynamicOption(key, value, config, world);
            },
            [this] { ++globalRuns; });
        return testing::internal::GetCapturedStderr();
    }
};

TEST(SparseDynamicOptions, SwitchesAndPolarities)
{
    Applier a;
    // This copy is the reference for a field that none of the options below may change.
    const bv::SparseConfig before = a.config;
    const std::string log = a.apply(Json(Json::object{
        {option(1047), Json(true)},   {option(1048), Json(true)}, {option(1699), Json(true)},
        {option(1050), Json(true)},   {option(1051), Json(false)}, {option(1052), Json(true)},
        {option(1053), Json(true)},   {option(1055), Json(false)}, {option(1191), Json(true)},
        {option(1061), Json(true)},   {option(822), Json(true)}}));
    EXPECT_TRUE(log.empty()) << log;
    const bv::slam::DynamicSwitches& s = a.world.dynamicSwitches;
    // Both polarities occur: 1047 given true stores 0, 1699 given true stores 1, and 1055 given
    // false stores 1.
    EXPECT_EQ(s.option1047.load(), 0);
    EXPECT_EQ(s.option1699.load(), 1);
    EXPECT_EQ(s.option1055.load(), 1);
    EXPECT_TRUE(a.config.option1046);
    EXPECT_FALSE(a.config.backEndValue2);
    EXPECT_TRUE(a.config.option976);
    EXPECT_FALSE(a.config.featuresValue30());
    EXPECT_FALSE(a.config.backEndValue17);
    EXPECT_EQ(a.config.photometricMode, 1);
    EXPECT_TRUE(a.config.option1061);
    EXPECT_TRUE(a.config.featuresValue13);
    EXPECT_EQ(a.config.frontEndValue6, before.frontEndValue6);
    EXPECT_EQ(a.globalRuns, 0);
}

TEST(SparseDynamicOptions, AlignmentErrorAndFrontEndModes)
{
    Applier a;
    a.apply(Json(Json::object{{option(939), Json(true)}}));
    // One boolean sets two fields: true gives 1 and 0.05, false gives 0 and 100.0.
    EXPECT_EQ(a.config.option937, 1);
    EXPECT_DOUBLE_EQ(a.config.option936, 0.05);
    a.apply(Json(Json::object{{option(939), Json(false)}}));
    EXPECT_EQ(a.config.option937, 0);
    EXPECT_DOUBLE_EQ(a.config.option936, 100.0);

    // False: the front end is switched off, the pipeline modes stay.
    a.config.frontEndValue6 = 2;
    // Both modes start at 2, a value that option 1049 does not write, so an unwanted change to 1
    // would show.
    a.world.dynamicSwitches.pipelineMode = 2;
    a.apply(Json(Json::object{{option(1049), Json(false)}}));
    EXPECT_EQ(a.world.dynamicSwitches.frontEndOff.load(), 1);
    EXPECT_EQ(a.config.frontEndValue6, 2);
    EXPECT_EQ(a.world.dynamicSwitches.pipelineMode.load(), 2);
    // True: on, and both modes change together.
    a.apply(Json(Json::object{{option(1049), Json(true)}}));
    // The switch is stored as "off", so true becomes 0. The mode is held twice, in the
    // configuration and in the world, and the two must agree.
    EXPECT_EQ(a.world.dynamicSwitches.frontEndOff.load(), 0);
    EXPECT_EQ(a.config.frontEndValue6, 1);
    EXPECT_EQ(a.world.dynamicSwitches.pipelineMode.load(), 1);
    a.apply(Json(Json::object{{option(1563), Json(true)}}));
    EXPECT_EQ(a.config.frontEndValue6, 3);
    EXPECT_EQ(a.world.dynamicSwitches.pipelineMode.load(), 3);
    // The switch alone, without a mode change.
    a.apply(Json(Json::object{{option(1054), Json(false)}}));
    EXPECT_EQ(a.world.dynamicSwitches.frontEndOff.load(), 1);
    EXPECT_EQ(a.config.frontEndValue6, 3);
}

TEST(SparseDynamicOptions, NonBooleanValuesReadAsFalse)
{
    Applier a;
    // Neither the number 1 nor the string "true" is converted. Sending them turns a directly
    // stored option off and a negated one on.
    a.apply(Json(Json::object{{option(1048), Json(1)}, {option(1050), Json("true")}}));
    EXPECT_FALSE(a.config.option1046);
    EXPECT_TRUE(a.config.backEndValue2); // stored negated: a non-boolean switches it on
}

// Option 1052 switches the output pose smoothing, stored negated.
TEST(SparseDynamicOptions, OutputSmoothingFollowsItsOption)
{
    Applier a;
    // Smoothing starts off, so the option has to be given as false to produce a visible change.
    EXPECT_FALSE(a.config.smoothOutputPose);
    a.apply(Json(Json::object{{option(1052), Json(false)}}));
    EXPECT_TRUE(a.config.smoothOutputPose);
    EXPECT_TRUE(a.config.featuresValue30());
    a.apply(Json(Json::object{{option(1052), Json(true)}}));
    EXPECT_FALSE(a.config.smoothOutputPose);
}

TEST(SparseDynamicOptions, OrderUnknownNamesAndOtherValues)
{
    Applier a;
    EXPECT_TRUE(a.apply(Json(Json::object{})).empty());
    // An array is not searched for options: the valid name inside it has no effect and never
    // reaches the callback.
    EXPECT_TRUE(a.apply(Json(Json::array{Json(Json::object{{option(822), Json(true)}})})).empty());
    EXPECT_TRUE(a.apply(Json(3)).empty());
    EXPECT_FALSE(a.config.featuresValue13);
    EXPECT_TRUE(a.order.empty());

    std::string upper = option(822);
    // Names are case-sensitive, so a capital first letter makes this one unknown. Capitals also
    // sort before small letters, which puts it first in the order below.
    upper[0] = 'S';
    const std::string log = a.apply(Json(Json::object{
        {option(1560), Json(false)}, {upper, Json(true)}, {option(822), Json(true)}}));
    EXPECT_NE(log.find("Unrecognized dynamic option: " + upper), std::string::npos) << log;
    // An unknown name is logged and skipped; option 822, which comes after it, is still applied.
    EXPECT_TRUE(a.config.featuresValue13);
    // The global adjustment runs once whatever its value; members go in ascending key order.
    EXPECT_EQ(a.globalRuns, 1);
    // The document lists 1560 first, but it is handled second. It passes through the per-option
    // callback as well as raising the run count.
    EXPECT_EQ(a.order, (std::vector<std::string>{upper, option(1560), option(822)}));
}

TEST(SparseDynamicOptions, GlobalAdjustmentLeavesTheConfigurationAlone)
{
    bv::SparseConfig config;
    // Both flags are switched off beforehand, so a run that left either of them on would be
    // noticed.
    config.backEndValue11 = false;
    config.finalPassOptimization = false;
    config.option909 = false; // the optimisation switch: the run itself does nothing
    bv::slam::World world(config);
    bv::runGlobalBundleAdjustment(config, world);
    EXPECT_FALSE(config.backEndValue11);
    EXPECT_FALSE(config.finalPassOptimization);
    EXPECT_EQ(world.map.frameCount(), 0u);
}

} // namespace sparse_dynamic_options_test
