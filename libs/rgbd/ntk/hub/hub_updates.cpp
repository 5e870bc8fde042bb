/*
 * Carries published values into the hub's tables and on to the outlets, in two steps. The hub
 * first calls updateHub once, then updateOutlet for each active subscriber. Lists, images and
 * meshes are read from the tables, changed and stored back, and the result stays in the update for
 * the second step, so the order matters. Matrices become images in the first step, away from the
 * publisher.
 */
#include "hub_updates.h"

#include "outlet.h"
#include "value_tables.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace ntk {
namespace hub {

namespace {

constexpr QRgb kOpaque = 0xFF000000u;
// Multiplying a grey of 0 to 255 by this copies it into red, green and blue without a carry: 0x80
// gives 0x808080, and 0xFF808080 with the alpha added.
constexpr QRgb kGreyStep = 0x010101u;

// Makes `image` an opaque 32-bit RGB image of the matrix's size, reusing it when it already is.
void prepare(QImage& image, const cv::Mat& matrix)
{
    // A new QImage has uninitialised pixels, so callers must write every one.
    if (image.isNull() || image.width() != matrix.cols || image.height() != matrix.rows ||
        image.format() != QImage::Format_RGB32)
        image = QImage(matrix.cols, matrix.rows, QImage::Format_RGB32);
}

} // namespace

Update::~Update() = default;
Command::~Command() = default;

void SetRealUpdate::updateHub(ValueTables& tables)
{
    tables.setReal(name(), m_value);
}

void SetRealUpdate::updateOutlet(Outlet& outlet) const
{
    outlet.onRealChanged(name(), m_value);
}

void SetStringUpdate::updateHub(ValueTables& tables)
{
    tables.setString(name(), m_value);
}

void SetStringUpdate::updateOutlet(Outlet& outlet) const
{
    outlet.onStringChanged(name(), m_value);
}

void StringsUpdate::updateHub(ValueTables& tables)
{
    // Starts from the stored list, so that a change can extend it.
    m_list = tables.strings(name());
    changeList(m_list);
    tables.setStrings(name(), m_list);
}

void StringsUpdate::updateOutlet(Outlet& outlet) const
{
    outlet.onStringsChanged(name(), m_list);
}

void ImageUpdate::updateHub(ValueTables& tables)
{
    m_image = tables.image(name());
    changeImage(m_image);
    tables.setImage(name(), m_image);
}

void ImageUpdate::updateOutlet(Outlet& outlet) const
{
    outlet.onImageChanged(name(), m_image);
}

void MeshUpdate::updateHub(ValueTables& tables)
{
    m_mesh = tables.mesh(name());
    changeMesh(m_mesh);
    tables.setMesh(name(), m_mesh);
}

void MeshUpdate::updateOutlet(Outlet& outlet) const
{
    outlet.onMeshChanged(name(), m_mesh);
}

void SetMatrixImageUpdate::convert(const cv::Mat& matrix, QImage& image)
{
    switch (matrix.type()) {
    case CV_8UC1:
        prepare(image, matrix);
        for (int r = 0; r < matrix.rows; ++r) {
            const unsigned char* in = matrix.ptr<unsigned char>(r);
            // scanLine detaches a shared QImage, so copies held elsewhere keep their pixels.
            QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(r));
            for (int c = 0; c < matrix.cols; ++c)
                out[c] = kOpaque + in[c] * kGreyStep;
        }
        break;
    case CV_32FC1: {
        prepare(image, matrix);
        double low = 0, high = 0;
        if (!matrix.empty())
            cv::minMaxLoc(matrix, &low, &high);
        // Flat, empty or unbounded input has no usable range; this also avoids dividing by zero
        // below.
        if (!(high > low) || !std::isfinite(high - low)) {
            image.fill(kOpaque);
            break;
        }
        const double range = high - low;
        for (int r = 0; r < matrix.rows; ++r) {
            const float* in = matrix.ptr<float>(r);
            QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(r));
            for (int c = 0; c < matrix.cols; ++c) {
                // Stretched per matrix: with low 1 and high 3, a pixel of 2 gives 127.5, cut to
                // 127.
                const double g = (in[c] - low) * 255.0 / range;
                // NaN pixels come out black.
                const int grey = g >= 0 ? static_cast<int>(std::min(g, 255.0)) : 0;
                out[c] = kOpaque + static_cast<QRgb>(grey) * kGreyStep;
            }
        }
        break;
    }
    case CV_8UC3:
        prepare(image, matrix);
        for (int r = 0; r < matrix.rows; ++r) {
            // Channels are read as blue, green, red: (10, 20, 30) becomes 0xFF1E140A.
            const cv::Vec3b* in = matrix.ptr<cv::Vec3b>(r);
            QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(r));
            for (int c = 0; c < matrix.cols; ++c)
                out[c] = kOpaque | (QRgb(in[c][2]) << 16) | (QRgb(in[c][1]) << 8) | QRgb(in[c][0]);
        }
        break;
    default:
        // Other element types leave the previous image in place.
        break;
    }
}

} // namespace hub
} // namespace ntk
