/*
 * Calls the 2D context directly from C++, with no window and no QML, and inspects the image it
 * draws on. The fixture's canvas provides the context and a white ground, so a pixel counts as
 * painted once it is not white. Drawing shows in the image at once, whereas the change signal
 * arrives only when the event loop runs. The current path is kept across fill, stroke, clip and
 * restore, and several tests build on that.
 */
#include "PadTestSupport.h"

#include <pad/canvas.h>
#include <pad/context2d.h>
#include <pad/module.h>
#include <pad/transform2d.h>

#include <ntk/utils/debug.h>

#include <testsupport/TempDir.h>

#include <QFile>
#include <QGuiApplication>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A context on a canvas of a given size and colour, outside any scene.
class PadContext2D : public ::testing::Test
{
protected:
    PadContext2D() : args({"prog"}), app(args.argc(), args.argv())
    {
        canvas.setColor(Qt::white);
        // No scene lays the canvas out, so the context gets its size by hand. Without one it would
        // have no image to draw on.
        context().setSize(200, 100);
    }

    Context2D& context() { return *canvas.context(); }
    QRgb at(int x, int y) { return context().image().pixel(x, y); }
    // Alpha is dropped in the comparison, so a fully transparent black pixel would also count as
    // painted.
    bool painted(int x, int y) { return QColor(at(x, y)) != QColor(Qt::white); }

    // Lines written to the toolkit's log while `f` runs.
    template <typename F>
    std::string logOf(F f)
    {
        // A new directory for each call keeps lines of earlier calls out of the result. An
        // unreadable or absent log gives an empty string.
        testsupport::TempDir dir("pad-log");
        const QString path = dir.file("log.txt");
        ntk::setLogFile(path.toStdString());
        f();
        ntk::setLogFile("");
        QFile log(path);
        if (!log.open(QIODevice::ReadOnly))
            return std::string();
        return log.readAll().toStdString();
    }

    padtest::Arguments args;
    QGuiApplication app;
    Canvas canvas;
};

} // namespace

TEST_F(PadContext2D, AttributesReadBackTheirCanonicalNames)
{
    struct Case
    {
        const char* property;
        const char* written;
        const char* read;
    };
    // Known names may have another canonical form: copy reads back as source. Unknown names reset
    // the attribute instead of keeping its value: lineJoin goes from bevel to miter when given
    // Round, which also shows that case matters. The shadow colour reads back without its alpha.
    const Case cases[] = {
        {"globalCompositeOperation", "copy", "source"},
        {"globalCompositeOperation", "lighter", "source-over"},
        {"globalCompositeOperation", "multiply", "source-over"},
        {"globalCompositeOperation", "destination-out", "destination-out"},
        {"lineCap", "Round", "butt"},
        {"lineCap", "square", "square"},
        {"lineJoin", "bevel", "bevel"},
        {"lineJoin", "Round", "miter"},
        {"textAlign", "center", "center"},
        {"textBaseline", "top", "top"},
        {"shadowColor", "#80ff8000", "#ff8000"},
    };
    for (const Case& c : cases) {
        // setProperty() returns false for a property the class does not declare, so a misspelt or
        // removed one stops the test instead of passing as a dynamic property.
        ASSERT_TRUE(context().setProperty(c.property, QString(c.written))) << c.property;
        EXPECT_EQ(context().property(c.property).toString(), c.read) << c.property << " = " << c.written;
    }
}

TEST_F(PadContext2D, InvalidTextAttributesWarnAndFallBack)
{
    const std::string align = logOf([&] { context().setTextAlign("justify"); });
    // The entire log is compared, so exactly one warning is allowed. The baseline warning names
    // the rejected value, this one does not.
    EXPECT_EQ(align, "WARNING: Context2D: invalid text align\n");
    EXPECT_EQ(context().textAlign(), "start");
    const std::string baseline = logOf([&] { context().setTextBaseline("ideographic"); });
    EXPECT_EQ(baseline, "WARNING: Context2D: invalid baseline:ideographic\n");
    EXPECT_EQ(context().textBaseline(), "alphabetic");
}

