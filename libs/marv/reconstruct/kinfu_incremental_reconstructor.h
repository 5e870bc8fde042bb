#pragma once

// marv::KinfuIncrementalReconstructor: the reconstruction of the fusion methods ("kinect_fusion",
// "kinect_fusion_cpu", "kinect_fusion_opencl"): every frame is tracked and fused into one TSDF
// volume placed on the scan's bounding box, and the volume's cleaned surface is the final model.

#include <marv/reconstruct/incremental_reconstructor.h>

#include <memory>

namespace ntk {
class RGBDModeler;
}

namespace marv {

class KinectFusionModeler;

// Parameters (besides the "kinect_fusion_" keys of the fusion back end):
//   "reconstruction_method"         chooses the back end; GPU fusion when neither CPU nor OpenCL
//   "kinfu_enable_surfels_modeler"  also build a surfel point cloud for the live view (false)
//   "surfels_resolution"            its surfel size, metres (default: box depth / 100)
//
// Every operation holds the reconstructor's recursive mutex, so that copySensorPoses on another
// thread never sees the sensor poses half-updated. The mesh and "mesh" hub value are refreshed by
// updateCurrentMesh only when surfels are on; otherwise the live view is the fusion modeler's
// "marvfu" image.
class KinfuIncrementalReconstructor : public IncrementalReconstructor
{
public:
    KinfuIncrementalReconstructor();
    ~KinfuIncrementalReconstructor() override;

    // Builds a new fusion modeler (its volume placed on the bounding box), the segmentor (when
    // none was given) and the optional surfel thread. Raises ntk::exception "Kinfu is not
    // supported" for GPU fusion on a machine without it.
    void initialize() override;
    // Segments the frame to the box, tracks and fuses it; true when tracked. The hint is not
    // used.
    bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& poseHint) override;
    // Empties everything and initialises again from the current bounding box.
    void reset() override;
    // When a frame was fused: extracts the volume's surface, publishes it on "mesh", cleans it,
    // publishes it again and drops the volume. True.
    bool finish() override;
    bool updateCurrentMesh() override;
    void setSensors(const ntk::Ptr<SensorList>& sensors) override;

    // The fusion modeler of the current initialisation (null before initialize).
    ntk::Ptr<KinectFusionModeler> fusionModeler() const;
    bool surfelsEnabled() const;
    // The surfel modeler (on its thread) of the live view; null when surfels are off.
    ntk::Ptr<ntk::RGBDModeler> surfelModeler() const;

    // World-to-volume pose of a volume filling `box`, rotated by the box's angles about its centre.
    static ntk::Pose3D volumePoseOfBox(const ntk::BoundingBox& box);

private:
    class TwoPass;
    std::unique_ptr<TwoPass> m_twoPass;
};

} // namespace marv
