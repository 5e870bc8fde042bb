#pragma once

// A synthetic rectified stereo pair for the stereo matchers: the second camera sits `baseline`
// metres to the right of the first (extrinsics translation (−baseline, 0, 0)), both cameras share
// one pinhole model, and the second image is the first one shifted left by a known disparity.

#include "frames/images/CameraImage.h"
#include "slam/records/FrameImageData.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace stereo_test {

inline std::shared_ptr<CameraImage> greyImage(int width, int height,
                                               const std::function<uint8_t(int x, int y)>& pixel)
{
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image->pixels.data()[y * image->stride + x] = pixel(x, y);
    return image;
}

// A smooth random texture: bilinear interpolation of random values on a lattice of `spacing`
// pixels, so that it can be sampled between pixels.
class SmoothTexture
{
public:
    SmoothTexture(int width, int height, double spacing, unsigned seed) : m_spacing(spacing)
    {
        m_columns = int(width / spacing) + 3;
        m_rows = int(height / spacing) + 3;
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> value(0, 255);
        m_lattice.resize(size_t(m_columns * m_rows));
        for (double& v : m_lattice)
            v = value(random);
    }
    double operator()(double x, double y) const
    {
        const double u = x / m_spacing + 1, v = y / m_spacing + 1;
        const int i = int(std::floor(u)), j = int(std::floor(v));
        const double a = u - i, b = v - j;
        return (1 - a) * (1 - b) * at(i, j) + a * (1 - b) * at(i + 1, j) + (1 - a) * b * at(i, j + 1) +
               a * b * at(i + 1, j + 1);
    }

private:
    double at(int i, int j) const { return m_lattice[size_t(j * m_columns + i)]; }
    double m_spacing;
    int m_columns = 0, m_rows = 0;
    std::vector<double> m_lattice;
};

inline KV::Intrinsics pinhole(int width, int height, float f)
{
    return KV::Intrinsics(width, height, f, f, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
}

// A rectified stereo record: identity rotation, translation (−baseline, 0, 0) in both the pose and
// the single-precision extrinsics.
inline bv::slam::FrameImageData rectifiedRecord(const KV::Intrinsics& intrinsics, double baseline)
{
    bv::slam::FrameImageData record;
    record.cameraKind = 2;
    record.primaryIntrinsics = intrinsics;
    record.secondaryIntrinsics = intrinsics;
    Pose3d rig = Pose3d::identity();
    rig.m[9] = -baseline;
    record.secondaryFromPrimary = rig;
    record.secondaryExtrinsics = {float(-baseline), 0, 0, 0, 0, 0, 1};
    return record;
}

inline bv::KeyPoint keypointAt(float x, float y)
{
    bv::KeyPoint k(x, y, 7.0f, 0.0f, 1.0f);
    k.levelScale = 1.0f;
    return k;
}

} // namespace stereo_test
