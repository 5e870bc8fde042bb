/*
 * Turns an image id into a picture and, separately, offers a list model of generated pictures.
 * requestImage checks the path, reads the file at the wanted size and passes the result through
 * applyFilter once per query item, so each filter works on the output of the one before.
 * RandomImages keeps its images in a vector with one entry per row, redrawn when the size changes
 * and extended when the count grows.
 */
#include "image_provider.h"

#include <ntk/utils/random15.h>

#include <QColor>
#include <QFile>
#include <QImageReader>
#include <QUrl>
#include <QUrlQuery>

namespace pad {
namespace gfx {

namespace {

// Grey level weights out of 32.
constexpr int kRedWeight = 11;
constexpr int kGreenWeight = 16;
constexpr int kBlueWeight = 5;

// A request must stay inside the "gfx" folders.
bool isConfined(const QString& path)
{
    if (path.isEmpty() || path.startsWith('/') || path.startsWith('\\') || path.contains(':'))
        return false;
    // Whole segments are compared: "a..b.png" passes, "icons/../b.png" does not.
    for (const QString& segment : path.split('/')) {
        if (segment == QLatin1String(".."))
            return false;
    }
    return true;
}

// Each line is read as QRgb, so the image must have 32 bits per pixel. The non-const scanLine
// detaches the image, which leaves other copies of it unchanged.
template <typename F>
void forEachPixel(QImage& image, F f)
{
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = f(line[x]);
    }
}

} // namespace

// Every filter takes the alpha of the original pixel, so transparent shapes keep their edges.
void ImageProvider::applyFilter(QImage& image, const QString& key, const QString& value)
{
    if (key == QLatin1String("grayscale")) {
        forEachPixel(image, [](QRgb p) {
            // The weights add up to 32, so white stays 255; pure red becomes 11 * 255 / 32 = 87.
            const int g = (kRedWeight * qRed(p) + kGreenWeight * qGreen(p) + kBlueWeight * qBlue(p)) / 32;
            return qRgba(g, g, g, qAlpha(p));
        });
    } else if (key == QLatin1String("invert")) {
        forEachPixel(image, [](QRgb p) { return qRgba(255 - qRed(p), 255 - qGreen(p), 255 - qBlue(p), qAlpha(p)); });
    } else if (key == QLatin1String("rehue")) {
        // A grey colour has hue -1, which QColor treats as achromatic.
        const int hue = QColor(value).hsvHue();
        forEachPixel(image, [hue](QRgb p) {
            const QColor c(p);
            QColor out = QColor::fromHsv(hue, c.hsvSaturation(), c.value());
            return qRgba(out.red(), out.green(), out.blue(), qAlpha(p));
        });
    } else if (key == QLatin1String("recolor")) {
        QColor color;
        color.setNamedColor(value);
        const QRgb c = color.rgb();
        forEachPixel(image, [c](QRgb p) { return qRgba(qRed(c), qGreen(c), qBlue(c), qAlpha(p)); });
    } else if (key == QLatin1String("darker") || key == QLatin1String("brighter")) {
        const int factor = value.toInt();
        const bool darker = key == QLatin1String("darker");
        forEachPixel(image, [factor, darker](QRgb p) {
            const QColor c(qRed(p), qGreen(p), qBlue(p));
            // The factor is a percentage: darker=200 halves the HSV value, 180 to 90, while
            // brighter=150 raises it by half.
            const QColor out = darker ? c.darker(factor) : c.lighter(factor);
            return qRgba(out.red(), out.green(), out.blue(), qAlpha(p));
        });
    }
}

QImage ImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const QUrl url(id);
    const QString path = url.path();
    if (!isConfined(path))
        return QImage();
    QFile file("gfx:" + path);
    if (!file.open(QIODevice::ReadOnly))
        return QImage();
    QImageReader reader(&file);
    bool scalable = false;
    if (path.endsWith(".svg", Qt::CaseInsensitive)) {
        reader.setFormat("svg");
        scalable = true;
    }

    // Read before any scaled size is set, as both the scaling and the size reported to the caller
    // start from it.
    const QSize natural = reader.size();
    const int rw = requestedSize.width(), rh = requestedSize.height();
    if ((rw > 0 || rh > 0) && natural.isValid() && !natural.isEmpty()) {
        int wn = natural.width(), hn = natural.height();
        bool scaled = false;
        // Only SVG may grow; other formats are only reduced. From 400 x 200, a request for 100 x 0
        // gives 100 x 50, and one for 100 x 100 gives exactly that, without keeping the ratio.
        if (rw != 0 && (scalable || rw < wn)) {
            if (rh < 1)
                hn = rw * hn / wn;
            // Replaced only now, since the height above is derived from the natural width.
            wn = rw;
            scaled = true;
        }
        if (rh != 0 && (scalable || rh < hn)) {
            if (rw < 1)
                wn = wn * rh / hn;
            hn = rh;
            reader.setScaledSize(QSize(wn, hn));
        } else if (scaled) {
            reader.setScaledSize(QSize(wn, hn));
        }
    }
    // The caller gets the unscaled size. The returns above leave *size untouched.
    if (size)
        *size = natural;

    QImage image = reader.read();
    if (image.isNull())
        return QImage();
    // Some formats cannot tell their size before decoding; the decoded image supplies it then.
    if (size && size->width() < 0)
        *size = image.size();

    if (url.hasQuery()) {
        // Converted once for all filters, as forEachPixel needs this layout; without a query the
        // image keeps the format it was read in.
        QImage working = image.convertToFormat(QImage::Format_ARGB32);
        for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
            applyFilter(working, item.first, item.second);
        image = working;
    }
    return image;
}

} // namespace gfx

RandomImages::RandomImages(QObject* parent) : Images(parent), m_size(-1, -1)
{
    // The size comes first: m_size starts invalid, and the 500 images of setNum, 256,000 bytes
    // each, are then drawn once at the right size.
    setSize(QSize(320, 200));
    setNum(500);
}

QImage RandomImages::randomImage() const
{
    QImage image(m_size, QImage::Format_ARGB32);
    // Separate statements fix the order of the three draws, which function arguments would not.
    const double red = ntk::rand15() / double(ntk::kRand15Max);
    const double green = ntk::rand15() / double(ntk::kRand15Max);
    const double blue = ntk::rand15() / double(ntk::kRand15Max);
    image.fill(QColor::fromRgbF(red, green, blue, 0.8));
    return image;
}

void RandomImages::setNum(int n)
{
    n = std::max(0, n);
    if (n == num())
        return;
    // Growing from 500 to 510 draws ten images; shrinking to 3 draws none.
    const size_t kept = std::min(size_t(n), m_images.size());
    m_images.resize(size_t(n));
    for (size_t i = kept; i < m_images.size(); ++i)
        m_images[i] = randomImage();
    emit numChanged(n);
}

void RandomImages::setSize(const QSize& size)
{
    if (size == m_size)
        return;
    m_size = size;
    for (QImage& image : m_images)
        image = randomImage();
    emit sizeChanged(size);
}

int RandomImages::rowCount(const QModelIndex&) const
{
    return num();
}

QVariant RandomImages::data(const QModelIndex& index, int) const
{
    // The role is not looked at: a valid row gives its image for any role, another index an empty
    // QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= num())
        return QVariant();
    return m_images[size_t(index.row())];
}

QHash<int, QByteArray> RandomImages::roleNames() const
{
    return {{kValueRole, "value"}};
}

} // namespace pad
