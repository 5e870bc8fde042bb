/*
 * Asks the image provider for pictures by id and checks the size and colour of what comes back,
 * and that bad ids give a null image; the random image model is tested beside it. The fixture
 * writes small pictures to a scratch folder and lists that folder after the framework's resources
 * on the search path. An id under t/ thus finds a picture of the test, and one under pad/ a
 * picture of the framework. Requests go straight to the provider, without a QML engine or a
 * window.
 */
#include "PadTestSupport.h"

#include <pad/image_provider.h>
#include <pad/module.h>

#include <testsupport/TempDir.h>

#include <QDir>
#include <QGuiApplication>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

#include <random>

namespace {

// The framework's pictures and a few of the test's own, served through the "gfx" search path.
class PadGfxProvider : public ::testing::Test
{
protected:
    PadGfxProvider() : args({"prog"}), app(args.argc(), args.argv()), dir("pad-gfx")
    {
        pad::registerModule();
        QDir().mkpath(dir.file("t"));
        // One flat colour at a ratio of 2:1, so scaled sizes are easy to work out and any pixel
        // will do for a colour check.
        QImage bitmap(100, 50, QImage::Format_ARGB32);
        bitmap.fill(QColor(200, 100, 50));
        bitmap.save(dir.file("t/bitmap.png"));
        QImage primaries(3, 1, QImage::Format_ARGB32);
        primaries.setPixel(0, 0, qRgb(255, 0, 0));
        primaries.setPixel(1, 0, qRgb(0, 255, 0));
        primaries.setPixel(2, 0, qRgb(0, 0, 255));
        primaries.save(dir.file("t/primaries.png"));
        QImage black(4, 4, QImage::Format_ARGB32);
        black.fill(QColor(0, 0, 0, 255));
        black.save(dir.file("t/black.png"));
        // Replaces the list for the whole process, so each test points it at its own scratch
        // folder. The resources come first and win if both hold the same name.
        QDir::setSearchPaths("gfx", {":/gfx", dir.path()});
    }

    QImage request(const QString& id, QSize requested = QSize(), QSize* natural = nullptr)
    {
        return provider.requestImage(id, natural, requested);
    }

    // The order of these members matters: QGuiApplication keeps references to argc and argv, so
    // args must be made before it and outlive it.
    padtest::Arguments args;
    QGuiApplication app;
    testsupport::TempDir dir;
    pad::gfx::ImageProvider provider;
};

} // namespace

TEST_F(PadGfxProvider, ScalesSvgBothWaysAndBitmapsOnlyDown)
{
    struct Case
    {
        const char* id;
        QSize requested;
        QSize expected;
    };
    // A side of 0 is worked out from the other by the picture's ratio: height 10 gives a bitmap of
    // 20 x 10. With both sides given, the SVG takes them exactly, even at another ratio. No size
    // means the natural one, and a bitmap asked for at 400 wide stays 100 x 50.
    const Case cases[] = {
        {"pad/ellipsis.svg", {0, 16}, {16, 16}},
        {"pad/ellipsis.svg", {64, 128}, {64, 128}},
        {"pad/ellipsis.svg", {}, {32, 32}},
        {"pad/unavailable.svg", {24, 0}, {24, 24}},
        {"t/bitmap.png", {400, 0}, {100, 50}},
        {"t/bitmap.png", {50, 0}, {50, 25}},
        {"t/bitmap.png", {0, 10}, {20, 10}},
    };
    for (const Case& c : cases) {
        // Starts out invalid, which counts as empty, so the check below passes only if the
        // provider filled it in.
        QSize natural;
        const QImage image = request(c.id, c.requested, &natural);
        EXPECT_EQ(image.size(), c.expected) << c.id;
        EXPECT_FALSE(natural.isEmpty()) << c.id;
    }
}

