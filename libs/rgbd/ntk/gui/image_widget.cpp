/*
 * Draws one image, either stretched over the widget or centred at its own aspect ratio, and
 * translates mouse positions into image pixels. The setImage overloads replace m_image and ask for
 * a repaint; paintEvent then draws it into imageTargetRect. With ratio keeping on and an image
 * present, the size hints and heightForWidth take their values from the image too.
 */
#include "image_widget.h"

#include <ntk/image/qimage_conversions.h>

#include <QMouseEvent>
#include <QPainter>

namespace ntk {

namespace {

// Inclusive sizes of a widget rectangle (right - left + 1, bottom - top + 1).
int inclusiveWidth(const QRect& r) { return r.right() - r.left() + 1; }
int inclusiveHeight(const QRect& r) { return r.bottom() - r.top() + 1; }

} // namespace

ImageWidget::ImageWidget(QWidget* parent) : QWidget(parent) {}

void ImageWidget::setImage(const cv::Mat1b& image)
{
    // True means the conversion had to make a new image, as after a change of size; a reused one
    // leaves the layout alone.
    if (matToQImageGray(m_image, image))
        updateGeometry();
    update();
}

void ImageWidget::setImage(const cv::Mat1f& image, const double* lo, const double* hi)
{
    // With a range of 0 to 10, a value of 5 becomes grey 127; values outside are clamped, so -5 is
    // black and 20 white.
    if (matToQImageFloat(m_image, image, lo, hi))
        updateGeometry();
    update();
}

void ImageWidget::setImage(const cv::Mat3b& bgr)
{
    if (matToQImageBgr(m_image, bgr))
        updateGeometry();
    update();
}

void ImageWidget::setImage(const QImage& image)
{
    m_image = image;
    update();
}

void ImageWidget::setRatioKeeping(bool keep)
{
    if (keep == m_ratioKeeping)
        return;
    m_ratioKeeping = keep;
    // Maximum lets a layout shrink the widget but not grow it beyond sizeHint, which is the image
    // size in this mode.
    QSizePolicy policy = keep ? QSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum)
                              : QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHeightForWidth(keep);
    setSizePolicy(policy);
    updateGeometry();
}

bool ImageWidget::usable() const
{
    // Callers divide by the image's width or aspect ratio, so an empty image has to fail here.
    return m_ratioKeeping && !m_image.isNull() && m_image.width() * m_image.height() != 0;
}

QSize ImageWidget::sizeHint() const
{
    return usable() ? m_image.size() : QWidget::sizeHint();
}

QSize ImageWidget::minimumSizeHint() const
{
    return usable() ? QSize(m_image.width() / 8, m_image.height() / 8) : QWidget::minimumSizeHint();
}

int ImageWidget::heightForWidth(int w) const
{
    // Multiplying first keeps the precision: a 480 x 640 image at width 400 gives 400 * 640 / 480
    // = 533, where dividing first would give 400.
    return usable() ? w * m_image.height() / m_image.width() : QWidget::heightForWidth(w);
}

QRect ImageWidget::imageTargetRect() const
{
    QRect r = rect();
    if (!usable())
        return r;
    const float fw = float(inclusiveHeight(r)) / float(inclusiveWidth(r));
    const float fi = float(m_image.height()) / float(m_image.width());
    // The widget is taller in shape than the image, so the margins go above and below.
    if (fw > fi) {
        const int m = (inclusiveHeight(r) - int(inclusiveWidth(r) * fi)) / 2;
        r.setTop(r.top() + m);
        r.setBottom(r.bottom() - m);
    } else if (fw < fi) {
        // A 100 x 100 image in a 200 x 100 widget gives m = (200 - 100) / 2 = 50, so the rectangle
        // runs from 50 to 149 inclusive.
        const int m = (inclusiveWidth(r) - int(inclusiveHeight(r) / fi)) / 2;
        r.setLeft(r.left() + m);
        r.setRight(r.right() - m);
    }
    return r;
}

void ImageWidget::paintEvent(QPaintEvent*)
{
    if (m_image.isNull() || m_image.width() == 0 || m_image.height() == 0)
        return;
    QPainter painter(this);
    const QRect r = rect();
    const double sx = double(inclusiveWidth(r)) / m_image.width();
    const double sy = double(inclusiveHeight(r)) / m_image.height();
    painter.drawImage(imageTargetRect(), m_image);

    QPen pen = m_pen;
    pen.setColor(QColor(m_rectColor[0], m_rectColor[1], m_rectColor[2]));
    painter.setPen(pen);
    for (const QRect& o : m_rects) {
        const int x0 = int(o.x() * sx), y0 = int(o.y() * sy);
        painter.drawRect(QRect(QPoint(x0, y0), QPoint(x0 + int(o.width() * sx) - 1, y0 + int(o.height() * sy) - 1)));
    }
    painter.setFont(QFont("Helvetica", 14));
    for (const Label& label : m_labels) {
        painter.setPen(QColor(label.r, label.g, label.b));
        painter.drawText(QPoint(int(label.x * sx), int(label.y * sy)), QString::fromStdString(label.text));
    }
}

void ImageWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (m_image.isNull()) {
        // An ignored mouse event is passed on to the parent widget.
        event->ignore();
        return;
    }
    const QRect r = rect();
    const float fx = float(m_image.width()) / float(inclusiveWidth(r));
    const float fy = float(m_image.height()) / float(inclusiveHeight(r));
    // A 640 x 480 image stretched over a 200 x 100 widget turns x = 99 into 3.2 * 99 = 316.8, cut
    // to 316. Nothing is clamped, so a drag that leaves the widget reports coordinates outside the
    // image.
    m_lastX = int(fx * float(event->x()));
    m_lastY = int(fy * float(event->y()));
    emit mouseMoved(m_lastX, m_lastY);
}

} // namespace ntk
