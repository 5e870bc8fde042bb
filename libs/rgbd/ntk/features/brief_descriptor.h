#pragma once

// ntk::BriefDescriptor: binary descriptors of the BRIEF kind (Calonder et al.): each bit compares
// the box-smoothed grey levels at two points of a fixed pattern around the keypoint. The pattern
// is drawn once from an isotropic Gaussian (sigma = patch size / 5) with a fixed seed, so
// descriptors are comparable across runs and processes. Keypoints whose patch leaves the image
// are dropped.

#include <opencv2/features2d.hpp>

#include <vector>

namespace ntk {

class BriefDescriptor : public cv::Feature2D
{
public:
    static constexpr int kPatchSize = 48;  // pixels, side of the sampling window
    static constexpr int kKernelSize = 9;  // pixels, side of the smoothing box

    // `bytes`: 16, 32 or 64.
    static cv::Ptr<BriefDescriptor> create(int bytes);

    explicit BriefDescriptor(int bytes);

    // Describes the given keypoints (detection is not offered); removes the keypoints too close
    // to the border. Descriptors are CV_8U, descriptorSize() bytes per row.
    void detectAndCompute(cv::InputArray image, cv::InputArray mask, std::vector<cv::KeyPoint>& keypoints,
                          cv::OutputArray descriptors, bool useProvidedKeypoints = false) override;

    int descriptorSize() const override { return m_bytes; }
    int descriptorType() const override { return CV_8U; }
    int defaultNorm() const override { return cv::NORM_HAMMING; }

private:
    int m_bytes;
    // Per bit: the offsets (x1, y1, x2, y2) from the keypoint.
    std::vector<cv::Vec4i> m_pairs;
};

} // namespace ntk
