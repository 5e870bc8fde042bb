/*
 * Exercises the canvas and painting items as a page would use them, mostly by loading QML into a
 * shown view and comparing grabbed pixels with positions worked out by hand. The page tests call
 * load() before pixel() or child(), because both helpers read the view that load() fills. Events
 * run only inside the waits, so timers and repaints can be counted exactly between them. The last
 * test needs no window: it wraps a plain QPainter on an image and renders an item straight to an
 * image.
 */
#include "PadTestSupport.h"

#include <pad/canvas.h>
#include <pad/context2d.h>
#include <pad/module.h>
#include <pad/painting.h>
#include <pad/view.h>

#include <ntk/utils/debug.h>

#include <testsupport/TempDir.h>

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// How long a due canvas timer, or a requested frame, may take on a loaded machine.
constexpr int kTimerTimeoutMs = 60000;

// Loads a page into a shown view and waits for its first frame.
class PadPage : public ::testing::Test
{
protected:
    // Registration has to happen before any page is loaded, or the pad import in the QML would not
    // resolve.
    PadPage() : args({"prog"}), app(args.argc(), args.argv()) { pad::registerModule(); }

    // Returns the root item, or null if the page did not load: the checks inside are non-fatal, so
    // a broken page is reported with its messages and the test carries on.
    QQuickItem* load(const QByteArray& qml, int width = 300, int height = 200)
    {
        QFile file(dir.file("page.qml"));
        file.open(QIODevice::WriteOnly);
        file.write(qml);
        file.close();
        // Uncovered parts of the window read as black, which later tests use to tell a gap or a
        // clipped edge from an item.
        view.setColor(Qt::black);
        view.resize(width, height);
        view.setSource(QUrl::fromLocalFile(dir.file("page.qml")));
        EXPECT_EQ(view.status(), QQuickView::Ready) << messages.messages().join('\n').toStdString();
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        settle();
        return view.rootObject();
    }

    // Lets timers, polish and a frame run.
    void settle()
    {
        // The spy exists before the update is requested, so the swap that follows cannot be
        // missed.
        QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
        // Asks for a frame even if nothing in the scene changed; otherwise the wait below could
        // run its full two seconds for a swap that never comes.
        view.update();
        swapped.wait(2000);
        QTest::qWait(30);
    }

    // Grabs the whole window anew on each call, so the value shows the scene at that moment.
    // Coordinates index the grabbed image and match item coordinates at a device pixel ratio of 1.
    // Alpha is dropped by the conversion.
    QColor pixel(int x, int y) { return QColor(view.grabWindow().pixel(x, y)); }
    // Null if no object has that name or if it has another type. A page must be loaded, since the
    // root is dereferenced.
    template <typename T>
    T* child(const char* name) { return view.rootObject()->findChild<T*>(name); }

    // Member order matters. The arguments must outlive the application, which keeps references to
    // them, and the view needs a living application, so it is built last and destroyed first.
    padtest::MessageCatcher messages;
    padtest::Arguments args;
    QApplication app;
    testsupport::TempDir dir{"pad-page"};
    pad::View view;
};

} // namespace

