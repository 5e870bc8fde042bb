#pragma once

// Frames as the relocaliser's back end hands them over: a colour payload (YCbCr planes made from
// an RGBA image, camera 0 with an instantaneous exposure at the given time) and a millimetre
// depth payload registered to that camera, wrapped in a synchronized frame set; and the grey and
// three-channel images the relocaliser makes from them, for training on exactly what estimation
// will see.

#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/images/YCbCrImage.h"
#include "frames/session/SynchronizedFrameSet.h"

#include <memory>

namespace relocalizer_test {

struct RgbdFrame {
    std::shared_ptr<ColorFrameData> colour;
    std::shared_ptr<DepthFrameData> depth;
    CameraImage grey; // the luma plane with the colour metadata
    CameraImage rgb;  // three bytes a pixel with the colour metadata

    KV::SynchronizedFrameSet frameSet() const
    {
        KV::SynchronizedFrameSet set;
        set.colorFrame = std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(colour));
        set.depthFrame = std::make_shared<KV::DepthFrame>(new KV::DepthFrame::That(depth));
        return set;
    }
};

// rgba: four bytes a pixel; depth: millimetres of the same camera. Both take intrinsics.
inline RgbdFrame rgbdFrame(const CameraImage& rgba, const DepthImage& depth, double time,
                           const KV::Intrinsics& intrinsics)
{
    RgbdFrame frame;
    ImageMetadata metadata;
    metadata.intrinsics = intrinsics;
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    metadata.timestamp = time;
    frame.colour = ColorFrameData::create();
    frame.colour->planes = std::make_shared<YCbCrImage>();
    rgba.convertToYCbCr(*frame.colour->planes);
    frame.colour->setMetadata(metadata);
    frame.colour->copyPixelsTo(frame.grey);
    frame.rgb = CameraImage(*frame.colour->rgb());
    frame.rgb.metadata = metadata;

    frame.depth = std::make_shared<DepthFrameData>();
    frame.depth->millimeterImage.assign(depth);
    frame.depth->millimeterImage.metadata.intrinsics = intrinsics;
    frame.depth->metadata = frame.depth->millimeterImage.metadata;
    frame.depth->metadata.timestamp = time;
    const float registered[7] = {0, 0, 0, 0, 0, 0, 1};
    frame.depth->metadata.setReference(0, registered, true);
    frame.depth->millimeterImage.metadata = frame.depth->metadata;
    return frame;
}

// Four bytes a pixel from three, alpha 255.
inline CameraImage rgbaOf(const CameraImage& rgb)
{
    CameraImage rgba;
    rgba.allocate(rgb.width, rgb.height, 4);
    for (int32_t y = 0; y < rgb.height; ++y) {
        const uint8_t* in = rgb.pixels.data() + y * rgb.stride;
        uint8_t* out = rgba.pixels.data() + y * rgba.stride;
        for (int32_t x = 0; x < rgb.width; ++x, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
        }
    }
    return rgba;
}

} // namespace relocalizer_test

#include "tracking/records/ReferencedPose.h"
#include "tracking/tracker/Tracker.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace relocalizer_test {

// A tracker that only reports a status and records the pose samples it is handed.
class StatusTracker : public bv::Tracker
{
public:
    int32_t status = -1;
    bv::TrackerStatusDetails details;
    std::vector<std::pair<bv::ReferencedPose, double>> samples;

    // lost: the status record's lost flag, which opens the relocaliser's gate.
    explicit StatusTracker(bool lost = false) { details.flag0 = lost; }

    int32_t lastStatus() override { return status; }
    bv::TrackerStatusDetails lastStatusDetails() override { return details; }
    void applyPoseSample(const bv::ReferencedPose& sample, double time) override
    {
        samples.emplace_back(sample, time);
    }
};

// The distance (metres) and rotation angle (degrees) between an estimated and a true pose.
inline void poseError(const Pose3f& estimate, const Pose3f& truth, double& metres, double& degrees)
{
    const Pose3f d = truth.inversed() * estimate;
    metres = std::sqrt(double(d.m[9]) * d.m[9] + double(d.m[10]) * d.m[10] + double(d.m[11]) * d.m[11]);
    const double c = std::clamp((double(d.m[0]) + d.m[4] + d.m[8] - 1.0) / 2.0, -1.0, 1.0);
    degrees = std::acos(c) * 180.0 / M_PI;
}

} // namespace relocalizer_test
