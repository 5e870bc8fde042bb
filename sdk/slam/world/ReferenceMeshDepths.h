#pragma once

// Keypoint depths read from the World's reference mesh instead of triangulated: the camera is put
// at its recorded (ground-truth) pose for the image's time, each stereo-matched keypoint's
// viewing ray is cast into the mesh, and the hit's distance along the optical axis becomes the
// keypoint's depth. The camera pose is changed only during the call and restored bit for bit.

#include <vector>

namespace bv {

class BigMesh;
struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// Length of the cast rays along the optical axis (metres): surfaces beyond are not found.
constexpr double kReferenceRayDepth = 10.0;
// Largest time difference to a recorded pose (seconds).
constexpr double kReferencePoseTolerance = 0.005;

// One depth per first-camera keypoint (NaN where none): keypoints without a stereo partner (size
// 0) and rays that hit nothing get NaN. Pixels are undistorted through primaryIntrinsics when it
// has distortion; the ray runs from the camera centre to the point at kReferenceRayDepth, with
// back faces rejected. The record's cameraPose (the frame's pose) places the camera.
void depthsAlongRays(const BigMesh& mesh, const FrameImageData& record, std::vector<double>& out);
void depthsAlongRays(const BigMesh& mesh, const Frame& frame, std::vector<double>& out);

// The depths of the record's (frame's) keypoints at the recorded pose of its image time (no pose
// within kReferencePoseTolerance: every depth becomes NaN). The frame form moves the frame through
// Frame::setPose, so its pose listeners see the change and the restoration. Without a recorded
// trajectory or a reference mesh in the World the depths stay as they are and an error is logged.
void depthsFromReferenceMesh(const SparseConfig& config, World& world, FrameImageData& record);
void depthsFromReferenceMesh(const SparseConfig& config, World& world, Frame& frame);

} // namespace slam
} // namespace bv
