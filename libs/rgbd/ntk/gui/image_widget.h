#pragma once

// A widget showing one image scaled into its rectangle (optionally keeping the image's aspect
// ratio), with overlay rectangles and text labels in image pixels, reporting the image pixel
// under the mouse.

#include <QImage>
#include <QPen>
#include <QWidget>

#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace ntk {

class ImageWidget : public QWidget
{
    Q_OBJECT

public:
    struct Label
    {
        std::string text;
        int x = 0, y = 0; // image pixels
        unsigned char r = 0, g = 0, b = 0;
    };

    explicit ImageWidget(QWidget* parent = nullptr);

    void setImage(const cv::Mat1b& image);
    // Without a range the matrix's own minimum and maximum are used.
    void setImage(const cv::Mat1f& image, const double* lo = nullptr, const double* hi = nullptr);
    void setImage(const cv::Mat3b& bgr);
    void setImage(const QImage& image);
    const QImage& image() const { return m_image; }

    void setRatioKeeping(bool keep);
    bool ratioKeeping() const { return m_ratioKeeping; }

    // Where the image is drawn: the widget rectangle, narrowed to the image's aspect ratio when
    // ratio keeping is on.
    QRect imageTargetRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int w) const override;

signals:
    void mouseMoved(int x, int y);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool usable() const;

    bool m_ratioKeeping = false;
    int m_lastX = -1, m_lastY = -1;
    QImage m_image;
    QPen m_pen;
    std::vector<QRect> m_rects;
    unsigned char m_rectColor[3] = {0, 0, 0};
    std::vector<Label> m_labels;
};

} // namespace ntk
