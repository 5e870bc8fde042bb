// The dynamic options of a running engine, as one table of changes, on a small core stand-in
// whose rebuild builds the tracking back end's documents the way the core does.

#include "xr/engine/DynamicOptions.h"
#include "xr/engine/EngineDefaultOptions.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kvjson::Json;

std::string k(int text) { return bv::textTableEntry(text); }

// What the core keeps: its set-up, whether it has a tracker, and the back end it last built.
struct CoreStandIn {
    PE::PontraEngineSetup setup;
    bool hasTracker = false;
    std::vector<Json> forwarded;
    std::vector<bool> forwardedLocked;
    int rebuilds = 0;
    Json backEnd;

    PE::DynamicOptions options{PE::DynamicOptions::Callbacks{
        [this](const Json& value, bool lockCore) {
            if (!hasTracker)
                return false;
            forwarded.push_back(value);
            forwardedLocked.push_back(lockCore);
            return true;
        },
        [this] {
            ++rebuilds;
            options.applyTo(setup);
            Json engine;
            PE::makeTrackingBackEndDefaults(setup, setup.engineOptions, engine, backEnd);
            backEnd = PE::layerBackEndOptions(backEnd, setup.extraOptions, options.backEndOverlay());
        }}};
};

Json object(std::initializer_list<std::pair<const std::string, Json>> members) { return Json(Json::object(members)); }

