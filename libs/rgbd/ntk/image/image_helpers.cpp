/*
 * Converts images to 8-bit BGR, first the depth and then the channel count, and rounds sizes up to
 * powers of two.
 */
#include "image_helpers.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace ntk {

namespace {

// Doubling once more would overflow a 32-bit int.
constexpr int kLargestIntPowerOfTwo = 1 << 30;

cv::Mat to8Bit(const cv::Mat& input)
{
    if (input.depth() == CV_8U)
        return input;
    cv::Mat converted;
    input.convertTo(converted, CV_MAKETYPE(CV_8U, input.channels()));
    return converted;
}

} // namespace

cv::Mat3b& toMat3b(cv::Mat3b& output, const cv::Mat& input)
{
    if (input.type() == CV_8UC3) {
        output = input;
        return output;
    }
    if (input.empty()) {
        output.release();
        return output;
    }
    // Depth goes first because cvtColor does not accept some depths, such as 64-bit floats.
    const cv::Mat bytes = to8Bit(input);
    cv::Mat result;
    switch (bytes.channels()) {
    case 1:
        cv::cvtColor(bytes, result, cv::COLOR_GRAY2BGR);
        break;
    case 3:
        result = bytes;
        break;
    case 4:
        cv::cvtColor(bytes, result, cv::COLOR_BGRA2BGR);
        break;
    default: {
        cv::Mat first;
        // GRAY2BGR takes exactly one channel.
        cv::extractChannel(bytes, first, 0);
        cv::cvtColor(first, result, cv::COLOR_GRAY2BGR);
        break;
    }
    }
    output = result;
    return output;
}

int nextPowerOfTwo(double x)
{
    int r = 1;
    // 100 gives 128, and 128 stays 128. NaN fails the comparison and gives 1.
    while (r < x && r < kLargestIntPowerOfTwo)
        r *= 2;
    return r;
}

} // namespace ntk
