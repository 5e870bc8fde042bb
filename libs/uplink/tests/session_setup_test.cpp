/*
 * Covers the list of actions a SessionSetup carries and the SessionSettings those actions change.
 * A setup is packed as a 16-bit count followed by a 32-bit kind and a body for each action;
 * reading goes from the kind to the matching action type, and applyTo then runs the actions in
 * order on a settings object. The tests fix the bytes, the refusal of unknown kinds and unset
 * values, the change reports of the setters and the independence of copies.
 */
#include "uplink_test_helpers.h"

#include <uplink/session_setup.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace uplink;
using namespace uplinktest;

TEST(UplinkSessionSetup, EncodesCountKindsAndBodies)
{
    SessionSetup empty;
    EXPECT_EQ(packed(empty), (Bytes{0x00, 0x00}));

    SessionSetup lock;
    lock.addAction<SetColorCameraExposureModeSessionSetupAction>(ColorCameraExposureMode_Locked);
    lock.addAction<SetColorCameraWhiteBalanceModeSessionSetupAction>(ColorCameraWhiteBalanceMode_Locked);
    // Count 2, then kind 9 with value 0 and kind 10 with value 0: Locked is 0 in both enums. Each
    // action takes eight bytes, so the total is 2 + 2 * 8 = 18.
    EXPECT_EQ(packed(lock), (Bytes{0x02, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0}));

    SessionSetup channel;
    channel.addAction<SetCameraChannelSettingsSessionSetupAction>(ChannelSettings(DroppingMode_DropOldest, 5));
    // Kind 3 has a six-byte body: the dropping mode 3 in four bytes and the buffering size 5 in
    // two.
    EXPECT_EQ(packed(channel), (Bytes{1, 0, 3, 0, 0, 0, 3, 0, 0, 0, 5, 0}));

    // An empty holder cannot be written.
    SessionSetup broken;
    // Resizing adds a holder without an action, so there is no kind to write.
    broken.actions.resize(1);
    bool ok = true;
    packed(broken, &ok);
    EXPECT_FALSE(ok);
}