// The script calls endPainting() while the blur is still 2 and resets it afterwards; in the other
// order the painting would end with a blur of zero, which gives no shadow.
TEST_F(PadPage, CanvasPageDrawsPathsCirclesTextGradientsAndShadows)
{
    load(R"(
import QtQuick 2.15
import pad 0.1 as Pad
Item {
    width: 300; height: 200
    Pad.Canvas {
        objectName: "canvas"
        width: 300; height: 200
        color: "white"
        onPaint: {
            var c = getContext()
            c.fillStyle = "blue"
            c.beginPath(); c.moveTo(10, 10); c.lineTo(60, 10); c.lineTo(10, 60); c.closePath(); c.fill()
            c.fillStyle = "green"
            c.beginPath(); c.arc(120, 40, 20, 0, 2 * Math.PI, true); c.fill()
            var g = c.createLinearGradient(200, 0, 290, 0)
            g.addColorStop(0, "red"); g.addColorStop(1, "yellow")
            c.fillStyle = g
            c.fillRect(200, 10, 90, 40)
            c.fillStyle = "black"; c.font = "bold 24px Sans"
            c.fillText("Pad", 10, 150)
            c.shadowColor = "#ff00ff"; c.shadowOffsetX = 10; c.shadowOffsetY = 10; c.shadowBlur = 2
            c.fillStyle = "#000000"; c.fillRect(150, 120, 40, 40)
            c.endPainting()
            c.shadowBlur = 0
        }
    }
}
)");
    EXPECT_EQ(pixel(20, 20), QColor(Qt::blue));
    // The diagonal runs where x + y = 70: (20, 20) sums to 40 and is inside, (55, 55) sums to 110
    // and is outside.
    EXPECT_EQ(pixel(55, 55), QColor(Qt::white)); // the other side of the triangle's diagonal
    EXPECT_EQ(pixel(120, 40), QColor("green"));
    EXPECT_EQ(pixel(120, 24), QColor("green")); // a full circle, not an empty arc
    // The gradient spans x 200 to 290, so x = 202 is about 2% along and still nearly pure red,
    // while x = 288 is about 98% along, where green has risen close to 255.
    const QColor left = pixel(202, 30), right = pixel(288, 30);
    EXPECT_GT(left.red(), 200);
    EXPECT_LT(left.green(), 60);
    EXPECT_GT(right.green(), 200);
    int dark = 0;
    // Glyph shapes depend on the installed fonts, so dark pixels are counted in a box above and
    // around the baseline at y = 150 instead of testing single positions.
    for (int x = 10; x < 70; ++x)
        for (int y = 125; y < 155; ++y)
            dark += pixel(x, y).lightness() < 80;
    EXPECT_GT(dark, 30); // the text
    EXPECT_EQ(pixel(170, 140), QColor(Qt::black)); // content over its shadow
    // The square covers 150 to 190 by 120 to 160, its shadow 160 to 200 by 130 to 170. The point
    // (195, 165) is therefore in the shadow but clear of the square. Ranges allow for the blur.
    const QColor shadow = pixel(195, 165);
    EXPECT_GT(shadow.red(), 150);
    EXPECT_GT(shadow.blue(), 150);
    EXPECT_LT(shadow.green(), 120);
    EXPECT_TRUE(messages.messages().filter("QML").isEmpty()) << messages.messages().join('\n').toStdString();
}

TEST_F(PadPage, CanvasContextSizeFillModeAndColour)
{
    load(R"(
import QtQuick 2.15
import pad 0.1 as Pad
Item {
    width: 300; height: 200
    Pad.Canvas { objectName: "red"; x: 0; y: 0; width: 50; height: 40; color: "red" }
    Pad.Canvas { objectName: "fractional"; x: 60; y: 0; width: 100.5; height: 40 }
}
)");
    // Before any drawing the canvas shows its colour.
    EXPECT_EQ(pixel(25, 20), QColor(Qt::red));
    EXPECT_EQ(pixel(55, 20), QColor(Qt::black));

    auto* fractional = child<Canvas>("fractional");
    ASSERT_NE(fractional, nullptr);
    // The backing surface has whole pixels: an item 100.5 wide gets a context 100 wide.
    EXPECT_EQ(fractional->context()->width(), 100);
    EXPECT_EQ(fractional->getContext(), fractional->getContext("2d"));
    EXPECT_EQ(fractional->getContext("3d"), nullptr);
    // Context names are case sensitive, and an unknown one gives null.
    EXPECT_EQ(fractional->getContext("2D"), nullptr);

    // The canvas keeps its proportions and is centred in the item. Fitting 100x100 into 200x100
    // takes the smaller factor, 1, and leaves (200 - 100) / 2 = 50 on the left. Cropping takes the
    // larger factor, 2, and starts at (100 - 200) / 2 = -50.
    EXPECT_EQ(Canvas::scaledTarget(QSizeF(200, 100), QSize(100, 100), Canvas::PreserveAspectFit),
              QRectF(50, 0, 100, 100));
    EXPECT_EQ(Canvas::scaledTarget(QSizeF(200, 100), QSize(100, 100), Canvas::PreserveAspectCrop),
              QRectF(0, -50, 200, 200));
    EXPECT_EQ(Canvas::scaledTarget(QSizeF(100.5, 40), QSize(100, 40), Canvas::Stretch), QRectF(0, 0, 100.5, 40));

    QSignalSpy colorChanged(fractional, &Canvas::colorChanged);
    QSignalSpy fillModeChanged(fractional, &Canvas::fillModeChanged);
    // Writing back the present value must stay silent. This also pins Stretch as the initial fill
    // mode, since setting it emits nothing.
    fractional->setColor(fractional->color());
    fractional->setFillMode(Canvas::Stretch);
    EXPECT_EQ(colorChanged.count(), 0);
    EXPECT_EQ(fillModeChanged.count(), 0);
    fractional->setFillMode(Canvas::Tile);
    EXPECT_EQ(fillModeChanged.count(), 1);
}

