// Text panels and the head-up display, checked by the pixels the sink shows: the layout, the line
// text and its colour markup, redrawing only on change, the display rate limit, hiding and closing.

#include "RecordingWindows.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>

namespace {

using kvdebugtest::RecordingSink;

const char* const kHud = bv::WindowVisualLogSink::kHudWindowName;

// The head-up display as the sink must draw it: white, 1300 × 450, each line drawn on a blanked
// strip with the text's baseline at (x, y).
class ReferenceHud
{
public:
    ReferenceHud() : m_image(450, 1300, CV_8UC3, cv::Scalar(255, 255, 255)) {}

    void line(const std::string& text, int x, int y, bool red = false)
    {
        const cv::Rect strip = cv::Rect(x - 5, y - 20, 1300, 28) & cv::Rect(0, 0, 1300, 450);
        m_image(strip).setTo(cv::Scalar(255, 255, 255));
        cv::putText(m_image, text, cv::Point(x, y), cv::FONT_HERSHEY_DUPLEX, 0.5,
                    red ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
    }
    const cv::Mat& image() const { return m_image; }

private:
    cv::Mat m_image;
};

bool sameImage(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           cv::countNonZero(cv::Mat(a != b).reshape(1)) == 0;
}

// Pixels inside the rectangle that are clearly red, and clearly dark.
int redPixels(const cv::Mat& image, const cv::Rect& area)
{
    int count = 0;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            count += (p[2] > 200 && p[1] < 80 && p[0] < 80) ? 1 : 0;
        }
    return count;
}
int darkPixels(const cv::Mat& image, const cv::Rect& area)
{
    int count = 0;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            count += (p[0] < 100 && p[1] < 100 && p[2] < 100) ? 1 : 0;
        }
    return count;
}

class TextPanels : public testing::Test
{
protected:
    // Logs one value a second after the last, and waits until the worker has drawn it.
    void log(const std::string& value, const std::string& key, const std::string& window = kHud)
    {
        m_now += 1.0;
        recording.clock.set(m_now);
        recording.sink->logValue(value, key, window);
        ASSERT_TRUE(recording.windows->settle());
    }
    cv::Mat hud() const { return recording.windows->window(kHud).shown; }
    int hudShows() const { return recording.windows->window(kHud).shows; }

    RecordingSink recording;
    double m_now = 100.0;
};

TEST_F(TextPanels, FirstValueOpensTheLaidOutHud)
{
    log("GOOD", "Tracker");
    ReferenceHud expected;
    expected.line("Tracker = GOOD", 10, 25);
    ASSERT_EQ(hud().size(), cv::Size(1300, 450));
    EXPECT_TRUE(sameImage(hud(), expected.image()));
    EXPECT_GT(darkPixels(hud(), cv::Rect(10, 10, 130, 16)), 20);
    EXPECT_EQ(darkPixels(hud(), cv::Rect(0, 40, 1300, 410)), 0);

    // "__" keys draw their value alone; a left-column update blanks its whole row.
    log("31.2", "__TrackerFPS");
    expected.line("31.2", 650, 25);
    EXPECT_TRUE(sameImage(hud(), expected.image()));
    EXPECT_GT(darkPixels(hud(), cv::Rect(650, 10, 40, 16)), 5);
    log("LOST", "Tracker");
    expected.line("Tracker = LOST", 10, 25);
    EXPECT_TRUE(sameImage(hud(), expected.image()));
    EXPECT_EQ(darkPixels(hud(), cv::Rect(600, 0, 700, 40)), 0);
}

TEST_F(TextPanels, LayoutAndColourMarkupAsOneTable)
{
    struct Case {
        const char* key;
        const char* value;
        const char* drawn;
        int x, y;
        bool red;
    };
    const Case cases[] = {
        {"Tracker", "GOOD", "Tracker = GOOD", 10, 25, false},
        {"Tracker Accuracy", "%RED%OFF", "Tracker Accuracy = OFF", 10, 50, true},
        {"Tracker", "ERROR: NO", "Tracker = ERROR: NO", 10, 25, true},
        {"USB3 Status", "USB 3", "USB3 Status = USB 3", 10, 175, false},
        {"Persistent IMU Settings", "yes", "Persistent IMU Settings = yes", 10, 200, false},
        {"IMU Scaling Cross Axis Present", "no", "IMU Scaling Cross Axis Present = no", 650, 200,
         false},
        {"IMU Scaling", "1.0", "IMU Scaling = 1.0", 650, 225, false},
        {"sensorFusionIsInitialized", "%RED%false", "sensorFusionIsInitialized = false", 650, 250, true},
        {"Accel Temperature", "31", "Accel Temperature = 31", 10, 300, false},
        {"sensorFromHeadset", "ok", "sensorFromHeadset = ok", 10, 425, false},
    };
    ReferenceHud expected;
    for (const Case& c : cases) {
        log(c.value, c.key);
        expected.line(c.drawn, c.x, c.y, c.red);
        EXPECT_TRUE(sameImage(hud(), expected.image())) << c.key << " = " << c.value;
        const cv::Rect text(c.x, c.y - 15, 120, 18);
        EXPECT_EQ(redPixels(hud(), text) > 10, c.red) << c.key << " = " << c.value;
    }
    // The marker is not part of the line's text: "%RED%" twice redraws both times.
    const int shows = hudShows();
    log("%RED%OFF", "Tracker Accuracy");
    log("%RED%OFF", "Tracker Accuracy");
    EXPECT_EQ(hudShows(), shows + 2);
    // The same plain value twice redraws nothing.
    log("yes", "Persistent IMU Settings");
    EXPECT_EQ(hudShows(), shows + 2);
}

