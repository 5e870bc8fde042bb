// The private options read from the capture-session settings file, and the private-API helpers
// that need no engine core: HUD messages by level, device-type names and dynamic options.

#include "xr/engine/EngineHud.h"
#include "xr/engine/PrivateOptions.h"

#include "HudRecorder.h"

#include "base/Exception.h"

#include <kvtest/ScratchHome.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The six flags, all starting from a value of the test's choice.
struct Flags {
    // The index of a flag is its place in the targets: 0 is private_flag_1, 3 is setup_flag_7, 4
    // is private_flag_3 and 5 is setup_flag_12. Places 1 and 2 belong to private_flag_2 and
    // setup_flag_1.
    std::array<bool, 6> values;
    // The pointers lead into this object, so it has to stay alive and in place while they are
    // used.
    PE::PrivateOptionTargets targets()
    {
        return {&values[0], &values[1], &values[2], &values[3], &values[4], &values[5]};
    }
};

class PrivateOptionsFile : public testing::Test
{
protected:
    // Loads from a settings file holding `text` (none when null) into flags starting at `start`.
    bool load(const char* text, Flags& flags)
    {
        // Null writes nothing but also removes nothing: a file from an earlier call in the same
        // test would still be read.
        if (text)
            m_home.writeDocument("CaptureSessionSettings.json", text);
        return PE::loadPrivateOptionsFromJson(flags.targets());
    }

    // The fixture is built anew for each test, so settings do not carry over from one test to the
    // next.
    kvtest::ScratchHome m_home{"private_options_home"};
};

TEST_F(PrivateOptionsFile, ReadsTheSixMembersAsBooleans)
{
    using A = std::array<bool, 6>;
    struct Case {
        const char* text; // null: no file
        bool start;
        bool result;
        A expected;
    };
    // The row without a file has to stay first, since all rows share one scratch home. A result of
    // false means there was no "private" object to read, and the flags keep their start value.
    // Inside the object, absent members also keep it and unknown ones are ignored. A non-zero
    // integer such as 2 reads as true, while 0, 2.5 and "yes" read as false.
    const Case cases[] = {
        {nullptr, false, false, A{}},
        {"not json", false, false, A{}},
        {"[1, 2]", false, false, A{}},
        {R"({"tracking_mode": 2})", true, false, A{true, true, true, true, true, true}},
        {R"({"private": {}})", true, true, A{true, true, true, true, true, true}},
        {R"({"private": {"setup_flag_12": true}})", false, true, A{false, false, false, false, false, true}},
        {R"({"private": {"private_flag_1": 2, "private_flag_2": 0, "setup_flag_1": 2.5,
                         "setup_flag_7": true, "private_flag_3": "yes", "setup_flag_12": false}})",
         true, true, A{true, false, false, true, false, false}},
        {R"({"private": {"unknown": true, "private_flag_3": 1}})", false, true,
         A{false, false, false, false, true, false}},
    };
    for (const Case& c : cases) {
        Flags flags{};
        // A start value of true tells a flag that was set to false from one that was left alone.
        flags.values.fill(c.start);
        EXPECT_EQ(load(c.text, flags), c.result) << (c.text ? c.text : "no file");
        EXPECT_EQ(flags.values, c.expected) << (c.text ? c.text : "no file");
    }
}

TEST_F(PrivateOptionsFile, NullValuesAreMissingValueErrors)
{
    Flags flags{};
    try {
        // A null "private" differs from an absent one: absence returns false, null throws.
        load(R"({"private": null})", flags);
        FAIL() << "no error for a null \"private\"";
    } catch (const bv::exception& e) {
        EXPECT_STREQ(e.what(), "OptionMissingValueException: Providing a value for option key "
                               "`private' is mandatory.");
    }
    // Flags read before the null member keep their new values.
    try {
        load(R"({"private": {"private_flag_1": true, "private_flag_2": null}})", flags);
        FAIL() << "no error for a null member";
    } catch (const bv::exception& e) {
        EXPECT_NE(std::string(e.what()).find("`private_flag_2'"), std::string::npos) << e.what();
    }
    // The flags started as false and the first load failed before any member was read, so this
    // true comes from the second load. Values go straight to the targets and are not rolled back
    // on an error.
    EXPECT_TRUE(flags.values[0]);
}