TEST_F(PadPage, CanvasTimersBehaveLikeTheBrowsers)
{
    load(R"(
import QtQuick 2.15
import pad 0.1 as Pad
Item {
    property int once: 0
    property int ticks: 0
    function tick() { ticks++ }
    Pad.Canvas { objectName: "canvas"; width: 10; height: 10 }
    Pad.Canvas { objectName: "doomed"; width: 10; height: 10 }
}
)");
    QObject* root = view.rootObject();
    auto* canvas = child<Canvas>("canvas");
    auto* doomed = child<Canvas>("doomed");
    ASSERT_TRUE(canvas && doomed);
    QQmlEngine& engine = *view.engine();
    // The outer function binds the root, giving a handler that takes no arguments, as a timer
    // callback must.
    QJSValue once = engine.evaluate("(function(root) { return function() { root.once++ } })").call({engine.newQObject(root)});
    QJSValue tick = engine.toScriptValue(root).property("tick");
    ASSERT_TRUE(once.isCallable());
    ASSERT_TRUE(tick.isCallable());
    // Wrapping an object for JavaScript can make the garbage collector its owner if it has no
    // parent. Explicit C++ ownership keeps the root alive for the view.
    QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
    // The count is static, not per canvas, so the checks compare against this starting value.
    const int before = CanvasTimer::activeCount();

    // Even a delay of 0 waits for the event loop, which is why the timer still counts as active
    // three lines on.
    canvas->setTimeout(once, 0);
    canvas->setInterval(QJSValue(42), 100); // not a function: ignored
    canvas->clearInterval(QJSValue(42));
    EXPECT_EQ(CanvasTimer::activeCount(), before + 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return root->property("once").toInt() >= 1; }, kTimerTimeoutMs));
    EXPECT_EQ(root->property("once").toInt(), 1);
    EXPECT_EQ(CanvasTimer::activeCount(), before);

    // Two intervals of one handler; one clear stops only the older (the fast one here).
    canvas->setInterval(tick, 20);
    canvas->setInterval(tick, 1000);
    EXPECT_EQ(CanvasTimer::activeCount(), before + 2);
    // A timer is found by its handler, oldest first: of the two intervals the 20 ms one goes and
    // the 1000 ms one stays.
    canvas->clearInterval(tick);
    EXPECT_EQ(CanvasTimer::activeCount(), before + 1);
    QList<CanvasTimer*> running; // cleared ones stop at once and go later
    // Timers are direct children of their canvas, so the other canvas's timers cannot turn up
    // here. The active check leaves out cleared ones still waiting for deletion.
    for (CanvasTimer* timer : canvas->findChildren<CanvasTimer*>(QString(), Qt::FindDirectChildrenOnly))
        if (timer->isActive())
            running << timer;
    ASSERT_EQ(running.size(), 1);
    EXPECT_EQ(running.front()->interval(), 1000) << "the slow one is left";
    root->setProperty("ticks", 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return root->property("ticks").toInt() >= 1; }, kTimerTimeoutMs));
    // Either clear function stops either kind of timer; here clearTimeout() ends an interval.
    canvas->clearTimeout(tick);
    EXPECT_EQ(CanvasTimer::activeCount(), before);

    // An image object announces every source it is given, the same one included.
    CanvasImage image;
    QSignalSpy source(&image, &CanvasImage::sourceChanged);
    image.setSrc(":/gfx/pad/bg.png");
    image.setSrc(":/gfx/pad/bg.png");
    EXPECT_EQ(source.count(), 2);
    EXPECT_EQ(image.width(), 100);
    // A source that cannot be loaded drops the earlier picture, so the width goes from 100 to 0.
    image.setSrc("missing.png");
    EXPECT_EQ(image.width(), 0);

    // A destroyed canvas's timers never fire.
    doomed->setInterval(tick, 10);
    // Deleting the item directly also takes it out of its parent, so the view will not delete it
    // again.
    delete doomed;
    EXPECT_EQ(CanvasTimer::activeCount(), before);
    root->setProperty("ticks", 0);
    // Six periods of the 10 ms interval, long enough for a surviving timer to show itself.
    QTest::qWait(60);
    EXPECT_EQ(root->property("ticks").toInt(), 0);
}

