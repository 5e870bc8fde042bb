#include "depth_filters.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ntk {

namespace {

constexpr int kRangeBinsPerChannel = 4096;
constexpr int kDownsampleWindowRadius = 2;

bool isMeasured(float v)
{
    return v >= kMinValidDepth; // false for NaN
}

// The filter of one float channel into `dst` (same size, CV_32FC1, different buffer).
void bilateralOneChannel(const cv::Mat& src, cv::Mat& dst, int radius, double sigmaColor,
                         double sigmaSpace, float maxRelative, int borderType)
{
    float minValue = std::numeric_limits<float>::max();
    float maxValue = std::numeric_limits<float>::lowest();
    for (int r = 0; r < src.rows; ++r) {
        const float* row = src.ptr<float>(r);
        for (int c = 0; c < src.cols; ++c) {
            if (std::isnan(row[c]))
                continue;
            minValue = std::min(minValue, row[c]);
            maxValue = std::max(maxValue, row[c]);
        }
    }
    if (!(maxValue > minValue)) {
        for (int r = 0; r < src.rows; ++r) {
            const float* in = src.ptr<float>(r);
            float* out = dst.ptr<float>(r);
            for (int c = 0; c < src.cols; ++c)
                out[c] = isMeasured(in[c]) ? in[c] : 0.f;
        }
        return;
    }

    cv::Mat bordered;
    cv::copyMakeBorder(src, bordered, radius, radius, radius, radius, borderType);

    // Range weights over the value range, table[0] = 1, then exponential decay until it hits 0.
    const int bins = kRangeBinsPerChannel;
    const float scale = float(bins) / (maxValue - minValue);
    std::vector<float> table(bins + 2, 0.f);
    const double colorCoeff = -0.5 / (sigmaColor * sigmaColor);
    table[0] = 1.f;
    for (int i = 1; i < bins + 2 && table[i - 1] > 0.f; ++i) {
        const double x = i / double(scale);
        table[i] = float(std::exp(x * x * colorCoeff));
    }

    // Spatial taps inside the disc, as weights and offsets in the bordered image.
    const double spaceCoeff = -0.5 / (sigmaSpace * sigmaSpace);
    const int step = int(bordered.step1());
    std::vector<float> weights;
    std::vector<int> offsets;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const double r = std::sqrt(double(dx * dx + dy * dy));
            if (r > radius)
                continue;
            weights.push_back(float(std::exp(r * r * spaceCoeff)));
            offsets.push_back(dy * step + dx);
        }
    const int taps = int(weights.size());

    cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            const float* centre = bordered.ptr<float>(r + radius) + radius;
            float* out = dst.ptr<float>(r);
            for (int c = 0; c < src.cols; ++c) {
                const float value = centre[c];
                if (!isMeasured(value)) {
                    out[c] = 0.f;
                    continue;
                }
                const float tolerance = value * maxRelative;
                float sum = 0.f, weightSum = 0.f;
                for (int k = 0; k < taps; ++k) {
                    const float v = centre[c + offsets[k]];
                    if (!isMeasured(v))
                        continue;
                    const float a = std::abs(v - value);
                    if (a > tolerance)
                        continue;
                    const float t = a * scale;
                    const int bin = std::min(int(t), bins);
                    const float w = weights[k] * (table[bin] + (t - bin) * (table[bin + 1] - table[bin]));
                    sum += v * w;
                    weightSum += w;
                }
                out[c] = weightSum > 0.f ? sum / weightSum : value;
            }
        }
    });
}

} // namespace

