#include "SiftGPU.h"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr float kDegreesToRadians = float(M_PI / 180.0);
// Largest first octave accepted: beyond it an image of any sensor is halved to nothing.
constexpr int kMaxFirstOctave = 8;

bool parseInt(const char* text, int& value)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < -1 || v > 1000)
        return false;
    value = int(v);
    return true;
}

} // namespace

SiftGPU::SiftGPU() = default;
SiftGPU::~SiftGPU() = default;

void SiftGPU::ParseParam(int argc, const char* const* argv)
{
    for (int i = 0; i + 1 < argc; ++i) {
        if (!argv[i])
            continue;
        int value = 0;
        if (std::strcmp(argv[i], "-fo") == 0 && parseInt(argv[i + 1], value)) {
            m_firstOctave = std::min(value, kMaxFirstOctave);
            ++i;
        } else if (std::strcmp(argv[i], "-v") == 0 && parseInt(argv[i + 1], value)) {
            m_verbosity = value;
            ++i;
        }
    }
}

int SiftGPU::CreateContextGL()
{
    m_context = true;
    return 1;
}

int SiftGPU::VerifyContextGL()
{
    return m_context ? 1 : 0;
}

int SiftGPU::IsFullSupported()
{
    return m_context ? 1 : 0;
}

int SiftGPU::RunSIFT(int width, int height, const unsigned char* gray)
{
    m_keys.clear();
    m_descriptors.clear();
    if (!m_context || !gray || width <= 0 || height <= 0)
        return 0;
    const cv::Mat input(height, width, CV_8UC1, const_cast<unsigned char*>(gray));

    // OpenCV's SIFT always starts by doubling the image (first octave -1); a higher first octave
    // is had by halving the input first and scaling the keypoints back.
    cv::Mat image = input;
    float factor = 1.0f;
    for (int o = -1; o < m_firstOctave && image.cols >= 2 && image.rows >= 2; ++o) {
        cv::Mat half;
        cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_NEAREST);
        image = half;
        factor *= 2.0f;
    }

    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    cv::SIFT::create()->detectAndCompute(image, cv::noArray(), keypoints, descriptors);

    m_keys.resize(keypoints.size());
    m_descriptors.assign(keypoints.size() * kDescriptorSize, 0.0f);
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const cv::KeyPoint& kp = keypoints[i];
        SiftKeypoint& key = m_keys[i];
        key.x = kp.pt.x * factor;
        key.y = kp.pt.y * factor;
        // OpenCV's keypoint size is the diameter of the region: twice the Gaussian sigma.
        key.s = 0.5f * kp.size * factor;
        key.o = kp.angle * kDegreesToRadians;
        // OpenCV scales its descriptors for 8-bit storage; the kit hands out unit vectors.
        const float* src = descriptors.ptr<float>(int(i));
        double norm = 0;
        for (int c = 0; c < kDescriptorSize; ++c)
            norm += double(src[c]) * src[c];
        const float scale = norm > 0 ? float(1.0 / std::sqrt(norm)) : 0.0f;
        float* dst = &m_descriptors[i * kDescriptorSize];
        for (int c = 0; c < kDescriptorSize; ++c)
            dst[c] = src[c] * scale;
    }
    if (m_verbosity > 0)
        std::printf("SiftGPU: %zu features\n", m_keys.size());
    return 1;
}

int SiftGPU::GetFeatureNum() const
{
    return int(m_keys.size());
}

void SiftGPU::GetFeatureVector(SiftKeypoint* keys, float* descriptors) const
{
    if (keys && !m_keys.empty())
        std::memcpy(keys, m_keys.data(), m_keys.size() * sizeof(SiftKeypoint));
    if (descriptors && !m_descriptors.empty())
        std::memcpy(descriptors, m_descriptors.data(), m_descriptors.size() * sizeof(float));
}
