#pragma once

// marv::TextureMapper: the interface of every colouring and texturing algorithm. It receives the
// keyframes of a scan (colour images with their poses) and a mesh, and colours or textures the
// mesh in place; it is configured through its parameter set and reports failure by throwing
// ntk::exception.
//
// Conventions shared by the mappers: mesh colours are R, G, B and images B, G, R; a face label
// holds the keyframe number that colours the face, -1 for none; face texture coordinates are
// (u0, u1, u2, v0, v1, v2) with pixel (u * columns, v * rows), v not flipped.

#include <marv/scan/scan_payloads.h>

#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/parameter_set_manager.h>

#include <opencv2/core/mat.hpp>

#include <vector>

namespace ntk {
class Mesh;
}

namespace marv {

class TextureMapper : public ntk::ParameterSetManager
{
public:
    TextureMapper();
    ~TextureMapper() override;

    // Runs the algorithm on `mesh`; the keyframe list is only read, a keyframe's position in it
    // is its label.
    virtual void apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh) = 0;
};

// The colour image of a keyframe (B, G, R): the processed colour plane when present, else the raw
// one; empty when the frame has neither.
cv::Mat3b keyframeColorImage(const FrameWithPose& keyframe);

// The world-to-camera pose of a keyframe's colour camera: its stored (depth-camera) pose moved by
// the calibration's depth-to-colour R, T with the frame's own colour intrinsics, or the
// calibration's when the frame has none. False when neither intrinsics are available.
bool keyframeColorPose(const FrameWithPose& keyframe, ntk::Pose3D& pose);

// The keyframes a mapper can use: each one has a colour image of the first usable keyframe's
// size and a colour camera (keyframeColorPose). The others are left out with a warning naming
// them. `usable[i]` tells whether keyframe i is kept; `poses[i]` holds its colour pose.
struct UsableKeyframes
{
    std::vector<bool> usable;
    std::vector<ntk::Pose3D> poses;
    cv::Size imageSize;
    int count = 0;
};
UsableKeyframes selectUsableKeyframes(const std::vector<FrameWithPose>& keyframes);

// The world direction a camera of world-to-camera pose `pose` looks along (its -z axis).
cv::Vec3f cameraViewingDirection(const ntk::Pose3D& pose);

// Where a rendered depth buffer shows the mesh (depth above 1e-5): small holes closed by
// `closeSteps` 3 x 3 dilations and as many erosions, then `extraErosions` more to keep away from
// the silhouette, where depth and colour disagree.
cv::Mat1b coveredSurfaceMask(const cv::Mat1f& depth, int closeSteps, int extraErosions);

} // namespace marv
