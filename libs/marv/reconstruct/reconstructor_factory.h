#pragma once

// The reconstructor factory: a parameter set naming the reconstruction method, the kind of scene
// and the quality, which builds and configures the matching reconstructor.

#include <ntk/utils/parameter_set.h>

#include <QStringList>

namespace marv {

class Reconstructor;
class IncrementalReconstructor;

// Keys read by the factory and its presets:
//   "reconstruction_method"   "kinect_fusion" (default), "kinect_fusion_cpu",
//                             "kinect_fusion_opencl", "rgbd_slam" or "dummy_reconstructor"
//   "scene_type"              "body", "small-object", "room", "half-room", "open-space"; chooses
//                             the fusion preset (no preset when absent)
//   "reconstruction_quality"  "low-quality", "medium-quality" (default), "high-quality",
//                             "very-high-quality"; chooses the resolution preset
//   "surfels_resolution"      metres, surfel size of "rgbd_slam" (default 0.002)
// Every other key travels unchanged into the reconstructor's own parameter set.
class ReconstructorFactoryParams : public ntk::ParameterSet
{
public:
    // The set holding "reconstruction_method" = "kinect_fusion".
    ReconstructorFactoryParams();
    ~ReconstructorFactoryParams() override;

    // A new reconstructor for the method, owned by the caller, or null for an unknown method and
    // for "kinect_fusion" on a machine without usable GPU fusion. Text comparisons are exact.
    Reconstructor* createReconstructor() const;
    // Same, as the incremental interface (every reconstructor the factory builds has it).
    IncrementalReconstructor* createIncrementalReconstructor() const;

    // Presets on this set. The scene presets write a "kinect_fusion_" key only when the set does
    // not hold it yet (the caller's values win) and end with the quality preset, which always
    // overwrites the two resolution keys (or leaves them for an unknown quality).
    void applyBodyPreset();
    void applySmallObjectPreset();
    void applyRoomPreset();
    void applyQualityPreset();
    // The qualities "reconstruction_quality" names, lowest first.
    static QStringList qualityNames();

    // The preset of a scene type as the factory chooses it; false (nothing applied) for a type
    // without preset.
    bool applyScenePreset(const QString& sceneType);
};

} // namespace marv
