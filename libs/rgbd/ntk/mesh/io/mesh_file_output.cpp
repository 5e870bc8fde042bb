/*
 * Writes a texture as a PNG through a FileOutput that the caller owns, and passes error texts to
 * callers that want them. The image is encoded in memory before the file is opened, so an image
 * that cannot be encoded leaves the path untouched.
 */
#include "mesh_file_output.h"

#include <ntk/image/image_codec.h>

#include <opencv2/imgproc.hpp>

namespace ntk {
namespace meshio {

bool writePngFile(FileOutput& file, const QString& path, const cv::Mat& bgr, QString& error)
{
    ImageDecodeBuffer encoded;
    bool ok = !bgr.empty() && bgr.type() == CV_8UC3;
    if (ok) {
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        // cvtColor allocates rgb without gaps between rows, so one pointer and byte count cover it
        // even when bgr is a crop.
        ok = encodeImage(ImageFormatPng, rgb.data, rgb.total() * rgb.elemSize(), PixelLayoutRgb, rgb.cols, rgb.rows,
                         encoded, 1.f);
    }
    if (!ok) {
        error = QString("Could not write `%1': the image cannot be encoded as PNG").arg(path);
        return false;
    }
    if (!file.open(path)) {
        error = file.error();
        return false;
    }
    file.stream().write(reinterpret_cast<const char*>(encoded.data()), std::streamsize(encoded.size()));
    if (!file.finish()) {
        error = file.error();
        return false;
    }
    return true;
}

void report(const QString& text, QString* error)
{
    if (error)
        *error = text;
}

} // namespace meshio
} // namespace ntk
