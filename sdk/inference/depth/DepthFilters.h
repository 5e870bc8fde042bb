#pragma once

// The filters of multi-view depth: visibility in the other views of a request, speckle removal,
// and the cross-check of a view's depth against neighbouring views' depth. Poses are
// world-from-camera poses of the colour cameras (metres); depth is in millimetres.

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

class DepthImage;

namespace bv {
namespace inference {

// Sets to 0 every pixel of depth (16-bit millimetres, 0 = none) that fewer than
// minViewVisibility − 1 of the other views see: a pixel, back-projected with intrinsics from
// poses[0], is seen by view l when it lies in front of it and projects inside the image.
// Nothing happens for minViewVisibility below 2. Throws bv::exception when depth is not 16-bit
// unsigned with one channel.
void filterDepthByVisibility(const std::vector<Pose3f>& poses, const KV::Intrinsics& intrinsics,
                             cv::Mat& depth, int32_t minViewVisibility);

// Removes speckles of millimetres in place: regions of at most maxSpeckleSize pixels whose
// neighbours differ by at most maxDifferenceMillimetres from one another but by more from the
// rest become NaN (cv::filterSpeckles on the depth rounded to 16 bits). Nothing happens for a
// maxSpeckleSize of 0.
void filterDepthSpeckles(DepthImage& millimetres, int32_t maxSpeckleSize, float maxDifferenceMillimetres);

// A neighbour of the cross-check: its depth (same size and intrinsics as the reference's) and
// its colour camera's pose.
struct CrossCheckView {
    const DepthImage* depth = nullptr;
    Pose3f pose;
};

// Keeps the reference's pixels that some neighbour confirms: each pixel goes to the neighbour's
// image and back (within one pixel) and agrees within 1 % with the reference's depth where it
// lands; a pixel that fails a neighbour's test, or that no neighbour confirms, becomes NaN.
// The intrinsics are the reference's (its recorded ones).
void crossCheckDepth(DepthImage& reference, const Pose3f& referencePose,
                     const std::vector<CrossCheckView>& neighbours);

} // namespace inference
} // namespace bv