void depthBilateralFilter(const cv::Mat& src, cv::Mat& dst, int diameter, double sigmaColor,
                          double sigmaSpace, float maxRelativeDepthDifference, int borderType)
{
    dst.create(src.size(), src.type());
    CV_Assert((src.type() == CV_32FC1 || src.type() == CV_32FC3) && src.type() == dst.type()
              && src.size() == dst.size() && src.data != dst.data);
    if (sigmaColor <= 0)
        sigmaColor = 1;
    if (sigmaSpace <= 0)
        sigmaSpace = 1;
    int radius = diameter > 0 ? diameter / 2 : int(std::lround(sigmaSpace * 1.5));
    radius = std::max(radius, 1);

    if (src.channels() == 1) {
        bilateralOneChannel(src, dst, radius, sigmaColor, sigmaSpace, maxRelativeDepthDifference,
                            borderType);
        return;
    }
    std::vector<cv::Mat> in, out(src.channels());
    cv::split(src, in);
    for (size_t i = 0; i < in.size(); ++i) {
        out[i].create(src.size(), CV_32FC1);
        bilateralOneChannel(in[i], out[i], radius, sigmaColor, sigmaSpace,
                            maxRelativeDepthDifference, borderType);
    }
    cv::merge(out, dst);
}

void subsampleFloatImage(const cv::Mat& src, cv::Mat& dst, int factor)
{
    CV_Assert(factor > 0 && src.elemSize() == sizeof(float));
    dst.create(src.rows / factor, src.cols / factor, CV_32FC1);
    for (int r = 0; r < dst.rows; ++r) {
        const unsigned char* in = src.ptr<unsigned char>(r * factor);
        unsigned char* out = dst.ptr<unsigned char>(r);
        for (int c = 0; c < dst.cols; ++c)
            std::memcpy(out + c * sizeof(float), in + size_t(c) * factor * sizeof(float), sizeof(float));
    }
}

void downsampleDepthImage(const cv::Mat& src, cv::Mat& dst, int factor, float tolerance)
{
    CV_Assert(factor > 0 && src.type() == CV_32FC1);
    cv::Mat out(src.rows / factor, src.cols / factor, CV_32FC1);
    downsampleDepthRows(src, out, factor, tolerance, 0, out.rows);
    dst = out;
}

void downsampleDepthRows(const cv::Mat& src, cv::Mat& out, int factor, float tolerance,
                         int rowBegin, int rowEnd)
{
    CV_Assert(factor > 0 && src.type() == CV_32FC1 && out.type() == CV_32FC1 &&
              out.rows == src.rows / factor && out.cols == src.cols / factor);
    const int k = kDownsampleWindowRadius;
    for (int r = std::max(0, rowBegin); r < std::min(out.rows, rowEnd); ++r) {
        float* o = out.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c) {
            const int sr = r * factor, sc = c * factor;
            const float g = src.at<float>(sr, sc);
            if (!(g >= kMinValidDepth)) {
                o[c] = kMinValidDepth;
                continue;
            }
            if (r > k && r < out.rows - k && c > k && c < out.cols - k) {
                float sum = 0.f;
                int count = 0;
                for (int y = sr - k; y <= sr + k; ++y) {
                    const float* in = src.ptr<float>(y);
                    for (int x = sc - k; x <= sc + k; ++x) {
                        const float v = in[x];
                        if (v > kMinValidDepth && std::abs(v - g) < tolerance) {
                            sum += v;
                            ++count;
                        }
                    }
                }
                o[c] = count > 0 ? sum / count : g;
            } else {
                o[c] = g;
            }
        }
    }
}

void computeNormalImage(const cv::Mat& points, cv::Mat& normals)
{
    CV_Assert(points.type() == CV_32FC3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    normals.create(points.size(), CV_32FC3);
    normals.setTo(cv::Scalar::all(nan));
    if (points.rows < 2)
        return;
    for (int r = 0; r < points.rows - 1; ++r) {
        const cv::Vec3f* row = points.ptr<cv::Vec3f>(r);
        const cv::Vec3f* below = points.ptr<cv::Vec3f>(r + 1);
        cv::Vec3f* out = normals.ptr<cv::Vec3f>(r);
        for (int c = 0; c < points.cols - 1; ++c) {
            const cv::Vec3f& p = row[c];
            const cv::Vec3f& a = row[c + 1];
            const cv::Vec3f& b = below[c];
            if (std::isnan(p[0]) || std::isnan(a[0]) || std::isnan(b[0]))
                continue;
            const cv::Vec3f n = (a - p).cross(p - b);
            const float length = float(cv::norm(n));
            out[c] = n * (1.0f / length);
        }
    }
}

} // namespace ntk