TEST_F(TextPanels, KeysOutsideTheLayoutDrawNothing)
{
    // A hidden key first, then unknown keys: none draws or opens a window, and the HUD still
    // opens with its first visible line.
    log("0.0", "FloorHeight");
    log("x", "Mystery");
    EXPECT_EQ(hudShows(), 0);
    EXPECT_FALSE(recording.windows->window(kHud).open);
    log("GOOD", "Tracker");
    ReferenceHud expected;
    expected.line("Tracker = GOOD", 10, 25);
    EXPECT_TRUE(sameImage(hud(), expected.image()));
    log("y", "Mystery 2");
    log("42", "__TrackerSparseLE");
    EXPECT_EQ(hudShows(), 1);

    // Other panels draw nothing and open no window; a forced refresh shows their blank bitmap,
    // as high as the HUD, since the HUD was laid out first.
    log("1", "SW Success", "Sparse State");
    EXPECT_FALSE(recording.windows->window("Sparse State").open);
    recording.sink->hideAllWindows();
    recording.sink->showAllWindows();
    ASSERT_TRUE(recording.windows->settle());
    const cv::Mat panel = recording.windows->window("Sparse State").shown;
    EXPECT_TRUE(sameImage(panel, ReferenceHud().image()));
}

TEST_F(TextPanels, APanelShowsAtMostEvery33Milliseconds)
{
    log("A", "Tracker");
    EXPECT_EQ(hudShows(), 1);
    auto at = [&](double t, const char* value) {
        recording.clock.set(t);
        recording.sink->logValue(value, "Tracker", kHud);
        ASSERT_TRUE(recording.windows->settle());
    };
    at(m_now + 0.010, "B");
    at(m_now + 0.030, "C");
    EXPECT_EQ(hudShows(), 1);
    at(m_now + 0.040, "D");
    EXPECT_EQ(hudShows(), 2);
    ReferenceHud expected;
    expected.line("Tracker = D", 10, 25);
    EXPECT_TRUE(sameImage(hud(), expected.image()));
}

TEST_F(TextPanels, ValuesWhileHiddenAreReplayedOnShow)
{
    // Never drawn before: the latest value per key appears when the HUD is shown.
    recording.sink->hideWindow(1);
    log("A", "Tracker");
    log("B", "Tracker");
    log("1", "USB3 Status");
    EXPECT_EQ(hudShows(), 0);
    recording.sink->showWindow(1);
    ASSERT_TRUE(recording.windows->settle());
    ReferenceHud expected;
    expected.line("Tracker = B", 10, 25);
    expected.line("USB3 Status = 1", 10, 175);
    EXPECT_TRUE(recording.windows->window(kHud).open);
    EXPECT_TRUE(sameImage(hud(), expected.image()));

    // Drawn before: values kept while all windows are hidden are drawn on show as well.
    recording.sink->hideAllWindows();
    log("C", "Tracker");
    EXPECT_FALSE(recording.windows->window(kHud).open);
    recording.sink->showAllWindows();
    ASSERT_TRUE(recording.windows->settle());
    expected.line("Tracker = C", 10, 25);
    EXPECT_TRUE(recording.windows->window(kHud).open);
    EXPECT_TRUE(sameImage(hud(), expected.image()));

    // Hidden and shown again within the rate limit's interval: the show is not refused.
    recording.sink->hideAllWindows();
    recording.sink->showAllWindows();
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_TRUE(recording.windows->window(kHud).open);
}

TEST_F(TextPanels, AClosedHudDropsValuesUntilAForcedRefresh)
{
    log("A", "Tracker");
    recording.windows->closeByUser(kHud);
    log("B", "Tracker");
    EXPECT_EQ(hudShows(), 1);
    EXPECT_FALSE(recording.windows->window(kHud).open);

    recording.sink->showWindow(1);
    ASSERT_TRUE(recording.windows->settle());
    ReferenceHud expected;
    expected.line("Tracker = A", 10, 25);
    EXPECT_TRUE(recording.windows->window(kHud).open);
    EXPECT_TRUE(sameImage(hud(), expected.image()));
    log("C", "Tracker");
    expected.line("Tracker = C", 10, 25);
    EXPECT_TRUE(sameImage(hud(), expected.image()));
}

} // namespace