TEST(DynamicOptions, ChangeTable)
{
    struct Case {
        const char* name;
        Json change;
        bool hasTracker;
        bool result;
        int rebuilds;
        Json overlay;
        int forwarded;
    };
    const Json empty = Json(Json::object{});
    const Case cases[] = {
        {"empty object", empty, false, true, 0, Json(), 0},
        {"number", Json(3), false, true, 0, Json(), 0},
        {"array", Json(Json::array{Json(1)}), false, true, 0, Json(), 0},
        {"overlay and unknown key", object({{k(1464), empty}, {"unknown", Json(1)}}), false, false, 1, empty, 0},
        {"empty engine change", object({{k(1558), empty}}), false, true, 1, Json(), 0},
        {"tracker option without tracker", object({{k(1465), Json(2)}}), false, false, 0, Json(), 0},
        {"tracker option with tracker", object({{k(1465), Json(2)}}), true, true, 0, Json(), 1},
        {"null overlay", object({{k(1464), Json()}}), false, true, 1, Json(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreStandIn core;
        core.hasTracker = c.hasTracker;
        EXPECT_EQ(core.options.apply(c.change, true), c.result);
        EXPECT_EQ(core.rebuilds, c.rebuilds);
        EXPECT_EQ(core.options.backEndOverlay(), c.overlay);
        EXPECT_EQ(int(core.forwarded.size()), c.forwarded);
        EXPECT_FALSE(core.options.sparseVariantFlag().has_value());
        EXPECT_FALSE(core.options.takePendingRebuild());
    }
}

TEST(DynamicOptions, VariantFlagRebuildsStereoModeNine)
{
    CoreStandIn core;
    core.setup.backendKind = 9;
    core.setup.flags8[1] = true; // text 805 set in the set-up
    EXPECT_TRUE(core.options.apply(object({{k(1558), object({{k(1559), Json(true)}})}}), true));
    ASSERT_EQ(core.rebuilds, 1);
    EXPECT_TRUE(core.setup.flag12);
    const Json& tracker = core.backEnd[k(670)];
    EXPECT_EQ(tracker[k(716)].stringValue(), k(1557));
    EXPECT_FALSE(tracker[k(522)][k(805)].boolValue());

    // An empty change keeps the flag; a non-boolean reads as false.
    EXPECT_TRUE(core.options.apply(object({{k(1558), Json(Json::object{})}}), true));
    EXPECT_TRUE(core.setup.flag12);
    EXPECT_TRUE(core.options.apply(object({{k(1558), object({{k(1559), Json(1)}})}}), true));
    EXPECT_EQ(core.rebuilds, 3);
    EXPECT_FALSE(core.setup.flag12);
    EXPECT_EQ(core.backEnd[k(670)][k(716)].stringValue(), k(655));
}

TEST(DynamicOptions, OverlayReplacesAndLaysOverTheOverrideOptions)
{
    CoreStandIn core;
    core.setup.backendKind = 4;
    core.setup.extraOptions = object({{k(501), Json(false)}, {k(365), Json(true)}});
    EXPECT_TRUE(core.options.apply(object({{k(1464), object({{k(501), Json(true)}, {"a", Json(1)}})}}), true));
    EXPECT_TRUE(core.backEnd[k(501)].boolValue());
    EXPECT_TRUE(core.backEnd[k(365)].boolValue());
    EXPECT_EQ(core.backEnd["a"].intValue(), 1);
    // A second overlay replaces the first instead of merging with it.
    EXPECT_TRUE(core.options.apply(object({{k(1464), object({{"b", Json(2)}})}}), true));
    EXPECT_FALSE(core.backEnd.hasMember("a"));
    EXPECT_FALSE(core.backEnd[k(501)].boolValue());
}

TEST(DynamicOptions, UnsupportedEngineKeyThrowsAfterEarlierKeys)
{
    CoreStandIn core;
    const Json change = object({{k(1464), object({{"x", Json(1)}})}, {k(1558), object({{"x", Json(1)}})}});
    // The overlay's key sorts before the engine options' key, so it is visited first.
    ASSERT_LT(k(1464), k(1558));
    try {
        core.options.apply(change, true);
        FAIL() << "no exception";
    } catch (const bv::exception& e) {
        EXPECT_STREQ(e.what(), "OptionNotRecognizedException: Option key `x' is not supported");
    }
    EXPECT_EQ(core.options.backEndOverlay(), object({{"x", Json(1)}}));
    EXPECT_EQ(core.rebuilds, 0);
    EXPECT_FALSE(core.options.takePendingRebuild());
}

// A rebuild the new options make fail (the back end's set-up refuses them) throws, and the
// options go back to those the back end in use was built with, so that the next rebuild does not
// meet the refused ones again.
TEST(DynamicOptions, ARefusedRebuildPutsTheOptionsBack)
{
    int rebuilds = 0;
    bool refuse = false;
    PE::DynamicOptions options{PE::DynamicOptions::Callbacks{[](const Json&, bool) { return false; },
                                                             [&] {
                                                                 ++rebuilds;
                                                                 if (refuse)
                                                                     throw std::runtime_error("refused");
                                                             }}};
    const Json first = object({{"a", Json(1)}});
    ASSERT_TRUE(options.apply(object({{k(1464), first}, {k(1558), object({{k(1559), Json(true)}})}}), true));
    ASSERT_EQ(options.backEndOverlay(), first);
    ASSERT_EQ(options.sparseVariantFlag(), std::optional<bool>(true));
    refuse = true;
    EXPECT_THROW(options.apply(object({{k(1464), object({{"b", Json(2)}})},
                                       {k(1558), object({{k(1559), Json(false)}})}}),
                               true),
                 std::runtime_error);
    EXPECT_EQ(rebuilds, 2);
    EXPECT_EQ(options.backEndOverlay(), first) << "the overlay of the back end in use";
    EXPECT_EQ(options.sparseVariantFlag(), std::optional<bool>(true));
    EXPECT_FALSE(options.takePendingRebuild());
}

// A scheduled change is laid over the options when its frame comes and built only after the
// frame; a rebuild that refuses it puts the options of the back end in use back, also when a
// change from the caller was built in between.
TEST(DynamicOptions, ARefusedScheduledRebuildPutsTheOptionsOfTheBackEndInUseBack)
{
    std::vector<Json> built;
    bool refuse = false;
    PE::DynamicOptions options{PE::DynamicOptions::Callbacks{[](const Json&, bool) { return false; },
                                                             [&] {
                                                                 if (refuse)
                                                                     throw std::runtime_error("refused");
                                                                 built.push_back(options.backEndOverlay());
                                                             }}};
    EXPECT_FALSE(options.runPendingRebuild()) << "nothing asked for";

    // Refused before any rebuild: back to no overlay and no flag.
    const Json second = object({{"b", Json(2)}});
    ASSERT_TRUE(options.apply(object({{k(1464), second}, {k(1558), object({{k(1559), Json(true)}})}}), false));
    EXPECT_EQ(options.backEndOverlay(), second) << "laid over until its rebuild";
    refuse = true;
    EXPECT_THROW(options.runPendingRebuild(), std::runtime_error);
    EXPECT_EQ(options.backEndOverlay(), Json());
    EXPECT_FALSE(options.sparseVariantFlag().has_value());
    EXPECT_FALSE(options.runPendingRebuild()) << "refused once, not again";

    // A scheduled change that builds, then a caller's change, then a refused scheduled one.
    refuse = false;
    const Json first = object({{"a", Json(1)}});
    ASSERT_TRUE(options.apply(object({{k(1464), first}}), false));
    EXPECT_TRUE(options.runPendingRebuild());
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built.back(), first);
    const Json third = object({{"c", Json(3)}});
    ASSERT_TRUE(options.apply(object({{k(1464), third}, {k(1558), object({{k(1559), Json(false)}})}}), true));
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built.back(), third);
    ASSERT_TRUE(options.apply(object({{k(1464), second}, {k(1558), object({{k(1559), Json(true)}})}}), false));
    refuse = true;
    EXPECT_THROW(options.runPendingRebuild(), std::runtime_error);
    EXPECT_EQ(options.backEndOverlay(), third) << "the overlay of the back end in use";
    EXPECT_EQ(options.sparseVariantFlag(), std::optional<bool>(false));
    EXPECT_EQ(built.size(), 2u);
}

TEST(DynamicOptions, ScheduledChangeDefersTheRebuild)
{
    CoreStandIn core;
    core.hasTracker = true;
    EXPECT_TRUE(core.options.apply(object({{k(1464), Json(Json::object{})}, {k(1465), Json(1)}}), false));
    EXPECT_EQ(core.rebuilds, 0);
    ASSERT_EQ(core.forwardedLocked.size(), 1u);
    EXPECT_FALSE(core.forwardedLocked[0]);
    EXPECT_TRUE(core.options.takePendingRebuild());
    EXPECT_FALSE(core.options.takePendingRebuild());
}

} // namespace