TEST_F(PadGfxProvider, AppliesColourFiltersInQueryOrder)
{
    struct Case
    {
        const char* id;
        QPoint pixel;
        QRgb expected;
    };
    // Order shows in the black picture: recolouring gives red and inverting that gives cyan, while
    // inverting first gives white, which is then recoloured red. The greys match qGray, (11 r + 16
    // g + 5 b) / 32 cut to a whole number: 255 * 11 / 32 gives 87. Darker=200 halves each channel
    // here, and sharpening leaves a flat colour as it is.
    const Case cases[] = {
        {"t/primaries.png?grayscale", {0, 0}, qRgb(87, 87, 87)},
        {"t/primaries.png?grayscale", {1, 0}, qRgb(127, 127, 127)},
        {"t/primaries.png?grayscale", {2, 0}, qRgb(39, 39, 39)},
        {"t/black.png?recolor=red&invert=true", {1, 1}, qRgb(0, 255, 255)},
        {"t/black.png?invert=true&recolor=red", {1, 1}, qRgb(255, 0, 0)},
        {"t/black.png?recolor=%23FF8000", {1, 1}, qRgb(255, 128, 0)},
        {"t/black.png?recolor=#FF8000", {1, 1}, qRgb(0, 0, 0)}, // the hash starts the fragment
        {"t/bitmap.png?darker=200", {3, 3}, qRgb(100, 50, 25)},
        {"t/bitmap.png?sharpen=1", {3, 3}, qRgb(200, 100, 50)},
        {"t/primaries.png?rehue=blue", {0, 0}, qRgb(0, 0, 255)},
        {"t/primaries.png?rehue=gray", {1, 0}, qRgb(255, 255, 255)}, // achromatic: the grey of its value
    };
    for (const Case& c : cases) {
        const QImage image = request(c.id);
        // Stops before a pixel is read from a null image.
        ASSERT_FALSE(image.isNull()) << c.id;
        EXPECT_EQ(QColor(image.pixel(c.pixel)), QColor(c.expected)) << c.id;
        EXPECT_EQ(qAlpha(image.pixel(c.pixel)), 255) << c.id;
    }
    // White glyphs turned dark by invert keep their shape.
    const QImage ellipsis = request("pad/ellipsis.svg?invert=true", QSize(32, 32));
    // The corner is outside the glyph and stays transparent, so invert touches the colour and not
    // the alpha.
    EXPECT_EQ(qAlpha(ellipsis.pixel(0, 0)), 0);
    EXPECT_EQ(ellipsis.pixel(16, 16), qRgba(0, 0, 0, 255));
}

TEST_F(PadGfxProvider, RefusesIdsOutsideTheGfxFolders)
{
    // Paths that climb with "..", even one that would come back to a real picture, an absolute
    // path, a missing name and an empty id must all give a null image.
    const char* ids[] = {"../gfx/t/bitmap.png", "t/../../etc/passwd", "/etc/hostname", "missing.png", ""};
    for (const char* id : ids)
        EXPECT_TRUE(request(id).isNull()) << id;
}

TEST_F(PadGfxProvider, FrameworkPicturesAllLoad)
{
    const QStringList pictures = {"pad/up.svg", "pad/down.svg", "pad/box/box-left.svg", "pad/box/box-expand.svg",
                                  "pad/view.svg", "pad/countdown.svg", "pad/camera/roll-dec.svg",
                                  "pad/window/close.svg", "pad/bg.png", "pad/pad.png"};
    // A non-fatal check, so one run lists every picture that fails to load.
    for (const QString& id : pictures)
        EXPECT_FALSE(request(id).isNull()) << id.toStdString();
    EXPECT_EQ(request("pad/bg.png").size(), QSize(100, 100));
    EXPECT_EQ(request("pad/pad.png").size(), QSize(256, 256));
}

