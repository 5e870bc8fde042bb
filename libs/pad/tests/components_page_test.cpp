/*
 * Loads whole pages of the library's components into a window and checks that no QML messages
 * appear and that chosen pixels have the expected colours. Each test creates its own view and
 * hands it to show(), which writes the page to a file, prepares the engine, loads the page and
 * returns one grabbed image. All samples of a pass thus come from the same frame. The fixture
 * keeps the application and the message catcher alive around those views.
 */
#include "PadTestSupport.h"

#include <pad/module.h>
#include <pad/view.h>

#include <testsupport/TempDir.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A page with every component of the library; `debugging` is its root's flag.
const char* const kEveryComponent = R"(
import QtQuick 2.15
import pad 0.1
Rectangle {
    id: root
    width: 1000; height: 700
    color: "black"
    property bool debugging: %DEBUGGING%
    property bool tracing: false
    Box { objectName: "box"; x: 10; y: 10; width: 60; height: 60 }
    Rect { x: 80; y: 10; width: 60; height: 60 }
    Bevel { x: 150; y: 10; width: 60; height: 60 }
    Frame { x: 220; y: 10; width: 60; height: 60; Label { text: "F" } }
    Shade { x: 290; y: 10; width: 60; height: 60; active: false }
    Surface { x: 360; y: 10; width: 100; height: 60; enabled: false; name: "page" }
    Item { x: 470; y: 10; width: 60; height: 60; Error {} }
    FancyLabel { x: 540; y: 10 }
    PressedText { x: 800; y: 10; text: "P"; font.pixelSize: 20 }
    Description { x: 10; y: 80; width: 200; body: "<a href='https://example.invalid'>link</a>" }
    FancyTextInput { x: 220; y: 80 }
    Button { x: 480; y: 80; text: "B"; face: "image://gfx/pad/view.svg" }
    Buttons { x: 560; y: 80; columns: 2; rows: 1; Button { text: "1" } Button { text: "2" } }
    Grip { x: 900; y: 80 }
    Shape { x: 10; y: 160; width: 40; height: 40 }
    Chevron { x: 60; y: 160; width: 80; height: 40 }
    Triangle { x: 150; y: 160; width: 40; height: 40; direction: Direction.East }
    Countdown { x: 200; y: 160; width: 40; height: 40 }
    Item { x: 250; y: 160; width: 100; height: 100; AnalogClock { width: 100; height: 100 } }
    Slider { x: 360; y: 160 }
    StatusBar { x: 630; y: 160; width: 200; height: 30; value: 40; caption: "40 %" }
    Ellipsis { x: 840; y: 160; width: 100 }
    Item {
        x: 10; y: 280; width: 200; height: 150
        Flickable { id: flick; anchors.fill: parent; contentWidth: 400; contentHeight: 400; Rectangle { width: 400; height: 400; color: "grey" } }
        ScrollBars { anchors.fill: parent; flickable: flick }
    }
    Dock { x: 220; y: 280; width: 150; height: 150; edge: Edge.Left; Label { text: "content" } docked: Rectangle { anchors.fill: parent; color: "navy" } }
    Item { x: 380; y: 280; width: 100; height: 100; CornerBox { corner: Corner.BottomRight; width: 20; height: 20 } }
    Toolbar { x: 490; y: 280; width: 200; height: 64; direction: Direction.East; Rectangle { width: 40; height: 40; color: "teal" } }
    FittedSpot { x: 700; y: 280 }
    FittingSpot { x: 760; y: 280; width: 50; height: 50 }
    FlipBox { x: 820; y: 280; width: 60; height: 60; front: Rectangle { anchors.fill: parent; color: "olive" } }
    Logo { x: 10; y: 450; width: 300; height: 80; icon: Rectangle { color: "orange" } text: Label { text: "Maravel" } }
    Selector { x: 320; y: 450; values: ["One", "Two", "Three"]; currentIndex: 1 }
    FittedList { x: 600; y: 450; model: 3; delegate: Rectangle { width: 30; height: 30; color: "purple" } }
    Item { x: 700; y: 450; width: 60; height: 60; Disabled {} }
    Item { x: 780; y: 450; width: 60; height: 60; Debug { anchors.fill: parent } }
}
)";

