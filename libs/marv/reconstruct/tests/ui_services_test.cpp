/*
 * Tests two process-wide services that carry requests to the user interface: the yes/no question
 * and the queue of debug images. Their state outlives a single test, so each test first clears
 * what it relies on, by installing a null relay or by taking and dropping the pending images.
 */
#include <pad/confirmation_dialog.h>
#include <ntk/gui/direct_image_window_manager.h>

#include <ntk/utils/debug.h>

#include <testsupport/TempDir.h>

#include <opencv2/core.hpp>

#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Answers every question with a fixed answer and records what it was asked.
class RecordingRelay : public vortk::ConfirmationDialog::Relay
{
public:
    explicit RecordingRelay(bool answer) : m_answer(answer) {}
    bool ask(const QString& question) override
    {
        questions << question;
        return m_answer;
    }
    QStringList questions;

private:
    bool m_answer;
};

} // namespace

TEST(ConfirmationDialog, AsksThroughTheInstalledRelayOrRefusesWithoutOne)
{
    testsupport::TempDir dir("confirmation");
    const QString logPath = dir.file("log.txt");
    ntk::setLogFile(logPath.toStdString());
    vortk::ConfirmationDialog::installRelay(nullptr);
    EXPECT_FALSE(vortk::ConfirmationDialog::confirm("Discard the scan?"));
    ntk::setLogFile("");
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll().toStdString(), "ERROR: No confirmation dialog instance was created.\n");

    for (const bool answer : {true, false}) {
        // A fresh relay each round starts with an empty list, so the comparison below also proves
        // that one confirm asks exactly once. The test keeps its own pointer to read the list
        // afterwards.
        auto relay = std::make_shared<RecordingRelay>(answer);
        vortk::ConfirmationDialog::installRelay(relay);
        EXPECT_EQ(vortk::ConfirmationDialog::confirm("Discard the scan?"), answer);
        EXPECT_EQ(relay->questions, QStringList{"Discard the scan?"});
    }
    vortk::ConfirmationDialog::installRelay(nullptr);
}

TEST(DirectImageWindowManager, QueuesACopyOfTheNewestImagePerWindow)
{
    ntk::DirectImageWindowManager& manager = ntk::DirectImageWindowManager::instance();
    manager.takePendingImages();
    cv::Mat image(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    // Replaced by the next call for the same window: three calls leave two entries, and "view"
    // reads (1, 2, 3), not (9, 9, 9).
    manager.showImage("view", cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9)));
    manager.showImage("view", image);
    manager.showImage("other", image);
    image.setTo(cv::Scalar(0, 0, 0)); // the caller reuses its buffer at once
    const auto shown = manager.takePendingImages();
    ASSERT_EQ(shown.size(), 2u);
    // Copying a cv::Mat header shares its pixels, so a queue without a deep copy would read zeros
    // here.
    EXPECT_EQ(shown.at("view").at<cv::Vec3b>(2, 2), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(shown.at("other").at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    EXPECT_TRUE(manager.takePendingImages().empty());
}
