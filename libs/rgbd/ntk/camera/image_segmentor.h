#pragma once

// Foreground segmentors: remove from a frame's depth mask what does not belong to the scanned
// subject before the frame reaches the modeler.

#include <ntk/geometry/bounding_box.h>
#include <ntk/geometry/pose_3d.h>

namespace ntk {

class RGBDImage;

// Keeps every pixel. Remembers the pose of the first frame (the reference pose) and the pose of
// the sensor's base it implies (the reference pose followed by the inverse of the calibration's
// depth pose), from which poses of other sensors of the same rig are derived.
class ImageSegmentor
{
public:
    ImageSegmentor();
    virtual ~ImageSegmentor();

    // Called once with the first frame and its depth pose. Both poses become `pose`; then, for a
    // calibrated frame, the sensor-base pose := pose · inverse(depth pose of the calibration).
    // False (with a warning) when the frame has no calibration or the calibration no depth pose.
    virtual bool initializeFromFirstImage(const RGBDImage& frame, const Pose3D& pose);

    // Clears the depth-mask pixels that do not belong to the subject, in place; `pose` is the
    // frame's depth camera pose. The base keeps everything. Returns true.
    virtual bool filterImage(RGBDImage& frame, const Pose3D& pose);

    const Pose3D& referencePose() const { return m_referencePose; }
    const Pose3D& sensorBasePose() const { return m_sensorBasePose; }

protected:
    // The base initialisation from an already chosen reference pose.
    bool initializeFromPose(const RGBDImage& frame, const Pose3D& pose);

    Pose3D m_referencePose;
    Pose3D m_sensorBasePose;
};

// Keeps only pixels whose 3-D point lies inside an axis-aligned box (the box's rotation angles
// are not applied). With `projectedExtent`, the test is made in image space against the extent
// of the eight projected box corners instead (cheaper, coarser).
class ImageSegmentorFromBoundingBox : public ImageSegmentor
{
public:
    ImageSegmentorFromBoundingBox(const BoundingBox& box, bool projectedExtent);

    // The reference pose is the frame's estimated pose when it has camera parameters, otherwise
    // `pose` turned about the box centre so that the frame's gravity becomes the up axis when
    // the frame carries motion data; then as in the base.
    bool initializeFromFirstImage(const RGBDImage& frame, const Pose3D& pose) override;
    // Clears the mask of every pixel with depth >= 1e-5 whose point falls outside the box
    // (bounds inclusive). Pixels without depth keep their mask.
    bool filterImage(RGBDImage& frame, const Pose3D& pose) override;

private:
    Box3f m_box;
    bool m_projectedExtent;
};

} // namespace ntk
