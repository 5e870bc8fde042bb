/*
 * Draws GL and image items in a shown window and checks the calls they get, the signals they send
 * and the pixels they leave. A drawing test makes the QApplication first, then a Page, then its
 * items, so the items are destroyed before the view and the view before the application.
 * Page::nextFrame drives the frames one swap at a time. ProbeItem may be painted on a render
 * thread, so tests read its lists under its mutex.
 */
#include "PadTestSupport.h"

#include <pad/image_item.h>
#include <pad/module.h>
#include <pad/test_cube_item.h>
#include <pad/view.h>

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QThread>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <GL/gl.h>

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

namespace {

// Records what the framework asks of a GL item, and what the GL state looks like inside paintGL.
class ProbeItem : public pad::Item
{
public:
    // Guards the lists and paintThread. It is not recursive, so note() must not be called while it
    // is held.
    std::mutex mutex;
    QStringList calls;
    // Both depth lists get one entry per paint, a throwing paint included.
    std::vector<int> modelviewDepths;
    std::vector<int> attribDepths;
    // The slow flag as each paint begins, before that paint's own time can count.
    std::vector<bool> slowSeenAtStart;
    std::atomic<int> throwOnPaint{0}; // the next n paints throw
    QThread* paintThread = nullptr;

protected:
    void initializeGL(pad::View*) override { note("init"); }
    void resizeGL(pad::View*, int w, int h) override { note(QString("resize %1x%2").arg(w).arg(h)); }
    void paintGL(pad::View*) override
    {
        // Read before this paint pushes anything, so leftovers of an earlier draw would show as a
        // greater depth.
        GLint modelview = 0, attrib = 0;
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &modelview);
        glGetIntegerv(GL_ATTRIB_STACK_DEPTH, &attrib);
        {
            std::lock_guard<std::mutex> lock(mutex);
            modelviewDepths.push_back(modelview);
            attribDepths.push_back(attrib);
            slowSeenAtStart.push_back(isRenderingSlowly());
            paintThread = QThread::currentThread();
            // Appended directly, because note() would lock the mutex a second time.
            calls << "paint";
        }
        // Leave state behind that the framework must take back.
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glPushAttrib(GL_ALL_ATTRIB_BITS);
        // Throwing here skips both pops and leaves one extra entry on the matrix stack and one on
        // the attribute stack.
        if (throwOnPaint.load() > 0) {
            --throwOnPaint;
            throw std::runtime_error("paint failed");
        }
        // Popping the attributes first also brings back the matrix mode saved with them,
        // GL_MODELVIEW, so the next pop hits the stack that was pushed.
        glPopAttrib();
        glPopMatrix();
    }

private:
    void note(const QString& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls << call;
    }
};

// A view of a black page, shown and exposed.
struct Page
{
    // A constructor cannot use ASSERT_TRUE, so a view that is not exposed in time is recorded as a
    // failure and the test runs on.
    explicit Page(int width = 480, int height = 480)
    {
        pad::registerModule();
        view.setColor(Qt::black);
        view.resize(width, height);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    // Asks for a frame and waits until it is on screen.
    void nextFrame(QQuickItem* item)
    {
        // The spy must listen before the update is asked for, or a quick swap could be missed. Its
        // wait runs the event loop, which a GUI-thread render loop needs in order to draw.
        QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
        item->update();
        EXPECT_TRUE(swapped.wait(5000));
    }

    pad::View view;
};

// Sum of the three channels, 0 to 765, alpha ignored. It is 0 only for pure black, the page's
// colour, so anything above 0 was drawn by an item.
int brightness(QRgb pixel)
{
    return qRed(pixel) + qGreen(pixel) + qBlue(pixel);
}

} // namespace