// The fixed time freezes the hands so that their pixels can be computed. Border widths of 0 let
// the fill colour run right up to the edges that are sampled.
const char* const kClockAndShapes = R"(
import QtQuick 2.15
import pad 0.1
Rectangle {
    width: 600; height: 400
    color: "white"
    property bool debugging: false
    property bool tracing: false
    Item {
        x: 100; y: 100; width: 200; height: 200
        AnalogClock { width: 200; height: 200; color: "white"; fixedTime: new Date(2020, 0, 1, 10, 10, 30) }
    }
    Chevron { objectName: "flat"; x: 350; y: 20; width: 100; height: 50; drawHead: false; drawTail: false; borderWidth: 0; color: "red" }
    Chevron { objectName: "pointed"; x: 350; y: 100; width: 100; height: 50; borderWidth: 0; color: "red" }
    Triangle { x: 350; y: 200; width: 60; height: 60; borderWidth: 0; color: "blue"; borderColor: "white" }
}
)";

// The view is not a member here, because the first test needs a fresh one for each pass. A view
// local to the test body is destroyed before the application is.
class PadComponentPage : public ::testing::Test
{
protected:
    PadComponentPage() : args({"prog"}), app(args.argc(), args.argv())
    {
        pad::registerModule();
        // Paths with the prefixes gfx:, qml: and js: now resolve into the built-in resources. The
        // setting is global to the process and replaces any earlier list for the same prefix.
        QDir::setSearchPaths("gfx", {":/gfx"});
        QDir::setSearchPaths("qml", {":/qml"});
        QDir::setSearchPaths("js", {":/js"});
    }

    // Load failures are reported but do not stop the test. A later call overwrites the same page
    // file, and each view brings its own engine.
    QImage show(pad::View& view, const QByteArray& qml)
    {
        QFile file(dir.file("page.qml"));
        file.open(QIODevice::WriteOnly);
        file.write(qml);
        file.close();
        // The engine must be prepared before the source is set, since loading the page already
        // evaluates its bindings.
        pad::publishFramework(*view.engine());
        view.setSource(QUrl::fromLocalFile(dir.file("page.qml")));
        EXPECT_EQ(view.status(), QQuickView::Ready);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(300); // polish, paint and image loads
        return padtest::grabNextFrame(view);
    }

    QStringList qmlMessages() const { return messages.qmlMessages(); }

    // Declared ahead of the application, the catcher is in place while the application is built
    // and until after it is gone.
    padtest::MessageCatcher messages;
    padtest::Arguments args;
    QApplication app;
    testsupport::TempDir dir{"pad-components"};
};

bool isDark(QRgb p)
{
    // All three channels must be low, so a saturated colour such as pure red does not count as
    // dark, while a slightly blended edge pixel still can.
    return qRed(p) < 90 && qGreen(p) < 90 && qBlue(p) < 90;
}

} // namespace

TEST_F(PadComponentPage, EveryComponentLoadsWithoutWarningsAndDebugOverlaysFollowTheFlag)
{
    // The flag is written into the page text, so each value needs a complete new load.
    for (const bool debugging : {false, true}) {
        pad::View view;
        const QImage shot =
            show(view, QByteArray(kEveryComponent).replace("%DEBUGGING%", debugging ? "true" : "false"));
        EXPECT_TRUE(qmlMessages().isEmpty()) << qmlMessages().join('\n').toStdString();
        // The bare box shows its crossed rectangle only when debugging.
        const QColor diagonal(shot.pixel(40, 40));
        // The box starts at x = 10, so its inset outline is at x = 11. The height 40 is the middle
        // of its side.
        const QColor border(shot.pixel(11, 40)); // the overlay is inset by one pixel
        // Inside the 60 pixel box this is (15, 40), where the diagonals pass at heights 15 and 45.
        // It stays black in both passes, which shows that the overlay is drawn in lines and not
        // filled.
        const QColor inside(shot.pixel(25, 50)); // on neither diagonal
        if (debugging) {
            EXPECT_NE(diagonal, QColor(Qt::black));
            EXPECT_NE(border, QColor(Qt::black));
        } else {
            EXPECT_EQ(diagonal, QColor(Qt::black));
            EXPECT_EQ(border, QColor(Qt::black));
        }
        // Checked for both flag values, unlike the two samples above.
        EXPECT_EQ(inside, QColor(Qt::black));
    }
}