TEST(UplinkSessionSetup, ReadsOnlyKnownKindsWithTheirBodies)
{
    struct Case { uint32_t kind; Bytes body; bool accepted; };
    const Case cases[] = {
        {7, rawBytes(int32_t(-15)), true},                           // int32 sporadicity
        {2, rawBytes(30.f), true},                                   // float motion rate
        {17, concat({rawBytes(uint32_t(2)), rawBytes(uint16_t(4))}), true},
        {4, rawBytes(uint32_t(3)), false},                           // colour mode beyond 0..2
        {19, rawBytes(uint32_t(0)), false},
        {0xFFFFFFFFu, rawBytes(uint32_t(0)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const Bytes bytes = concat({rawBytes(uint16_t(1)), rawBytes(c.kind), c.body});
        LogCapture log;
        SessionSetup setup;
        EXPECT_EQ(unpackFrom(setup, bytes), c.accepted);
        // Holds for refused cases as well: a bad kind or body is reported through the return value
        // alone.
        EXPECT_EQ(log.text(), "");
        if (!c.accepted)
            continue;
        // Packing again must give the input bytes, which shows that the body was read at its full
        // width and kept unchanged.
        EXPECT_EQ(packed(setup), bytes);
    }
    SessionSetup setup;
    // Takes one action all the way from bytes to settings; the negative value checks that the sign
    // survives.
    ASSERT_TRUE(unpackFrom(setup, concat({rawBytes(uint16_t(1)), rawBytes(uint32_t(7)), rawBytes(int32_t(-15))})));
    SessionSettings settings;
    ASSERT_TRUE(setup.applyTo(settings));
    EXPECT_EQ(settings.colorSendingSporadicity, -15);
}

TEST(UplinkSessionSettings, DefaultsKeepTheCodecsUnset)
{
    SessionSettings settings;
    EXPECT_EQ(settings.colorCameraExposureMode.value, 2);
    EXPECT_EQ(settings.colorCameraWhiteBalanceMode.value, 2);
    EXPECT_EQ(settings.colorCameraCodec.value, -1);
    EXPECT_EQ(settings.depthCameraCodec.value, -1);
    EXPECT_EQ(settings.colorFeedbackCodec.value, -1);
    for (const ChannelSettings* channel :
         {&settings.motionChannelSettings, &settings.cameraChannelSettings, &settings.feedbackChannelSettings})
        EXPECT_TRUE(*channel == ChannelSettings(DroppingMode_OneAndOnlyOne, 1));
    // One unset codec is enough to make the whole settings object unwritable, so all three have to
    // be chosen before it is packed.
    EXPECT_EQ(serializedSize(settings), -1); // unset codecs cannot be written

    settings.colorCameraCodec = ImageCodecId_JPEG;
    settings.depthCameraCodec = ImageCodecId_Depth;
    settings.colorFeedbackCodec = ImageCodecId_JPEG;
    const Bytes bytes = packed(settings);
    // Three channel settings of six bytes, fourteen four-byte fields and two more of four bytes:
    // 18 + 56 + 8 = 82.
    EXPECT_EQ(bytes.size(), 3u * 6 + 14 * 4 + 4 + 4);
    SessionSettings read;
    ASSERT_TRUE(unpackFrom(read, bytes));
    EXPECT_EQ(packed(read), bytes);
}

// A setter returns true when the new value differs from the stored one, so setting the same value
// twice gives true and then false.
TEST(UplinkSessionSettings, SettersReportChanges)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SessionSettings s;
    EXPECT_TRUE(s.setMotionRate(30.f));
    EXPECT_FALSE(s.setMotionRate(30.f));
    EXPECT_TRUE(s.setMotionRate(nan));
    // NaN is unequal to itself, so storing it again still counts as a change.
    EXPECT_TRUE(s.setMotionRate(nan));
    EXPECT_TRUE(s.setMotionRate(30.f));

    // The default is OneAndOnlyOne with size 1. This call changes the size alone and the
    // RandomDrop call after it the mode alone, so both fields must take part in the comparison.
    EXPECT_TRUE(s.setCameraChannelSettings(ChannelSettings(DroppingMode_OneAndOnlyOne, 4)));
    EXPECT_EQ(s.cameraChannelSettings.bufferingSize, 4);
    EXPECT_TRUE(s.setCameraChannelSettings(ChannelSettings(DroppingMode_RandomDrop, 4)));
    EXPECT_FALSE(s.setCameraChannelSettings(ChannelSettings(DroppingMode_RandomDrop, 4)));

    // False on a fresh object because continuous auto is already the default; the sporadicity of 0
    // below is the same case.
    EXPECT_FALSE(s.setColorCameraExposureMode(ColorCameraExposureMode_ContinuousAuto));
    EXPECT_TRUE(s.setColorCameraExposureMode(ColorCameraExposureMode_Locked));
    EXPECT_FALSE(s.setColorSendingSporadicity(0));
    EXPECT_TRUE(s.setColorSendingSporadicity(15));
}

TEST(UplinkSessionSetup, AppliesInOrderAndStopsAtAnEmptyHolder)
{
    SessionSettings settings;
    // A setup with no actions succeeds and changes nothing.
    EXPECT_TRUE(SessionSetup().applyTo(settings));

    SessionSetup setup;
    setup.addAction<SetColorModeSessionSetupAction>(ColorMode_Normal);
    setup.addAction<SetColorModeSessionSetupAction>(ColorMode_HighResolution);
    setup.actions.emplace_back(); // empty holder
    setup.addAction<SetMotionRateSessionSetupAction>(30.f);
    EXPECT_FALSE(setup.applyTo(settings));
    // The second action overrides the first, and the failure at the empty holder does not undo
    // what was applied before it. A caller that gets false may therefore hold partly changed
    // settings.
    EXPECT_EQ(settings.colorMode.value, ColorMode_HighResolution);
    EXPECT_EQ(settings.motionRate, 0.f); // after the failing action
}

TEST(UplinkSessionSetup, CopiesOwnTheirActions)
{
    auto original = std::make_unique<SessionSetup>();
    original->addAction<SetColorModeSessionSetupAction>(ColorMode_Normal);
    SessionSetup copy = *original;
    std::unique_ptr<SessionSetup> clone(original->clone());

    // The cast is valid because the first action was added with this very type. The change goes to
    // the copy alone; had the actions been shared, the clone would show it too.
    static_cast<SetColorModeSessionSetupAction&>(*copy.actions[0].action).value = ColorMode_HighResolution;
    // Destroying the original before applying proves that neither copy points into it.
    original.reset();

    SessionSettings fromClone, fromCopy;
    ASSERT_TRUE(clone->applyTo(fromClone));
    ASSERT_TRUE(copy.applyTo(fromCopy));
    EXPECT_EQ(fromClone.colorMode.value, ColorMode_Normal);
    EXPECT_EQ(fromCopy.colorMode.value, ColorMode_HighResolution);
}

TEST(UplinkSessionSetup, FactoryMakesEmptyActionsOfEveryKind)
{
    for (int kind = 0; kind < SessionSetupActionKind_HowMany; ++kind) {
        SCOPED_TRACE(kind);
        // The factory returns a raw pointer that the caller owns, so it is wrapped at once.
        std::unique_ptr<SessionSetupAction> action(createSessionSetupAction(kind));
        ASSERT_NE(action, nullptr);
        // Every body is four bytes, or six for channel settings.
        const bool channel = kind == 0 || kind == 3 || kind == 17;
        // The value 1 is accepted by each four-byte body: it is a valid enum value or integer, and
        // as float bits a tiny positive number. Channel settings get mode 0 and size 0.
        Bytes body = channel ? concat({rawBytes(uint32_t(0)), rawBytes(uint16_t(0))}) : rawBytes(uint32_t(1));
        EXPECT_TRUE(unpackFrom(*action, body));
    }
    // Kinds on either side of the range give a null pointer, which callers have to check.
    EXPECT_EQ(createSessionSetupAction(19), nullptr);
    EXPECT_EQ(createSessionSetupAction(-1), nullptr);
}

} // namespace
