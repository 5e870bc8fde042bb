#include "pixel_conversions.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>

namespace ntk {

cv::Mat toFloatImage(const cv::Mat& image)
{
    if (image.depth() == CV_32F) {
        if (image.channels() == 1)
            return image;
        return image.reshape(1);
    }
    cv::Mat converted;
    image.convertTo(converted, CV_MAKETYPE(CV_32F, image.channels()), 1.0, 0.0);
    return converted;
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
            std::memcpy(&value, src, sizeof(value));
            dst[0] = value & 0xFF;
            dst[1] = (value >> 8) & 0xFF;
            dst[2] = (value >> 16) & 0xFF;
        }
    }
    return out;
}

} // namespace ntk