TEST(PadGlItem, GlRectangleIsBottomUpInDevicePixels)
{
    struct Case
    {
        QRectF scene;
        // In logical pixels, like the scene rectangle; the ratio scales both.
        int viewportHeight;
        qreal ratio;
        QRect expected;
    };
    // The bottom edge is measured from the viewport's foot: 480 - (20 + 50) = 410, and at ratio 2
    // it is 960 - (40 + 100) = 820. Fractions are cut off, not rounded: 480 - 20.2 - 50.5 = 409.3
    // gives 409, and a width of 100.9 gives 100.
    const Case cases[] = {
        {{10, 20, 100, 50}, 480, 1.0, {10, 410, 100, 50}},
        {{10, 20, 100, 50}, 480, 2.0, {20, 820, 200, 100}},
        {{10.7, 20.2, 100.9, 50.5}, 480, 1.0, {10, 409, 100, 50}},
        {{0, 0, 480, 480}, 480, 1.5, {0, 0, 720, 720}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pad::Item::glRectangle(c.scene, c.viewportHeight, c.ratio), c.expected);
}

TEST(PadGlItem, TestCubeDrawsOnlyInsideItsRectangle)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    Page page;
    pad::TestCubeItem cube;
    cube.setParentItem(page.view.contentItem());
    cube.setPosition(QPointF(100, 60));
    cube.setSize(QSizeF(240, 200));
    page.nextFrame(&cube);
    const QImage shot = page.view.grabWindow();
    // The scan below compares image pixels with item coordinates, which holds only at a device
    // pixel ratio of 1. On a scaled display the test stops here.
    ASSERT_EQ(shot.size(), QSize(480, 480));

    const QRect inside(100, 60, 240, 200);
    int lit = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const int b = brightness(shot.pixel(x, y));
            // A fatal check, so the first stray pixel ends the test instead of reporting
            // thousands.
            if (!inside.contains(x, y))
                ASSERT_EQ(b, 0) << "outside the item at " << x << "," << y;
            else if (b > 0)
                ++lit;
        }
    }
    // A tenth of 240 x 200 is 4800 pixels.
    EXPECT_GT(lit, inside.width() * inside.height() / 10); // the cube fills a good part of it
    EXPECT_GT(brightness(shot.pixel(inside.center())), 0);

    // Resetting the angle gives 60; writing it emits nothing.
    QSignalSpy angleChanged(&cube, &pad::TestCubeItem::angleChanged);
    // Moving the angle away first shows that the 60 comes from the reset and not from an untouched
    // start value.
    cube.setAngle(10);
    cube.resetAngle();
    EXPECT_EQ(cube.angle(), 60.0);
    EXPECT_EQ(angleChanged.count(), 0);
}

// A page that slides moves its GL item without asking the item for a frame: the item draws where
// it is now, not where it was when it last asked.
TEST(PadGlItem, DrawsWhereItIsAfterAnAncestorMoved)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    Page page;
    QQuickItem slide(page.view.contentItem());
    slide.setSize(QSizeF(480, 480));
    pad::TestCubeItem cube(&slide);
    cube.setPosition(QPointF(20, 20));
    cube.setSize(QSizeF(160, 160));
    // Puts the cube on screen at its old place, (20, 20), so that a stale position would have
    // somewhere to show.
    page.nextFrame(&cube);
    // Only the parent moves and the cube gets no update(). The cube now starts at 260 + 20 = 280,
    // clear of its old square, which ended at 180.
    slide.setPosition(QPointF(260, 260));
    const QImage shot = page.view.grabWindow();
    const QRect now(280, 280, 160, 160);
    int litOutside = 0, litInside = 0;
    // The conditional picks which counter to raise, and the comparison adds 1 for a lit pixel or 0
    // for a black one.
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            (now.contains(x, y) ? litInside : litOutside) += brightness(shot.pixel(x, y)) > 0;
    EXPECT_EQ(litOutside, 0);
    EXPECT_GT(litInside, now.width() * now.height() / 10);
}

TEST(PadGlItem, InitialisesOncePaintsAndResizesToItsOwnSize)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    Page page;
    ProbeItem probe;
    probe.setParentItem(page.view.contentItem());
    probe.setPosition(QPointF(10, 20));
    // Fractional on purpose: resizeGL must get 300 x 200, while aspectRatio() keeps the exact
    // 300.7 / 200.2.
    probe.setSize(QSizeF(300.7, 200.2));
    page.nextFrame(&probe);
    page.nextFrame(&probe);
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        // At least three, since the window may draw more frames than were asked for.
        ASSERT_GE(probe.calls.size(), 3);
        // No resize comes before the first paints; resizeGL is expected only once the view changes
        // size.
        EXPECT_EQ(probe.calls.mid(0, 3), (QStringList{"init", "paint", "paint"}));
        // Emptied so that the checks after the view resize see only later calls.
        probe.calls.clear();
    }
    EXPECT_TRUE(probe.hasGLContext());
    EXPECT_NEAR(probe.aspectRatio(), 300.7 / 200.2, 1e-12);

    // A view resize hands the item's own size, truncated, to resizeGL before the next paint.
    QSignalSpy swapped(&page.view, &QQuickWindow::frameSwapped);
    page.view.resize(640, 400);
    // The lock is held just for each look at the list, so a render thread can add its calls
    // between polls.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        std::lock_guard<std::mutex> lock(probe.mutex);
        return probe.calls.contains("paint");
    }, 5000));
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        EXPECT_EQ(probe.calls.first(), "resize 300x200");
        // A new size must not initialise the item again.
        EXPECT_FALSE(probe.calls.contains("init"));
        // Which render loop drew it: the GUI thread (basic loop) or a render thread.
        std::cout << "render loop: "
                  << (probe.paintThread == QThread::currentThread() ? "basic (GUI thread)" : "threaded")
                  << std::endl;
    }

    // Out of the scene: no views.
    probe.setParentItem(nullptr);
    EXPECT_FALSE(probe.hasGLContext());
}