TEST_F(PadContext2D, FontsAreReadPieceByPiece)
{
    const QFont defaults;
    // Pieces that are not given come from the application's default font, here the family and the
    // size.
    context().setFont("italic");
    QFont font;
    // The font reads back in QFont's own string format, not in the CSS form it was set with.
    font.fromString(context().font());
    EXPECT_TRUE(font.italic());
    EXPECT_EQ(font.family(), defaults.family());
    EXPECT_EQ(font.pointSizeF(), defaults.pointSizeF());

    context().setFont("bold 12px Arial");
    font.fromString(context().font());
    EXPECT_EQ(font.family(), "Arial");
    EXPECT_EQ(font.weight(), QFont::Bold);
    // The number is taken as points although the text says px.
    EXPECT_EQ(font.pointSizeF(), 12.0);

    context().setFont("bold 12px Arial "); // a trailing space: an empty last piece
    // The empty last piece is taken as the family. QFont's string starts with the family name,
    // hence nothing before the first comma.
    EXPECT_TRUE(context().font().startsWith(",12,")) << context().font().toStdString();
}

TEST_F(PadContext2D, EmptyContextDrawsNothingButRecordsPaths)
{
    Context2D lone;
    QSignalSpy changed(&lone, &Context2D::changed);
    lone.fillRect(0, 0, 10, 10);
    lone.moveTo(1, 2);
    lone.lineTo(3, 4);
    // Change signals are deferred, so their absence only means something after the event loop has
    // run.
    QTest::qWait(20);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(lone.image().isNull());
    // One element each for moveTo and lineTo: path building does not depend on having a surface.
    EXPECT_EQ(lone.path().elementCount(), 2);
}

TEST_F(PadContext2D, OneChangePerScriptTurnAndNoneWhilePainting)
{
    // Setting the size in the fixture leaves a change pending; it has to be delivered before the
    // spy starts counting.
    QTest::qWait(10); // the size change of the fixture
    QSignalSpy changed(&context(), &Context2D::changed);
    for (int i = 0; i < 50; ++i)
        context().fillRect(i, 0, 1, 1);
    EXPECT_EQ(changed.count(), 0);
    ASSERT_TRUE(changed.wait(1000));
    // Leaves time for a second signal, so that the count of 1 covers all 50 fills.
    QTest::qWait(20);
    EXPECT_EQ(changed.count(), 1);

    // A fill made between these two calls must not announce a change, neither at once nor after
    // the flag is cleared.
    context().setInPaint(true);
    context().fillRect(0, 0, 5, 5);
    context().setInPaint(false);
    QTest::qWait(20);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(context().image().size(), QSize(200, 100));
}

TEST_F(PadContext2D, PathPointsTakeTheTransformOfTheirCall)
{
    context().setStrokeStyle(QString("black"));
    context().setLineWidth(3);
    context().translate(10, 0);
    context().moveTo(0, 5);
    context().translate(100, 0);
    context().lineTo(0, 5);
    // The points are already fixed at x = 10 and x = 10 + 100 = 110. If they were transformed only
    // now, both would fall on (0, 5) and no line would appear between them.
    context().setTransform(QTransform()); // the stroke itself runs under identity
    context().stroke();
    EXPECT_FALSE(painted(5, 5));
    EXPECT_TRUE(painted(12, 5));
    EXPECT_TRUE(painted(60, 5));
    EXPECT_TRUE(painted(108, 5));
    EXPECT_FALSE(painted(115, 5));
}

