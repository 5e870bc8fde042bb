/*
 * Computes binary descriptors for keypoints supplied by the caller; it detects none itself. The
 * constructor fixes a list of point pairs, and each descriptor bit records whether the first point
 * of a pair is darker than the second, both smoothed by a box sum. Keypoints too near the border
 * are removed from the caller's vector, so row i belongs to keypoint i.
 */
#include "brief_descriptor.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace ntk {

namespace {

constexpr unsigned kPatternSeed = 0x5eed6b1e;

} // namespace

cv::Ptr<BriefDescriptor> BriefDescriptor::create(int bytes)
{
    return cv::makePtr<BriefDescriptor>(bytes);
}

BriefDescriptor::BriefDescriptor(int bytes) : m_bytes(bytes)
{
    // The fixed seed gives instances of equal length the same pattern; without it, descriptors
    // from two instances could not be compared.
    std::mt19937 random(kPatternSeed);
    std::normal_distribution<double> gaussian(0.0, kPatchSize / 5.0);
    const int limit = kPatchSize / 2 - 1;
    auto draw = [&] {
        int v;
        do
            v = int(std::lround(gaussian(random)));
        while (v < -limit || v > limit);
        return v;
    };
    m_pairs.resize(size_t(bytes) * 8);
    for (cv::Vec4i& pair : m_pairs)
        pair = cv::Vec4i(draw(), draw(), draw(), draw());
}

void BriefDescriptor::detectAndCompute(cv::InputArray image, cv::InputArray, std::vector<cv::KeyPoint>& keypoints,
                                       cv::OutputArray descriptors, bool)
{
    cv::Mat gray = image.getMat();
    if (gray.channels() == 3)
        cv::cvtColor(gray, gray, cv::COLOR_BGR2GRAY);
    // Offsets reach at most kPatchSize / 2 - 1; the spare pixel absorbs the rounding of the
    // keypoint position, so boxSum stays inside the integral image.
    const int border = kPatchSize / 2 + kKernelSize / 2;
    std::vector<cv::KeyPoint> kept;
    kept.reserve(keypoints.size());
    for (const cv::KeyPoint& kp : keypoints) {
        const float x = kp.pt.x, y = kp.pt.y;
        if (x >= float(border) && y >= float(border) && x < float(gray.cols - border) && y < float(gray.rows - border))
            kept.push_back(kp);
    }
    keypoints.swap(kept);
    if (keypoints.empty() || gray.empty()) {
        descriptors.release();
        return;
    }

    // Box sums through the integral image.
    cv::Mat integral;
    cv::integral(gray, integral, CV_32S);
    const int half = kKernelSize / 2;
    auto boxSum = [&](int x, int y) {
        return integral.at<int>(y + half + 1, x + half + 1) - integral.at<int>(y + half + 1, x - half)
               - integral.at<int>(y - half, x + half + 1) + integral.at<int>(y - half, x - half);
    };

    descriptors.create(int(keypoints.size()), m_bytes, CV_8U);
    cv::Mat out = descriptors.getMat();
    // Bits are only ORed in below, so reused memory must be cleared first.
    out.setTo(0);
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const int x = int(keypoints[i].pt.x + 0.5f), y = int(keypoints[i].pt.y + 0.5f);
        unsigned char* row = out.ptr<unsigned char>(int(i));
        for (size_t b = 0; b < m_pairs.size(); ++b) {
            const cv::Vec4i& p = m_pairs[b];
            // Bits fill from the high end: pair 10 sets mask 0x20 in byte 1. Equal sums leave 0.
            if (boxSum(x + p[0], y + p[1]) < boxSum(x + p[2], y + p[3]))
                row[b / 8] |= uint8_t(1u << (7 - b % 8));
        }
    }
}

} // namespace ntk
