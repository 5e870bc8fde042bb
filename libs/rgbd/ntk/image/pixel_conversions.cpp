/*
 * Converts matrices between the pixel layouts that files and views need. The conversions of
 * four-byte and three-byte pixels and the masking walk each row through ptr(), so cropped matrices
 * with gaps between rows work too; the others hand the work to OpenCV. toFloatImage may return a
 * header on the caller's own pixels, and zeroOutsideMask edits its argument in place.
 */
#include "pixel_conversions.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstring>

namespace ntk {

namespace {
constexpr int kOpaque = 255;
}

cv::Mat toFloatImage(const cv::Mat& image)
{
    if (image.depth() == CV_32F) {
        if (image.channels() == 1)
            return image;
        // reshape copies no pixels: 10 rows of 4 three-channel pixels come back as 10 rows of 12
        // floats in the same memory, so a write to either matrix shows in both.
        return image.reshape(1);
    }
    cv::Mat converted;
    image.convertTo(converted, CV_MAKETYPE(CV_32F, image.channels()), 1.0, 0.0);
    return converted;
}

cv::Mat normalizeToGray8(const cv::Mat& image)
{
    cv::Mat out;
    cv::normalize(image, out, 0, 255, cv::NORM_MINMAX, CV_8U);
    return out;
}

cv::Mat grayToBgr(const cv::Mat& gray)
{
    cv::Mat bgr;
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

cv::Mat packIntImageToRgb(const cv::Mat& image)
{
    CV_Assert(image.elemSize() == 4);
    cv::Mat out(image.size(), CV_8UC3);
    for (int r = 0; r < image.rows; ++r) {
        const unsigned char* src = image.ptr<unsigned char>(r);
        unsigned char* dst = out.ptr<unsigned char>(r);
        for (int c = 0; c < image.cols; ++c, src += 4, dst += 3) {
            uint32_t value;
            // Copying the bytes accepts any 4-byte element type without an aliasing cast. The
            // value 0x00112233 gives 0x33, 0x22, 0x11, and its top byte is dropped.
            std::memcpy(&value, src, sizeof(value));
            dst[0] = value & 0xFF;
            dst[1] = (value >> 8) & 0xFF;
            dst[2] = (value >> 16) & 0xFF;
        }
    }
    return out;
}

cv::Mat unpackRgbToIntImage(const cv::Mat& image)
{
    CV_Assert(image.type() == CV_8UC3);
    cv::Mat out(image.size(), CV_8UC4);
    for (int r = 0; r < image.rows; ++r) {
        const cv::Vec3b* src = image.ptr<cv::Vec3b>(r);
        cv::Vec4b* dst = out.ptr<cv::Vec4b>(r);
        for (int c = 0; c < image.cols; ++c)
            dst[c] = cv::Vec4b(src[c][0], src[c][1], src[c][2], kOpaque);
    }
    return out;
}

void zeroOutsideMask(cv::Mat& image, const cv::Mat& mask)
{
    if (mask.empty())
        return;
    CV_Assert(image.elemSize() == 4 && mask.type() == CV_8UC1 && mask.size() == image.size());
    for (int r = 0; r < image.rows; ++r) {
        uint32_t* pixels = image.ptr<uint32_t>(r);
        const unsigned char* m = mask.ptr<unsigned char>(r);
        for (int c = 0; c < image.cols; ++c)
            if (m[c] == 0)
                pixels[c] = 0;
    }
}

} // namespace ntk