TEST_F(PadContext2D, FullCircleArcIsAFullTurnAndStartsItsOwnSubpath)
{
    context().setFillStyle(QString("blue"));
    context().moveTo(0, 0);
    // Start and end angle describe the same point, and the sweep must still be a whole turn. With
    // radius 10 the sample 7 above the centre is filled and the one 12 above is not.
    context().arc(50, 50, 10, 0, 2 * M_PI, true);
    context().fill();
    EXPECT_EQ(QColor(at(50, 50)), QColor(Qt::blue));
    EXPECT_EQ(QColor(at(50, 43)), QColor(Qt::blue));
    EXPECT_FALSE(painted(50, 38));
    context().setStrokeStyle(QString("black"));
    // fill() keeps the path, so this strokes the same arc together with the lone starting point.
    context().stroke();
    EXPECT_FALSE(painted(25, 25)); // no line from (0, 0) to the arc's start
}

TEST_F(PadContext2D, PointInPathIsInCanvasPixels)
{
    context().scale(2, 2);
    context().rect(0, 0, 10, 10);
    // The rectangle covers 20 by 20 canvas pixels after scaling. The tested point itself is not
    // scaled: (15, 15) would otherwise become (30, 30) and miss.
    EXPECT_TRUE(context().isPointInPath(15, 15));
    EXPECT_FALSE(context().isPointInPath(25, 25));
}

TEST_F(PadContext2D, SaveRestoreBringBackStyleButNotPath)
{
    context().restore(); // empty stack: nothing
    context().setFillStyle(QString("red"));
    context().save();
    context().setFillStyle(QString("green"));
    // Added after save() and still there after restore(), since the path is not part of the saved
    // state. The fill colour is, so the square comes out red.
    context().rect(0, 0, 10, 10);
    context().restore();
    context().fill();
    EXPECT_EQ(QColor(at(5, 5)), QColor(Qt::red));
}

TEST_F(PadContext2D, ClipReplacesTheEarlierClip)
{
    context().rect(0, 0, 20, 20);
    context().clip();
    // clip() keeps the path; without a new one the second clip would contain both rectangles.
    context().beginPath();
    context().rect(100, 0, 20, 20);
    context().clip();
    context().setFillStyle(QString("red"));
    context().fillRect(0, 0, 200, 100);
    EXPECT_FALSE(painted(10, 10));
    // Intersecting the two separate clips would leave nothing to paint, so red here shows that the
    // second took the place of the first.
    EXPECT_EQ(QColor(at(110, 10)), QColor(Qt::red));
    EXPECT_FALSE(painted(150, 50));
}

TEST_F(PadContext2D, DrawImageIgnoresTheTransform)
{
    testsupport::TempDir dir("pad-image");
    QImage green(8, 6, QImage::Format_RGB32);
    green.fill(Qt::green);
    green.save(dir.file("g.png"));
    std::unique_ptr<CanvasImage> image(context().createImage(dir.file("g.png")));
    EXPECT_EQ(image->width(), 8);
    context().scale(3, 3);
    // A width and height of 0 mean the picture's own size: 8 by 6 pixels from (10, 10) end at (17,
    // 15), in spite of the scale of 3.
    context().drawImage(QVariant::fromValue<QObject*>(image.get()), 10, 10, 0, 0);
    EXPECT_EQ(QColor(at(10, 10)), QColor(Qt::green));
    EXPECT_EQ(QColor(at(17, 15)), QColor(Qt::green));
    EXPECT_FALSE(painted(18, 10));
    // Fractional sizes are cut to whole pixels: 20.7 by 10.2 becomes 20 by 10, ending at (69, 59).
    // Rounding up to 21 would have painted x = 70.
    context().drawImage(QVariant::fromValue<QObject*>(image.get()), 50, 50, 20.7, 10.2);
    EXPECT_EQ(QColor(at(69, 59)), QColor(Qt::green));
    EXPECT_FALSE(painted(70, 55));
    EXPECT_FALSE(painted(60, 60));
    context().drawImage(QVariant(42), 100, 0, 0, 0); // not an image: nothing
    EXPECT_FALSE(painted(100, 0));
}

