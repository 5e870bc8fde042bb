#pragma once

// How well the World's reference mesh explains the stereo correspondences of a camera record:
// each keypoint of the record's first camera is placed at the depth the mesh gives it, projected
// into the second camera and compared with its measured correspondence there. The per-frame
// statistics read these errors.

#include "slam/records/FrameImageData.h"

#include <vector>

namespace bv {

class BigMesh;
struct SparseConfig;

namespace slam {

// One depth per keypoint of the record's first camera: the camera-frame z of the first mesh face
// hit along the keypoint's viewing ray (from the camera's world pose, up to kMaxMeshDepth), NaN
// where the ray hits nothing, the pose or intrinsics are unset or the mesh has no faces.
void meshDepthsOfRecord(const SparseConfig& config, const BigMesh& mesh,
                        const FrameImageData& record, std::vector<double>& depths);

// One value per keypoint of the record's first camera: the pixel distance between the keypoint's
// correspondence in the second camera (its entry in the secondary keypoints) and the projection
// there of the keypoint placed at its mesh depth, through secondaryFromPrimary. NaN for keypoints
// without a correspondence or a mesh depth; all NaN without a mesh.
void meshReprojectionErrors(const SparseConfig& config, const BigMesh* mesh,
                            const FrameImageData& record, std::vector<double>& errors);

} // namespace slam
} // namespace bv
