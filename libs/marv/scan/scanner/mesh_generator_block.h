#pragma once

// marv::MeshGeneratorBlock: the live preview of the scanning pipeline before modelling starts.
// From the newest processed depth frame it builds a coloured point mesh of everything the sensor
// sees (points inside the scanning box in colour, the others black) and the false-colour depth
// image "marvfu" for the hub.

#include <marv/scan/scanner/scanner_block.h>

#include <ntk/geometry/bounding_box.h>
#include <ntk/image/depth_color_ramp.h>
#include <ntk/thread/ptr.h>

namespace ntk {
class RGBDImage;
}

namespace marv {

class MeshVector;

// Preview colours: inside the box, the frame's colour at the point's position in the colour image
// (black outside that image) when the sensor gives colour with every frame, otherwise the depth
// ramp; outside the box, black points, and grey pixels in the hub image,
// g = (depth - minDepth) * 255 / (kGreyFarDepth - minDepth). The box is in the coordinates of the
// depth pose; its rotation is not used here. Before a box is set (size -1) nothing is inside.
class MeshGeneratorBlock : public ScannerBlock
{
public:
    // Depth (metres) at which the grey of points outside the box reaches white.
    static constexpr float kGreyFarDepth = 5.0f;

    MeshGeneratorBlock(const QString& name, ntk::ParameterSet* parameters);
    ~MeshGeneratorBlock() override;

    void setBoundingBox(const ntk::BoundingBox& box);
    ntk::BoundingBox boundingBox();

    // The preview of one frame and its false-colour image (exposed for tests); null when the
    // frame has no processed depth.
    ntk::Ptr<MeshVector> buildPreview(const ntk::RGBDImage& frame, cv::Mat& falseColor);

protected:
    void run() override;

private:
    ntk::BoundingBox m_boundingBox; // m_blockMutex
    ntk::DepthColorRamp m_depthColorRamp;
};

} // namespace marv
