/*
 * Paints OpenCV matrices into Qt images one scan line at a time. Each conversion first calls
 * fitImage, which keeps the target when its size matches and otherwise replaces it, then
 * overwrites every pixel, so nothing of an earlier frame remains.
 */
#include "qimage_conversions.h"

#include <opencv2/core.hpp>

#include <QImage>

#include <algorithm>

namespace ntk {

namespace {

// A newly made QImage has uninitialised pixels, so the caller must write them all.
bool fitImage(QImage& image, int width, int height)
{
    if (!image.isNull() && image.width() == width && image.height() == height)
        return false;
    image = QImage(width, height, QImage::Format_RGB32);
    return true;
}

} // namespace

bool matToQImageGray(QImage& image, const cv::Mat1b& m)
{
    const bool reallocated = fitImage(image, m.cols, m.rows);
    for (int y = 0; y < m.rows; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const uchar* row = m.ptr<uchar>(y);
        for (int x = 0; x < m.cols; ++x)
            line[x] = qRgb(row[x], row[x], row[x]);
    }
    return reallocated;
}

bool matToQImageFloat(QImage& image, const cv::Mat1f& m, const double* lo, const double* hi)
{
    const bool reallocated = fitImage(image, m.cols, m.rows);
    double low = 0.0, high = 0.0;
    if (lo && hi) {
        low = *lo;
        high = *hi;
    } else if (!m.empty()) {
        cv::minMaxLoc(m, &low, &high);
    }
    // Equal bounds would divide by zero below. An empty matrix without given bounds also ends
    // here, with both still 0.
    if (low == high) {
        image.fill(qRgb(0, 0, 0));
        return reallocated;
    }
    const double scale = 255.0 / (high - low);
    for (int y = 0; y < m.rows; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const float* row = m.ptr<float>(y);
        for (int x = 0; x < m.cols; ++x) {
            // With bounds 500 and 1500 the scale is 0.255, so 1000 gives 127.5, cut to 127.
            // Clamping precedes the cast because converting an out-of-range double to int is
            // undefined.
            const double g = (row[x] - low) * scale;
            // NaN fails both comparisons and ends up black.
            const int grey = g >= 255.0 ? 255 : (g > 0.0 ? int(g) : 0);
            line[x] = qRgb(grey, grey, grey);
        }
    }
    return reallocated;
}

bool matToQImageBgr(QImage& image, const cv::Mat3b& m)
{
    const bool reallocated = fitImage(image, m.cols, m.rows);
    for (int y = 0; y < m.rows; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const cv::Vec3b* row = m.ptr<cv::Vec3b>(y);
        // OpenCV stores blue first while qRgb takes red first, hence the reversed indices.
        for (int x = 0; x < m.cols; ++x)
            line[x] = qRgb(row[x][2], row[x][1], row[x][0]);
    }
    return reallocated;
}

} // namespace ntk
