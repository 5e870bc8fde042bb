/*
 * Builds a table of blue, green, red triples and colours depth images by looking each depth up in
 * it. The table is made of segments of 256 entries, and within a segment the channels that change
 * do so by one step per entry. DepthColorRamp keeps one such table for repeated use.
 */
#include "depth_color_ramp.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace ntk {

namespace {
constexpr int kLastEntry = kDepthColorRampSize - 1;
}

void buildDepthColorRamp(unsigned char* table)
{
    for (int i = 0; i < kDepthColorRampSize; ++i) {
        const int x = i % 256;
        const int s = i / 256;
        int b = 0, g = 0, r = 0;
        if (i == 0) {
            // black
        } else if (s == 0) {
            b = 255 - x; g = 255 - x; r = 255;
        } else if (s == 1) {
            b = 0; g = x; r = 255;
        } else if (s == 2) {
            b = 0; g = 255; r = 255 - x;
        } else if (s == 3) {
            b = x; g = 255; r = 0;
        } else if (s == 4) {
            b = 255; g = 255 - x; r = 0;
        } else {
            // The last segment stops early: entry 1530 has x = 250, giving blue 5, so the far end
            // stays distinct from the black of entry 0.
            b = 255 - x; g = 0; r = 0;
        }
        table[i * 3 + 0] = static_cast<unsigned char>(b);
        table[i * 3 + 1] = static_cast<unsigned char>(g);
        table[i * 3 + 2] = static_cast<unsigned char>(r);
    }
}

void colorizeDepthImage(const unsigned char* table, const cv::Mat& depth, cv::Mat& out,
                        const double* minDepth, const double* maxDepth)
{
    CV_Assert(depth.type() == CV_32FC1 && depth.isContinuous());
    double lo = 0, hi = 0;
    if (minDepth && maxDepth) {
        lo = *minDepth;
        hi = *maxDepth;
    } else if (!depth.empty()) {
        cv::minMaxLoc(depth, &lo, &hi);
    }
    out.create(depth.size(), CV_8UC3);
    const float factor = static_cast<float>(1.0 / (hi - lo));
    const float* d = depth.ptr<float>();
    unsigned char* o = out.ptr<unsigned char>();
    const size_t n = depth.total();
    for (size_t i = 0; i < n; ++i) {
        // With bounds 1 and 3, depth 2 gives 1 * 1530 * 0.5 = 765, which is segment 2, x = 253, a
        // green of (0, 255, 2). When both bounds are equal the factor is infinite, and a depth
        // equal to them gives 0 times infinity, a NaN, hence black.
        const double scaled = (double(d[i]) - lo) * kLastEntry * factor;
        int index = 0;
        // Clamped while still a double, because casting a NaN or an out-of-range value to int is
        // undefined.
        if (scaled >= kLastEntry)
            index = kLastEntry;
        else if (scaled > 0) // false for NaN
            index = static_cast<int>(scaled);
        std::memcpy(o + i * 3, table + index * 3, 3);
    }
}

DepthColorRamp::DepthColorRamp()
{
    std::memset(m_table, 0, sizeof(m_table));
    buildDepthColorRamp(m_table);
}

void DepthColorRamp::colorize(const cv::Mat& depth, cv::Mat& out, const double* minDepth,
                              const double* maxDepth) const
{
    colorizeDepthImage(m_table, depth, out, minDepth, maxDepth);
}

} // namespace ntk
