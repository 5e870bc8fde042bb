/*
 * Drives the requester with hand-made poses and timestamps and checks when it asks the grabber for
 * a colour frame. The simulated grabber records the requested timestamps and can be told to fail a
 * send, while log capture and a hub outlet show the messages. The requester keeps state between
 * calls, so the order of updates within a test matters and each test builds its own fixture.
 */
#include <marv/scan/scanner/color_keyframe_requester.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>
#include <testsupport/SimulatedGrabber.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ntk::Pose3D poseAt(float x, float yawDegrees = 0)
{
    ntk::Pose3D pose;
    pose.setCameraParameters(525, 525, 319.5, 239.5);
    // The yaw is turned into radians, so 30 degrees become about 0.524.
    pose.applyTransformBefore(cv::Vec3f(x, 0, 0), cv::Vec3f(0, float(yawDegrees * M_PI / 180.0), 0));
    return pose;
}

struct Fixture
{
    Fixture() : grabber(std::vector<ntk::RGBDImage>(), 30.0)
    {
        grabber.setAnswersColorRequests(true);
        requester.setGrabber(&grabber);
    }
    // Declared before the requester and therefore destroyed after it, as the requester is given a
    // plain pointer to the grabber.
    testsupport::SimulatedGrabber grabber;
    marv::ColorKeyframeRequester requester;
};

TEST(ColorKeyframeRequester, AcceptsAColourFrameCloserThanFifteenToItsRequest)
{
    struct Case
    {
        int delta;
        bool accepted;
    };
    // The limit is strict and works both ways: for a request at 1000, frames at 986 and 1014 are
    // taken, while 985 and 1015 are refused and leave the request pending.
    for (const Case c : {Case{0, true}, Case{14, true}, Case{-14, true}, Case{15, false}, Case{-15, false}}) {
        Fixture f;
        testsupport::LogCapture log;
        ASSERT_TRUE(f.requester.onModelerPose(poseAt(0), 1000)) << "the first update always asks";
        EXPECT_EQ(f.requester.onColorFrame(1000 + c.delta), c.accepted) << c.delta;
        EXPECT_EQ(f.requester.requestPending(), !c.accepted) << c.delta;
        // The log gives the distance without its sign, so -15 and 15 both read 15.
        const bool logged = log.text().find("ERROR: Not receiving the frame we requested (delta timestamp = "
                                            + std::to_string(std::abs(c.delta)) + ")")
            != std::string::npos;
        EXPECT_EQ(logged, !c.accepted) << c.delta;
    }
}

TEST(ColorKeyframeRequester, AsksAgainOnlyWhenStillAtANewPlace)
{
    Fixture f;
    ASSERT_TRUE(f.requester.onModelerPose(poseAt(0), 1000));
    ASSERT_TRUE(f.requester.onColorFrame(1000));
    // Holding still at the same place: the place already has its keyframe.
    EXPECT_FALSE(f.requester.onModelerPose(poseAt(0), 1100));
    EXPECT_FALSE(f.requester.onModelerPose(poseAt(0), 1200));
    // Moving fast to a new place, then holding still there for two updates.
    EXPECT_FALSE(f.requester.onModelerPose(poseAt(1.0f, 30), 1300));
    // The update at 1300 jumped by a metre, and this is the first one that repeats its pose. The
    // second, at 1500, brings the request.
    EXPECT_FALSE(f.requester.onModelerPose(poseAt(1.0f, 30), 1400));
    EXPECT_TRUE(f.requester.onModelerPose(poseAt(1.0f, 30), 1500));
    EXPECT_EQ(f.grabber.colorRequests(), (std::vector<int>{1000, 1500}));
}

TEST(ColorKeyframeRequester, CancelsARequestUnansweredPastTenThousand)
{
    Fixture f;
    testsupport::LogCapture log;
    ASSERT_TRUE(f.requester.onModelerPose(poseAt(0), 1000));
    // 11000 - 1000 is exactly 10000 and keeps the request; one unit later it is dropped. The pose
    // moves each time, so no new request takes its place.
    f.requester.onModelerPose(poseAt(0.5f), 11000);
    EXPECT_TRUE(f.requester.requestPending()) << "10000 later is not past the limit";
    f.requester.onModelerPose(poseAt(1.0f), 11001);
    EXPECT_FALSE(f.requester.requestPending());
    EXPECT_EQ(f.requester.requestedTimestamp(), -1);
    EXPECT_NE(log.text().find("WARNING: Color frame requested for timestamp 1000 never arrived!"), std::string::npos);
}

TEST(ColorKeyframeRequester, AdvisesToHoldStillAndMentionsASlowNetwork)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"keyframe_advice"});
    Fixture f;
    f.grabber.setColorRequestsFail(true);
    f.requester.onModelerPose(poseAt(0), 1000); // asks; the send fails
    f.requester.onModelerPose(poseAt(1.0f, 30), 1100); // a new place: advice, failure seen
    // Hub messages arrive through the event queue, so they have to be processed before the outlet
    // is read.
    testsupport::processHubEvents();
    const auto advice = outlet.of("keyframe_advice");
    ASSERT_FALSE(advice.empty());
    EXPECT_EQ(advice.back().string,
              QString("Please stay still to capture a color keyframe...\n(network is too slow, retrying)"));
    EXPECT_FALSE(f.requester.requestPending()) << "a failed send cancels the request";

    // Holding still there: the next request goes out, and while it is pending the plain advice.
    f.grabber.setColorRequestsFail(false);
    // The pose repeats that of 1100, so this is the first still update and 1300 the second, which
    // asks.
    f.requester.onModelerPose(poseAt(1.0f, 30), 1200);
    EXPECT_TRUE(f.requester.onModelerPose(poseAt(1.0f, 30), 1300));
    f.requester.onModelerPose(poseAt(1.0f, 30), 1400);
    testsupport::processHubEvents();
    EXPECT_EQ(outlet.of("keyframe_advice").back().string, QString("Please stay still to capture a color keyframe...\n"));
    // Once the place has its keyframe, no more advice there.
    ASSERT_TRUE(f.requester.onColorFrame(1300));
    f.requester.onModelerPose(poseAt(1.0f, 30), 1500);
    testsupport::processHubEvents();
    // The advice is withdrawn by an empty text, not merely left unrepeated.
    EXPECT_EQ(outlet.of("keyframe_advice").back().string, QString());
}

TEST(ColorKeyframeRequester, WantsColourOnTheFirstUpdateAfterAReset)
{
    Fixture f;
    ASSERT_TRUE(f.requester.onModelerPose(poseAt(0), 1000));
    ASSERT_TRUE(f.requester.onColorFrame(1005));
    f.requester.reset();
    // Without the reset this place would already have its keyframe and the call would return
    // false.
    EXPECT_TRUE(f.requester.onModelerPose(poseAt(0), 2000)) << "the pool of places was emptied";
}

TEST(ColorKeyframeRequester, AsksForPreviewColourOncePerSecond)
{
    Fixture f;
    // The second is counted from the last request: 500 and 999 come too soon after 0, 1000 is just
    // enough, 1500 is only 500 after that, and 2100 is 1100 after it.
    for (int t : {0, 500, 999, 1000, 1500, 2100})
        f.requester.onPreviewFrame(t);
    EXPECT_EQ(f.grabber.colorRequests(), (std::vector<int>{0, 1000, 2100}));
}

} // namespace
