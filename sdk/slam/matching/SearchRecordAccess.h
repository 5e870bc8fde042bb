#pragma once

// Internal to the matching routines: the fields of a search target read the same way whether it
// is a whole frame (its frame-level camera) or one camera record, so that each routine is
// written once for both.

#include "slam/records/Frame.h"

namespace bv {
namespace slam {
namespace search_access {

inline const Pose3d& cameraFromWorld(const Frame& f) { return f.inversePose; }
inline const Pose3d& cameraFromWorld(const FrameImageData& c) { return c.inverseCameraPose; }
inline const Pose3d& worldFromCamera(const Frame& f) { return f.pose; }
inline const Pose3d& worldFromCamera(const FrameImageData& c) { return c.cameraPose; }
inline int32_t cameraIndex(const Frame&) { return Frame::kFrameCamera; }
inline int32_t cameraIndex(const FrameImageData& c) { return c.cameraIndex; }
inline const FrameId& frameId(const Frame& f) { return f.id; }
inline const FrameId& frameId(const FrameImageData& c) { return c.frameId; }

// The camera centre: the translation of the world-from-camera pose.
template <typename Record>
BVVector3<double> cameraCentre(const Record& r)
{
    return worldFromCamera(r).translation();
}

inline BVVector3<double> toBV(const Vector3& v) { return {v[0], v[1], v[2]}; }
inline Vector3 toArray(const BVVector3<double>& v) { return {v.x, v.y, v.z}; }

} // namespace search_access
} // namespace slam
} // namespace bv
