#include "slam/records/Frame.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

// Small per-frame queries and setters the World and the front end call many times a frame: the
// stereo camera, gravity and velocity across the camera records, line depth states and the
// cached keypoint positions.

namespace bv {
namespace slam {

namespace {

constexpr int32_t kStereoPairKind = 2;
constexpr int32_t kNoDepthKind = 3;
constexpr int32_t kNoLevel = -1;

// R^T·v: v expressed in the axes the rotation maps from.
Vector3 unrotated(const Pose3d& pose, const Vector3& v)
{
    const double* m = pose.m;
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// The positions cache of a keypoint list: rebuilt when missing or of another length.
std::shared_ptr<const KeypointPositions> cachedPositions(std::shared_ptr<void>& cache,
                                                         const std::vector<KeyPoint>& keypoints,
                                                         bool unsizedAsUnset)
{
    auto positions = std::static_pointer_cast<KeypointPositions>(cache);
    if (positions && positions->size() == keypoints.size())
        return positions;
    positions = std::make_shared<KeypointPositions>();
    positions->reserve(keypoints.size());
    constexpr float kUnset = std::numeric_limits<float>::quiet_NaN();
    for (const KeyPoint& k : keypoints) {
        if (unsizedAsUnset && !(k.size > 0.0f))
            positions->push_back({kUnset, kUnset, kNoLevel});
        else
            positions->push_back({k.x, k.y, k.octave});
    }
    cache = positions;
    return positions;
}

} // namespace

int32_t Frame::lastStereoCameraIndex() const
{
    for (size_t i = cameras.size(); i-- > 0;)
        if (cameras[i].cameraKind == kStereoPairKind)
            return static_cast<int32_t>(i);
    return -1;
}

void Frame::setGravityInBody(const Vector3& gravityInBody)
{
    gravityDirection = gravityInBody;
    for (FrameImageData& record : cameras)
        record.gravityDirection = unrotated(record.bodyFromCamera, gravityInBody);
}

void KeypointSet::reserve(size_t n)
{
    keypoints.reserve(n);
    descriptors.reserve(n);
    depths.reserve(n);
    secondaryKeypoints.reserve(n);
    secondaryDescriptors.reserve(n);
}

void KeypointSet::releaseCaches()
{
    handleB.reset();
    handleC.reset();
    handleD.reset();
}

std::shared_ptr<const KeypointPositions> KeypointSet::keypointPositions()
{
    return cachedPositions(handleB, keypoints, false);
}

std::shared_ptr<const KeypointPositions> KeypointSet::secondImagePositions()
{
    return cachedPositions(handleC, secondaryKeypoints, true);
}

} // namespace slam
} // namespace bv