TEST(EngineHud, MessagesShowFromTheirLevelsVerbosity)
{
    struct Case {
        int level;
        int verbosity;
        bool shown;
    };
    // A message shows when its level is not above the verbosity. The two levels outside 0 to 3
    // behave here as level 3 does: -1 is hidden at verbosity 2, and 7 is shown at 3.
    const Case cases[] = {{0, 0, true},  {1, 0, false}, {1, 1, true}, {2, 1, false},
                          {2, 2, true},  {3, 2, false}, {3, 3, true}, {-1, 2, false},
                          {7, 3, true}};
    for (const Case& c : cases) {
        // The recorder has to exist before the message is sent, as the call takes no receiver. A
        // new one per row keeps earlier messages out of the count.
        xrenginetest::HudRecorder hud(c.verbosity);
        PE::sendHudMessage("key", "text", c.level);
        const auto lines = hud.lines();
        // An assertion, so that the first line is not read from an empty list.
        ASSERT_EQ(lines.size(), c.shown ? 1u : 0u) << c.level << " at " << c.verbosity;
        if (c.shown) {
            EXPECT_EQ(lines[0].key, "key");
            EXPECT_EQ(lines[0].value, "text");
            EXPECT_EQ(lines[0].window, "PontraEngine HUD");
        }
    }
}

TEST(EnginePrivateApi, DeviceTypeNamesAndDynamicOptions)
{
    // Names match without regard to case, "hmd" and "headset" mean the same device, and empty,
    // unknown or null names give the unknown id.
    EXPECT_EQ(PE::deviceTypeIdOfName("Heron"), PE::deviceTypeIdOfName("heron"));
    EXPECT_EQ(PE::deviceTypeIdOfName("HMD"), KV::IMUDeviceIdHeadset);
    EXPECT_EQ(PE::deviceTypeIdOfName("HeadSet"), KV::IMUDeviceIdHeadset);
    EXPECT_EQ(PE::deviceTypeIdOfName("CONTROLLER"), KV::IMUDeviceIdController);
    EXPECT_EQ(PE::deviceTypeIdOfName(""), KV::IMUDeviceIdUnknown);
    EXPECT_EQ(PE::deviceTypeIdOfName("toaster"), KV::IMUDeviceIdUnknown);
    EXPECT_EQ(PE::deviceTypeIdOfName(nullptr), KV::IMUDeviceIdUnknown);

    std::vector<std::string> handed;
    // The handler's answer depends on its input, which shows below that it is passed on as the
    // result.
    const PE::DynamicOptionsHandler handler = [&](const kvjson::Json& options, bool flag) {
        EXPECT_TRUE(flag);
        handed.push_back(options.dump());
        return options.isObject();
    };
    // A null pointer, broken text and a JSON null are all refused before the handler is called;
    // the list at the end proves it.
    EXPECT_FALSE(PE::setDynamicOptions(nullptr, handler));
    EXPECT_FALSE(PE::setDynamicOptions("{broken", handler));
    EXPECT_FALSE(PE::setDynamicOptions("null", handler));
    EXPECT_TRUE(PE::setDynamicOptions(R"({"a": 1})", handler));
    EXPECT_FALSE(PE::setDynamicOptions("[1]", handler)); // the handler's answer
    // Calling an empty std::function would throw, so a missing handler has to be caught first and
    // reported as false.
    EXPECT_FALSE(PE::setDynamicOptions("{}", PE::DynamicOptionsHandler()));
    EXPECT_EQ(handed, (std::vector<std::string>{R"({"a": 1})", "[1]"}));
}

} // namespace
