#pragma once

// A reconstructor that builds nothing and only shows the depth stream: each frame's masked depth,
// in false colours, becomes the live view "marvfu" on the hub.

#include <marv/reconstruct/incremental_reconstructor.h>

#include <ntk/image/depth_color_ramp.h>

namespace marv {

class DummyIncrementalReconstructor : public IncrementalReconstructor
{
public:
    DummyIncrementalReconstructor();
    ~DummyIncrementalReconstructor() override;

    // Publishes the frame's depth (pixels outside the depth mask black, colours between the
    // frame's depth range) when it has depth and a mask; true in every case. The mesh stays empty
    // and the sensors keep their default poses.
    bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& poseHint) override;

private:
    ntk::DepthColorRamp m_colorRamp;
};

} // namespace marv