TEST(PadRandomImages, HoldsRandomImagesAndSignalsOnlyRealChanges)
{
    padtest::Arguments args({"prog"});
    QGuiApplication app(args.argc(), args.argv());
    pad::RandomImages model;
    EXPECT_EQ(model.rowCount(), 500);
    EXPECT_EQ(model.roleNames().value(Qt::UserRole + 1), "value");
    const QImage first = model.data(model.index(0), Qt::UserRole + 1).value<QImage>();
    EXPECT_EQ(first.size(), QSize(320, 200));
    // 204 is 80% of 255, so the random pictures are partly see-through.
    EXPECT_EQ(qAlpha(first.pixel(10, 10)), 204);

    QSignalSpy num(&model, &pad::RandomImages::numChanged);
    QSignalSpy size(&model, &pad::RandomImages::sizeChanged);
    // The model starts with these same values, so neither call may signal.
    model.setNum(500);
    model.setSize(QSize(320, 200));
    EXPECT_EQ(num.count(), 0);
    EXPECT_EQ(size.count(), 0);
    model.setNum(3);
    EXPECT_EQ(num.count(), 1);
    // Going from 500 rows to 3 cuts the end off and leaves row 0 with the picture it had. Role 0
    // returns the image too, not only the named role.
    EXPECT_EQ(model.data(model.index(0), 0).value<QImage>(), first); // kept rows stay
    model.setSize(QSize(8, 4));
    EXPECT_EQ(size.count(), 1);
    // A new size applies to the rows already there, up to the last one.
    EXPECT_EQ(model.data(model.index(2), 0).value<QImage>().size(), QSize(8, 4));
    // Row 3 is just past the end of a model of 3 rows, so its index is invalid and so is the data.
    EXPECT_FALSE(model.data(model.index(3), 0).isValid());
}

TEST_F(PadGfxProvider, SurvivesRandomAndTruncatedRequests)
{
    // Ids come from pages; pictures from the resource tree or a source folder. Neither may crash
    // the provider: random ids, truncated queries and truncated picture files.
    std::mt19937 random(7);
    const QString alphabet = "abcdefghijklmnopqrstuvwxyz0123456789./%#?&=:-_ ";
    const QStringList seeds = {"pad/ellipsis.svg?recolor=red&invert=true", "t/bitmap.png?darker=200&brighter=",
                               "pad/box/box-left.svg?rehue=%23", "t/primaries.png?grayscale&recolor=%2"};
    for (int i = 0; i < 300; ++i) {
        QString id;
        if (i % 2 == 0) {
            const QString& seed = seeds[i % seeds.size()];
            // The + 1 lets the cut fall anywhere from an empty id to the whole seed.
            id = seed.left(int(random() % (seed.size() + 1)));
        } else {
            const int length = int(random() % 40);
            for (int k = 0; k < length; ++k)
                id += alphabet[int(random() % alphabet.size())];
        }
        // Either side may be 0, so sizes with one or both sides left open are tried as well.
        const QImage image = request(id, QSize(int(random() % 70), int(random() % 70)));
        // A null image is a fair answer to a broken id; a picture that does come back must have an
        // area.
        if (!image.isNull()) {
            EXPECT_GT(image.width() * image.height(), 0) << id.toStdString();
        }
    }

    QFile svg(":/gfx/pad/view.svg");
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    const QByteArray svgData = svg.readAll();
    QFile png(dir.file("t/bitmap.png"));
    ASSERT_TRUE(png.open(QIODevice::ReadOnly));
    const QByteArray pngData = png.readAll();
    // Cut 0 writes an empty file and cut 39 writes 39/40 of the data, so the file is never whole.
    for (int cut = 0; cut < 40; ++cut) {
        for (const auto& [name, data] : {std::make_pair(QString("t/cut.svg"), svgData),
                                         std::make_pair(QString("t/cut.png"), pngData)}) {
            QFile file(dir.file(name));
            // WriteOnly empties the file first, so nothing of the longer or shorter earlier cut
            // remains.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(data.left(int(data.size() * cut / 40)));
            // Closing writes out the buffer; without it the provider could read less than this
            // cut.
            file.close();
            const QImage image = request(name + "?invert=true", QSize(16, 16));
            if (!image.isNull()) {
                // A partly decoded picture may come back, but still no wider than was asked for.
                EXPECT_LE(image.width(), 16) << name.toStdString() << " cut at " << cut;
            }
        }
    }
}
