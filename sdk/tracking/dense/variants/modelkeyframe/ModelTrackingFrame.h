#pragma once

// The per-frame record of the model keyframe tracker, used as live frame, frame reference and
// model frame: the photometric keyframe of an intensity image with its depth, followed by the
// point-to-plane ICP data of a depth image (the sensor's for a live frame, the model's rendering
// for a model frame). Pooled by the tracker.

#include "tracking/dense/photometric/PhotometricKeyframe.h"
#include "tracking/dense/variants/icp/IcpFrame.h"

namespace bv {

struct ModelTrackingFrame : public PhotometricKeyframe {
    IcpFrame icp;
    // Model frames: the intensity image was projected from a stored keyframe (the model
    // photometric term may run against it).
    bool hasModelIntensity = false;
    // Model frames: world-from-camera pose of the camera whose coordinates the ICP reference
    // points are given in (the frame reference's when the model frame was rendered); NaN when
    // none was rendered.
    Pose3f pointsPose;

    // Whether the ICP part has a positive size.
    bool hasIcpFrame() const { return icp.width > 0 && icp.height > 0; }
    // Whether the photometric part carries an intensity image: a level-0 intensity of positive
    // width and a positive time.
    bool hasIntensity() const
    {
        return !levels.empty() && levels[0].intensity && levels[0].intensity->width > 0 &&
               timestamp > 0.0;
    }
};

} // namespace bv
