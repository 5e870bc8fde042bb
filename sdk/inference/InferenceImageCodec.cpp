#include "inference/InferenceImageCodec.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

namespace bv {
namespace inference {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Signature, then the header chunk's length and type, then its width and height.
constexpr size_t kPngHeaderBytes = 24;

uint32_t bigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

std::vector<uint8_t> encodeGrayPng(const uint8_t* pixels, int width, int height, size_t stride)
{
    if (width <= 0 || height <= 0)
        return {};
    try {
        const cv::Mat gray(height, width, CV_8UC1, const_cast<uint8_t*>(pixels), stride);
        cv::Mat rgb;
        cv::cvtColor(gray, rgb, cv::COLOR_GRAY2BGR);
        std::vector<uint8_t> png;
        if (!cv::imencode(".png", rgb, png))
            return {};
        return png;
    } catch (const cv::Exception&) {
        return {};
    }
}

bool pngDimensions(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height)
{
    if (size < kPngHeaderBytes || std::memcmp(bytes, kPngSignature, sizeof(kPngSignature)) != 0 ||
        std::memcmp(bytes + 12, "IHDR", 4) != 0)
        return false;
    width = bigEndian32(bytes + 16);
    height = bigEndian32(bytes + 20);
    return true;
}

bool decodeToGrayImage(const uint8_t* bytes, size_t size, std::vector<uint8_t>& pixels,
                       int& width, int& height)
{
    pixels.clear();
    width = height = 0;
    cv::Mat colour;
    try {
        const cv::Mat encoded(1, int(size), CV_8UC1, const_cast<uint8_t*>(bytes));
        colour = cv::imdecode(encoded, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return false;
    }
    if (colour.empty() || colour.type() != CV_8UC3)
        return false;
    pixels.resize(size_t(colour.rows) * size_t(colour.cols));
    uint8_t* out = pixels.data();
    for (int y = 0; y < colour.rows; ++y) {
        const uint8_t* row = colour.ptr<uint8_t>(y);
        for (int x = 0; x < colour.cols; ++x, row += 3) {
            // Stored blue, green, red.
            const uint8_t b = row[0], g = row[1], r = row[2];
            *out++ = (r == g && g == b) ? r : uint8_t(0.299 * r + 0.587 * g + 0.114 * b);
        }
    }
    width = colour.cols;
    height = colour.rows;
    return true;
}

} // namespace inference
} // namespace bv
