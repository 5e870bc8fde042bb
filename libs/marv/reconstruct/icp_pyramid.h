#pragma once

// Multi-resolution images of world-space points and normals that the CPU ICP tracker aligns:
// built from a new depth frame (the source) or from a raycast of the model (the reference).

#include <ntk/geometry/pose_3d.h>

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

namespace vortk {
class WorkerThreadPool;
}

namespace marv {

struct IcpPyramid
{
    std::vector<cv::Mat> points;  // per level, CV_32FC3, world coordinates, NaN where none
    std::vector<cv::Mat> normals; // per level, CV_32FC3, unit, NaN where none
    std::vector<cv::Mat> depths;  // per level, CV_32FC1 metres (source pyramids only)
    ntk::Pose3D pose;             // the camera of level 0, with the intrinsics of level 0
    // Changes whenever the pyramid is rebuilt, so that derived data can be cached; 0 for a pyramid
    // filled by hand (never cached).
    uint64_t revision = 0;
};

// ICP levels for a depth image of `rows` rows (after subsampling): the number of halvings, at
// least one, that bring the rows to 110 or fewer, limited to [1, 3]. 480 rows give 3, 240 give 2.
int icpLevelCount(int rows);

// The source pyramid of a depth frame (CV_32FC1, metres) seen by `pose` (with the image's
// intrinsics): depth optionally 3 × 3 median filtered, depths beyond `maxDepth` dropped, then
// back-projected to world points with their normals; each further level halves the depth with the
// edge-preserving downsampling (tolerance 0.1 m) and the intrinsics. The downsampling, the
// back-projection and the normals are split over `pool` by rows when one is given; the images are
// the same either way.
void initializeFromRawDepthMap(IcpPyramid& pyramid, int levels, const cv::Mat& depth,
                               const ntk::Pose3D& pose, float maxDepth, bool medianFilter,
                               vortk::WorkerThreadPool* pool = nullptr);

// The reference pyramid of a raycast: level 0 takes `points` and `normals` (world coordinates),
// each further level halves the previous one: each output pixel is the mean of its 2 × 2 inputs,
// NaN when any of them is NaN (normals re-normalised to unit length), and the last output row and
// column copy input pixel (2r, 2c). `pose` is the raycast camera. Level 0 is a copy, or
// with `shareLevel0` the images themselves (no copy: they must then stay unchanged while the
// pyramid is used). The halvings are split over `pool` by rows when one is given.
void buildReferencePyramid(IcpPyramid& pyramid, int levels, const ntk::Pose3D& pose,
                           const cv::Mat& points, const cv::Mat& normals,
                           vortk::WorkerThreadPool* pool = nullptr, bool shareLevel0 = false);

// The widest lanes the halving may use: eight pixels at a time (AVX2, where the processor has it)
// or one. Both give the same images bit for bit; the one-pixel loop is kept as the reference the
// other is compared with. Process-wide; the default is the widest.
enum class HalvingLanes { Widest, One };
void setHalvingLanes(HalvingLanes lanes);

} // namespace marv