TEST(PadGlItem, FifthSlowDrawFlagsSlowRenderingForGood)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    Page page;
    ProbeItem probe;
    // The clock advances 600 ms per reading: every draw seems to take 600 ms.
    std::atomic<qint64> clock{0};
    // fetch_add returns the old value, so the readings are 600, 1200, 1800 and so on. The clock is
    // set before the item enters the scene, so the first draw is timed with it too.
    probe.setFrameClock([&] { return clock.fetch_add(600) + 600; });
    QSignalSpy flagged(&probe, &pad::Item::slowRenderingChanged);
    probe.setParentItem(page.view.contentItem());
    probe.setSize(QSizeF(50, 50));
    for (int i = 0; i < 7; ++i)
        page.nextFrame(&probe);
    int expected = 0;
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        ASSERT_GE(probe.slowSeenAtStart.size(), 7u);
        // The fifth slow draw sets the flag, but only after its paint has looked at it. Index 5,
        // the sixth draw, is therefore the first to see it.
        for (size_t draw = 0; draw < probe.slowSeenAtStart.size(); ++draw)
            EXPECT_EQ(probe.slowSeenAtStart[draw], draw >= 5) << "draw " << draw + 1;
        // One signal is expected for the fifth draw and for each one after it: 7 draws give 3.
        expected = int(probe.slowSeenAtStart.size()) - 4;
    }
    EXPECT_TRUE(probe.isRenderingSlowly());
    EXPECT_EQ(probe.property("slowRendering").toDouble(), 1.0);
    // Queued from the render thread, if there is one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return flagged.count() >= expected; }, 60000)) << flagged.count();
    // The wait ends at the expected number or above, so this catches signals beyond it.
    EXPECT_EQ(flagged.count(), expected);
}

TEST(PadGlItem, ThrowingPaintStillRestoresTheGlState)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    Page page;
    ProbeItem probe;
    probe.setParentItem(page.view.contentItem());
    probe.setSize(QSizeF(50, 50));
    // The first three paints throw and the later ones finish, so the depths cover draws after a
    // failure and after a success.
    probe.throwOnPaint = 3;
    for (int i = 0; i < 5; ++i)
        page.nextFrame(&probe);
    std::lock_guard<std::mutex> lock(probe.mutex);
    ASSERT_GE(probe.modelviewDepths.size(), 5u);
    // Had the framework not taken the state back, the second draw would already start one level
    // deeper on both stacks.
    for (size_t i = 1; i < probe.modelviewDepths.size(); ++i) {
        EXPECT_EQ(probe.modelviewDepths[i], probe.modelviewDepths[0]) << "draw " << i + 1;
        EXPECT_EQ(probe.attribDepths[i], probe.attribDepths[0]) << "draw " << i + 1;
    }
    // Reaching 0 shows that the item was still painted after each exception.
    EXPECT_EQ(probe.throwOnPaint.load(), 0);
}