TEST_F(PadComponentPage, ClockHandsAndShapesLandWhereTheirGeometrySays)
{
    pad::View view;
    const QImage shot = show(view, kClockAndShapes);
    EXPECT_TRUE(qmlMessages().isEmpty()) << qmlMessages().join('\n').toStdString();

    // 10:10:30 on a clock of 200 pixels centred at (200, 200): the hands, clockwise from twelve,
    // at 305.25 (hour, 40 px), 63 (minute, 72 px) and 180 degrees (second, 76 px).
    const QPointF centre(200, 200);
    // Turns a clockwise angle from twelve and a distance into a pixel. The cosine is subtracted
    // because y grows downwards: 180 degrees at 50 pixels gives (200, 250). Rounding keeps tiny
    // floating point errors from shifting the sample by a pixel.
    auto along = [&](double degrees, double distance) {
        const double a = degrees * M_PI / 180.0;
        return shot.pixel(int(std::lround(centre.x() + distance * std::sin(a))),
                          int(std::lround(centre.y() - distance * std::cos(a))));
    };
    // The hour hand is at 10 * 30 + 10 * 0.5 + 30 / 120 = 305.25 degrees and the minute hand at 10
    // * 6 + 30 * 0.1 = 63. The distances tested stay short of the hand lengths, 40 and 72.
    EXPECT_TRUE(isDark(along(305.25, 20)));
    EXPECT_TRUE(isDark(along(305.25, 35)));
    EXPECT_FALSE(isDark(along(305.25, 55))); // beyond the hour hand
    EXPECT_TRUE(isDark(along(63, 30)));
    EXPECT_TRUE(isDark(along(63, 65)));
    // The second hand is thin: take the reddest pixel across it.
    int reddest = -255;
    for (int dx = -2; dx <= 2; ++dx) {
        const QRgb p = shot.pixel(200 + dx, 250);
        // Red minus green is 0 for white, grey or black and 255 for pure red, so neither the clock
        // face nor a dark hand can pass for the second hand.
        reddest = std::max(reddest, qRed(p) - qGreen(p));
    }
    EXPECT_GT(reddest, 100);
    // 120 degrees lies between the minute and second hands, 240 between the second and hour hands.
    EXPECT_FALSE(isDark(along(120, 40))); // no hand there
    EXPECT_FALSE(isDark(along(240, 40)));

    // A chevron without head and tail is a plain rectangle; with them it has a notch and a point.
    for (const QPoint p : {QPoint(352, 45), QPoint(447, 45), QPoint(400, 22), QPoint(400, 68)})
        EXPECT_EQ(QColor(shot.pixel(p)), QColor(Qt::red)) << p.x() << "," << p.y();
    // This chevron covers x 350 to 450 and y 100 to 150. The notch is sampled 3 pixels above the
    // middle of the bottom edge, the missing corner 2 pixels in from the top left.
    EXPECT_NE(QColor(shot.pixel(400, 147)), QColor(Qt::red)); // the tail's notch
    EXPECT_NE(QColor(shot.pixel(352, 102)), QColor(Qt::red)); // beside the head's point
    // The middle lies between notch and point and must still be filled; otherwise the two checks
    // above would also pass for an empty shape.
    EXPECT_EQ(QColor(shot.pixel(400, 125)), QColor(Qt::red));
    // A triangle without border is filled only.
    EXPECT_EQ(QColor(shot.pixel(380, 245)), QColor(Qt::blue));
    // Two pixels in from the lower left corner. The border colour is white, so a border drawn in
    // spite of its zero width would show up here.
    EXPECT_EQ(QColor(shot.pixel(352, 258)), QColor(Qt::blue));
}