TEST_F(PadPage, UnqualifiedCanvasComesFromTheLastImport)
{
    // Qt Quick 2 has a Canvas of its own. Unqualified, the module imported last provides the
    // name; the framework's pages import pad under a qualifier so that it is never a question.
    struct Case
    {
        const char* imports;
        // Whether the plain name Canvas should resolve to the class from pad.
        bool pads;
    };
    const Case cases[] = {
        {"import QtQuick 2.15\nimport pad 0.1\n", true},
        {"import pad 0.1\nimport QtQuick 2.15\n", false},
    };
    for (const Case& c : cases) {
        QQmlComponent component(view.engine());
        component.setData(QByteArray(c.imports) + "Canvas {}", QUrl());
        // The caller owns what create() returns. Declared after its component, the object is also
        // destroyed before it.
        std::unique_ptr<QObject> object(component.create());
        ASSERT_TRUE(object) << component.errorString().toStdString();
        EXPECT_EQ(qobject_cast<Canvas*>(object.get()) != nullptr, c.pads) << c.imports;
    }
    QQmlComponent qualified(view.engine());
    // QtQuick comes last here, the order that loses in the table above, yet the qualifier still
    // picks pad's type.
    qualified.setData("import pad 0.1 as Pad\nimport QtQuick 2.15\nPad.Canvas {}", QUrl());
    std::unique_ptr<QObject> ours(qualified.create());
    EXPECT_NE(qobject_cast<Canvas*>(ours.get()), nullptr) << qualified.errorString().toStdString();
}

TEST_F(PadPage, PaintingDrawsThroughTransformsAndRestoresThePainter)
{
    // The line is stroked under translate(40, 40) and scale(100, 100): its ends 0 and 1 land at x
    // 40 and 140, its height 0.5 at y 90, and its width 0.04 becomes 4 pixels. Adding the item's
    // position (30, 20) gives the window positions sampled below.
    load(R"(
import QtQuick 2.15
import pad 0.1
Item {
    width: 300; height: 200
    property var transforms: []
    Painting {
        objectName: "painting"
        x: 30; y: 20; width: 200; height: 100
        onPaint: {
            transforms.push(painter.getTransform())
            painter.fillStyle = "yellow"
            painter.fillRect(0, 0, 20, 20)
            painter.strokeStyle = "red"
            painter.lineWidth = 0.04
            painter.beginPath(); painter.moveTo(0, 0.5); painter.lineTo(1, 0.5)
            painter.translate(40, 40)
            painter.scale(100, 100)
            painter.stroke()          // the path takes the transform in force now
            painter.setTransform(1, 0, 0, 1, 0, 0)
            painter.fillStyle = "blue"
            painter.fillRect(25, 90, 10, 10) // relative to the view, across the item's left edge
        }
    }
}
)");
    EXPECT_EQ(pixel(40, 30), QColor(Qt::yellow));
    EXPECT_EQ(pixel(30 + 90, 20 + 90), QColor(Qt::red));
    EXPECT_EQ(pixel(30 + 139, 20 + 90), QColor(Qt::red));
    EXPECT_NE(pixel(30 + 145, 20 + 90), QColor(Qt::red));
    // The blue square spans x 25 to 35 in the view while the item starts at x = 30, so only its
    // right half is visible.
    EXPECT_EQ(pixel(32, 95), QColor(Qt::blue));
    EXPECT_EQ(pixel(27, 95), QColor(Qt::black)); // outside the item: cut off

    // Each pass starts from the item's placement again.
    auto* painting = child<Painting>("painting");
    painting->repaint();
    // Reads the property afresh on each call, because the converted list is a copy that would not
    // grow.
    auto passes = [&] { return view.rootObject()->property("transforms").toList(); };
    // The second pass runs before the next frame, which a loaded machine may draw late.
    EXPECT_TRUE(QTest::qWaitFor([&] { return passes().size() >= 2; }, kTimerTimeoutMs));
    const QVariantList transforms = passes();
    ASSERT_GE(transforms.size(), 2);
    // The script leaves the transform at identity, so a pass that inherited the earlier state
    // would not start at (30, 20).
    for (const QVariant& t : transforms)
        EXPECT_EQ(t.value<QTransform>(), QTransform::fromTranslate(30, 20));
}

