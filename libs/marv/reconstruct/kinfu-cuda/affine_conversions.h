#pragma once

// Conversions between OpenCV's fixed-size matrices and the kernels' transform records.

#include <marv/reconstruct/kinfu-cuda/cuda/vector_math.h>

#include <opencv2/core/affine.hpp>

namespace kfusion {

inline device::Mat33 toDevice(const cv::Matx33f& m)
{
    device::Mat33 out;
    for (int r = 0; r < 3; ++r)
        out.rows[r] = device::Vec3f{m(r, 0), m(r, 1), m(r, 2)};
    return out;
}

inline device::Vec3f toDevice(const cv::Vec3f& v) { return device::Vec3f{v[0], v[1], v[2]}; }

inline device::Aff3f toDevice(const cv::Affine3f& a)
{
    return device::Aff3f{toDevice(a.rotation()), toDevice(a.translation())};
}

} // namespace kfusion