TEST_F(PadContext2D, ClearRectPaintsTheCanvasColour)
{
    // The black ground is needed because white on the white canvas would prove nothing.
    context().setFillStyle(QString("black"));
    context().fillRect(0, 0, 50, 50);
    context().clearRect(10, 10, 10, 10);
    EXPECT_EQ(QColor(at(15, 15)), QColor(Qt::white));
    EXPECT_EQ(qAlpha(at(15, 15)), 255);
    EXPECT_EQ(QColor(at(5, 5)), QColor(Qt::black));
}

TEST_F(PadContext2D, GradientStopsAreFrozenAtAssignment)
{
    std::unique_ptr<CanvasGradient> gradient(context().createLinearGradient(0, 0, 200, 0));
    gradient->addColorStop(0, "red");
    gradient->addColorStop(1, "red");
    context().setFillStyle(QVariant::fromValue<QObject*>(gradient.get()));
    // Position 0.5 of the 200 pixel gradient is x = 100, just where the sample is taken. The stop
    // arrives after the assignment, so the colour there stays red.
    gradient->addColorStop(0.5, "blue");
    context().fillRect(0, 0, 200, 100);
    EXPECT_EQ(QColor(at(100, 50)), QColor(Qt::red));
}

TEST_F(PadContext2D, RotationsTakeDegreesOnTransformsAndRadiansOnTheContext)
{
    Transform2D transform;
    // A quarter turn given in each unit takes (1, 0) to (0, 1), which is clockwise on screen as y
    // grows downwards.
    transform.rotate(90);
    context().rotate(M_PI / 2);
    const QPointF a = transform.map(QPointF(1, 0));
    const QPointF b = context().map(QPointF(1, 0));
    EXPECT_NEAR(a.x(), 0.0, 1e-9);
    EXPECT_NEAR(a.y(), 1.0, 1e-9);
    EXPECT_NEAR(b.x(), a.x(), 1e-9);
    EXPECT_NEAR(b.y(), a.y(), 1e-9);
    EXPECT_NEAR(context().unmap(b).x(), 1.0, 1e-9);
}

TEST_F(PadContext2D, ShadowLiesTintedAndShiftedUnderTheContent)
{
    context().setShadowColor("#ff0000");
    context().setShadowOffsetX(8);
    context().setShadowOffsetY(8);
    context().setShadowBlur(2);
    context().setFillStyle(QString("black"));
    context().fillRect(20, 20, 30, 30);
    // The shadow is looked for only after this call, with its colour, offset and blur still set.
    context().endPainting();
    EXPECT_EQ(QColor(at(35, 35)), QColor(Qt::black)); // content over its shadow
    // The square covers 20 to 50 both ways and its shadow 28 to 58, so 54 is in the shadow alone.
    const QColor shadow(at(54, 54));                 // beyond the content, inside the offset
    EXPECT_GT(shadow.red(), 200);
    EXPECT_LT(shadow.green(), 150);
    EXPECT_FALSE(painted(15, 15));
    EXPECT_FALSE(painted(70, 70));

    // Without blur no shadow, whatever the colour and offset.
    context().setShadowBlur(0);
    context().fillRect(100, 20, 30, 30);
    context().endPainting();
    // The second square covers x 100 to 130 and y 20 to 50. Shifted by 8 its shadow would include
    // (134, 54), which must stay white.
    EXPECT_FALSE(painted(134, 54));
}

TEST_F(PadContext2D, TextIsDrawnInTheFillStyle)
{
    context().setFillStyle(QString("red"));
    context().setFont("bold 20px Sans");
    context().fillText("Hello", 10, 40);
    int red = 0;
    for (int y = 10; y < 50; ++y)
        for (int x = 10; x < 120; ++x)
            red += QColor(at(x, y)).red() > 200 && QColor(at(x, y)).green() < 100;
    // A count within a box and loose colour limits tolerate different fonts and smoothed glyph
    // edges.
    EXPECT_GT(red, 20);
    EXPECT_FALSE(painted(150, 80));
}