TEST(PadPainter, MapsStylesPensAndColours)
{
    padtest::Arguments args({"prog"});
    QGuiApplication app(args.argc(), args.argv());
    Painting painting;
    painting.setSize(QSizeF(80, 60));
    QSignalSpy colorChanged(&painting, &Painting::colorChanged);
    painting.setColor(Qt::transparent);
    painting.setColor(Qt::transparent);
    // Unlike the canvas, a Painting announces its colour even when it is unchanged.
    EXPECT_EQ(colorChanged.count(), 2); // every time

    QImage surface(80, 60, QImage::Format_ARGB32_Premultiplied);
    surface.fill(Qt::black);
    QPainter qpainter(&surface);
    // This pen-less state is saved here so that the restore() further down has something to return
    // to, which is what makes the later stroke warn.
    qpainter.setPen(Qt::NoPen);
    qpainter.save();
    {
        Painter painter(&painting, &qpainter);
        EXPECT_NE(qpainter.pen().style(), Qt::NoPen); // a plain pen to start with
        // Cap and join names the painter does not know read back as butt and miter.
        painter.setLineCap("triangle");
        EXPECT_EQ(painter.lineCap(), "butt");
        painter.setLineJoin("sharp");
        EXPECT_EQ(painter.lineJoin(), "miter");
        painter.setLineCap("square");
        EXPECT_EQ(painter.lineCap(), "square");
        EXPECT_EQ(painter.unmap(QPointF(0, 0)), QPointF(0, 0));
        painter.translate(40, 30);
        // unmap() goes from surface to user coordinates and map() the other way: with the origin
        // moved to (40, 30), surface (0, 0) is user (-40, -30) and user (1, 1) is surface (41,
        // 31).
        EXPECT_EQ(painter.unmap(QPointF(0, 0)), QPointF(-40, -30));
        EXPECT_EQ(painter.map(QPointF(1, 1)), QPointF(41, 31));
        painter.restore(); // back to the caller's pen-less state

        testsupport::TempDir dir("pad-painter");
        const QString log = dir.file("log.txt");
        ntk::setLogFile(log.toStdString());
        painter.moveTo(0, 0);
        painter.lineTo(10, 0);
        painter.stroke();
        ntk::setLogFile("");
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The whole log is compared, so building the path must write nothing and the stroke
        // exactly one line.
        EXPECT_EQ(file.readAll().toStdString(), "Warning: Painter: Stroking with no pen.\n");
    }
    qpainter.end();

    // clearRect paints the item's colour; transparent leaves the surface as it was.
    painting.setColor(Qt::white);
    // paint is overloaded, so the signature has to be picked explicitly. The connection stays in
    // place for both renders below.
    QObject::connect(&painting, qOverload<Painter*>(&Painting::paint), [](Painter* p) {
        p->clearRect(0, 0, 10, 10);
    });
    QImage drawn = painting.render();
    EXPECT_EQ(QColor(drawn.pixel(5, 5)), QColor(Qt::white));
    painting.setColor(Qt::transparent);
    drawn = painting.render();
    EXPECT_EQ(qAlpha(drawn.pixel(5, 5)), 0);
}