TEST(PadImageItem, FitsTheImageAndCentresIt)
{
    struct Case
    {
        QSizeF bounds;
        // With both false the bounds are not used and the image keeps its own size.
        bool hasWidth, hasHeight;
        QSize image;
        QRectF expected;
    };
    // The smaller scale wins: 400 x 400 in 200 x 100 takes min(0.5, 0.25), giving 100 x 100 with
    // 50 free on each side. For 400 x 100 it is 0.5, giving 200 x 50 with 25 above and below. An
    // empty image gives an empty rectangle.
    const Case cases[] = {
        {{200, 100}, true, true, {400, 400}, {50, 0, 100, 100}},
        {{200, 100}, true, true, {400, 100}, {0, 25, 200, 50}},
        {{0, 0}, false, false, {64, 32}, {-32, -16, 64, 32}}, // own size, centred on the origin
        {{200, 100}, true, true, {0, 0}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pad::ImageItem::targetRect(c.bounds, c.hasWidth, c.hasHeight, c.image), c.expected);
}

TEST(PadImageItem, SignalsImageEveryTimeAndRatioOnChange)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    pad::ImageItem item;
    QSignalSpy image(&item, &pad::ImageItem::imageChanged);
    QSignalSpy ratio(&item, &pad::ImageItem::aspectRatioChanged);
    EXPECT_EQ(item.aspectRatio(), 0.0);
    // Both images are 4:3, so the ratio changes once, from 0 to 4/3, while imageChanged comes
    // twice.
    item.setImage(QImage(640, 480, QImage::Format_RGB32));
    item.setImage(QImage(320, 240, QImage::Format_RGB32));
    EXPECT_EQ(image.count(), 2);
    ASSERT_EQ(ratio.count(), 1);
    EXPECT_NEAR(ratio[0][0].toDouble(), 4.0 / 3.0, 1e-12);
}

TEST(PadImageItem, ShowsTheImageScaledInTheWindow)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    Page page(400, 300);
    pad::ImageItem item;
    item.setParentItem(page.view.contentItem());
    item.setPosition(QPointF(100, 100));
    item.setSize(QSizeF(200, 100));
    QImage red(400, 400, QImage::Format_RGB32);
    red.fill(Qt::red);
    item.setImage(red);
    page.nextFrame(&item);
    const QImage shot = page.view.grabWindow();
    // Drawn 100 x 100 at (50, 0) inside the item.
    EXPECT_EQ(QColor(shot.pixel(155, 105)), QColor(Qt::red));
    // The square covers 150 to 249 across and 100 to 199 down in the window, so this point and the
    // one before lie just inside opposite corners.
    EXPECT_EQ(QColor(shot.pixel(245, 195)), QColor(Qt::red));
    // This point and the next are inside the item but beside the picture, where the page must show
    // through.
    EXPECT_EQ(QColor(shot.pixel(145, 150)), QColor(Qt::black));
    EXPECT_EQ(QColor(shot.pixel(255, 150)), QColor(Qt::black));
}

TEST(PadVideoNoise, RunsOnlyWhileVisible)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    pad::VideoNoiseItem noise;
    EXPECT_EQ(noise.frameCount(), 8);
    // It runs from construction, with no parent item and no window.
    EXPECT_TRUE(noise.isRunning());
    // Grey noise: red, green and blue equal, not all the same level.
    QSignalSpy image(&noise, &pad::ImageItem::imageChanged);
    ASSERT_TRUE(image.wait(2000));
    const QImage frame = noise.image();
    ASSERT_EQ(frame.size(), QSize(640, 480));
    QSet<int> levels;
    for (int x = 0; x < 64; ++x) {
        const QRgb p = frame.pixel(x, 7);
        EXPECT_EQ(qRed(p), qGreen(p));
        EXPECT_EQ(qGreen(p), qBlue(p));
        levels.insert(qRed(p));
    }
    // 64 neighbouring pixels must show more than 16 levels, which a flat or striped picture would
    // fail.
    EXPECT_GT(levels.size(), 16);

    noise.setVisible(false);
    // Hiding drops the frames as well as stopping the timer.
    EXPECT_EQ(noise.frameCount(), 0);
    EXPECT_FALSE(noise.isRunning());
    // Forgets the signals sent while it was visible, so the count covers only the hidden time.
    image.clear();
    QTest::qWait(150);
    EXPECT_EQ(image.count(), 0);

    // Declared hidden in QML: no frames, no timer.
    pad::registerModule();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick 2.15\nimport pad 0.1\nVideoNoise { visible: false }", QUrl());
    // Declared after the engine and the component, so the created object is deleted before them.
    std::unique_ptr<QObject> hidden(component.create());
    auto* declared = qobject_cast<pad::VideoNoiseItem*>(hidden.get());
    ASSERT_NE(declared, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(declared->frameCount(), 0);
    EXPECT_FALSE(declared->isRunning());
}
