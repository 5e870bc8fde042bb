// What the window shows of the hub's values: status and progress until finish, notices kept until
// read, desktop notices through the confirmation relay, and the tracking advice.

#include "user_feedback.h"

#include <ntk/hub/hub_functions.h>
#include <pad/confirmation_dialog.h>

#include <QCoreApplication>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

namespace {

// Keeps the notices the feedback hands to the relay.
class TellingRelay : public vortk::ConfirmationDialog::Relay
{
public:
    bool ask(const QString&) override { return false; }
    void tell(const QString& title, const QString& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        told << title + ": " + text;
    }
    std::mutex mutex;
    QStringList told;
};

class FeedbackTest : public ::testing::Test
{
protected:
    FeedbackTest()
    {
        if (!QCoreApplication::instance())
            app.emplace(argc, argv);
        relay = std::make_shared<TellingRelay>();
        vortk::ConfirmationDialog::installRelay(relay);
        feedback = std::make_unique<marv::UserFeedback>();
    }
    ~FeedbackTest() override
    {
        feedback.reset();
        vortk::ConfirmationDialog::installRelay(nullptr);
        deliver();
    }

    // The hub hands its values over on this thread's event loop.
    static void deliver()
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    int argc = 1;
    char arg0[8] = "maravel";
    char* argv[2] = {arg0, nullptr};
    std::optional<QCoreApplication> app;
    std::shared_ptr<TellingRelay> relay;
    std::unique_ptr<marv::UserFeedback> feedback;
};

} // namespace

TEST_F(FeedbackTest, StatusAndProgressShowTheRunningTaskUntilFinish)
{
    QSignalSpy status(feedback.get(), &marv::UserFeedback::statusChanged);
    ntk::hub::setStatusAndProgress("Reconstructing...", 0.4);
    deliver();
    EXPECT_EQ(feedback->status(), "Reconstructing...");
    EXPECT_DOUBLE_EQ(feedback->progress(), 40.0);
    EXPECT_EQ(status.count(), 1);

    // Out-of-range and broken values keep the bar within 0 to 100.
    const std::pair<double, double> bounded[] = {{1.7, 100.0}, {-0.2, 0.0}, {std::nan(""), 0.0}, {0.999, 99.9}};
    for (const auto& [published, shown] : bounded) {
        ntk::hub::setProgress(published);
        deliver();
        EXPECT_NEAR(feedback->progress(), shown, 1e-9) << published;
    }

    ntk::hub::finish();
    deliver();
    EXPECT_EQ(feedback->status(), "");
    EXPECT_DOUBLE_EQ(feedback->progress(), 0.0);
}

TEST_F(FeedbackTest, ErrorsAndMessagesStayInOrderUntilRead)
{
    EXPECT_EQ(feedback->unreadNotices(), 0);
    ntk::hub::setError("CPU tracking failed: camera moved too fast");
    deliver();
    ntk::hub::setMessage("scan.ply was kept.");
    deliver();
    // Repeated at once, a notice is kept once; an empty text clears nothing.
    ntk::hub::setMessage("scan.ply was kept.");
    deliver();
    ntk::hub::setError("");
    deliver();

    ASSERT_EQ(feedback->unreadNotices(), 2);
    EXPECT_EQ(feedback->notice(), "CPU tracking failed: camera moved too fast");
    EXPECT_TRUE(feedback->noticeIsError());
    feedback->dismissNotice();
    EXPECT_EQ(feedback->notice(), "scan.ply was kept.");
    EXPECT_FALSE(feedback->noticeIsError());
    feedback->dismissNotice();
    EXPECT_EQ(feedback->unreadNotices(), 0);
    EXPECT_EQ(feedback->notice(), "");
    feedback->dismissNotice(); // nothing left: no effect
    EXPECT_EQ(feedback->unreadNotices(), 0);

    // A flood keeps the newest ones.
    for (int i = 0; i < marv::UserFeedback::kMaxNotices + 5; ++i) {
        ntk::hub::setError(QString("error %1").arg(i));
        deliver();
    }
    EXPECT_EQ(feedback->unreadNotices(), marv::UserFeedback::kMaxNotices);
    EXPECT_EQ(feedback->notice(), "error 5");
}

// A notice ends with the step it was given in: leaving the step (a reset back to Recording,
// opening a scan, the next step) takes it off the screen. What start-up said belongs to the
// first step after "Starting"; a notice given in the new step stays there.
TEST_F(FeedbackTest, NoticesEndWithTheStepTheyBelongTo)
{
    ntk::hub::setError("Cannot read the bounding box box.yml.");
    deliver();
    feedback->enterStep(0, "Starting");
    feedback->enterStep(1, "Recording");
    ASSERT_EQ(feedback->unreadNotices(), 1) << "start-up's notice shows in the first step";

    feedback->enterStep(6, "Sharing");
    EXPECT_EQ(feedback->unreadNotices(), 0);
    ntk::hub::setMessage("/tmp/walk/scan.ply was kept.");
    deliver();
    QSignalSpy changed(feedback.get(), &marv::UserFeedback::noticesChanged);
    feedback->enterStep(6, "Sharing"); // the same step again: nothing ends
    EXPECT_EQ(feedback->notice(), "/tmp/walk/scan.ply was kept.");
    EXPECT_EQ(changed.count(), 0);

    feedback->enterStep(1, "Recording"); // the hub's reset
    EXPECT_EQ(feedback->unreadNotices(), 0);
    EXPECT_EQ(changed.count(), 1);
    ntk::hub::setError("CPU tracking failed: not enough overlap.");
    deliver();
    feedback->enterStep(1, "Loading"); // Open Scan: another page of the same step
    EXPECT_EQ(feedback->unreadNotices(), 0);
}

TEST_F(FeedbackTest, DesktopNoticesGoToTheRelayNotTheWindow)
{
    ntk::hub::setError("The sensor was unplugged.", true);
    deliver();
    ntk::hub::setMessage("Scan saved.", true);
    deliver();
    EXPECT_EQ(feedback->unreadNotices(), 0);
    std::lock_guard<std::mutex> lock(relay->mutex);
    EXPECT_EQ(relay->told, (QStringList{"Maravel: error: The sensor was unplugged.", "Maravel: Scan saved."}));
}

TEST_F(FeedbackTest, AdviceAndHelpFollowTheHub)
{
    QSignalSpy advice(feedback.get(), &marv::UserFeedback::adviceChanged);
    ntk::hub::setString("keyframe_advice", "Move slower");
    deliver();
    EXPECT_EQ(feedback->advice(), "Move slower");
    // The fusion's advice comes first; once it is empty the keyframe advice shows again.
    ntk::hub::setString("kinfu_advice", "Go back to where tracking was lost");
    deliver();
    EXPECT_EQ(feedback->advice(), "Go back to where tracking was lost");
    ntk::hub::setString("kinfu_advice", "");
    deliver();
    EXPECT_EQ(feedback->advice(), "Move slower");
    EXPECT_EQ(advice.count(), 3);

    ntk::hub::setHelp("Press Record to start.");
    deliver();
    EXPECT_EQ(feedback->help(), "Press Record to start.");
}
