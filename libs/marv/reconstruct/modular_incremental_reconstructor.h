#pragma once

// marv::ModularIncrementalReconstructor: a model built from exchangeable parts: a pose-estimator
// set tracks the frames of every sensor, an image segmentor removes the depth outside the region
// of interest, and an RGB-D modeler (optionally on its own thread) accumulates the tracked frames.

#include <marv/reconstruct/incremental_reconstructor.h>

#include <mutex>

namespace ntk {
class RGBDModeler;
class RGBDModelerInOwnThread;
}

namespace marv {

class SequencePoseEstimatorSet;

// Parameters: "image_segmentor" ("bounding-box", the default: a box segmentor over the bounding
// box; anything else keeps every pixel), "fill_holes_strategy" ("none", the default: a point
// cloud result stays a point cloud; anything else closes it by Poisson reconstruction).
class ModularIncrementalReconstructor : public IncrementalReconstructor
{
public:
    explicit ModularIncrementalReconstructor(const QString& name);
    ~ModularIncrementalReconstructor() override;

    // Builds the set's estimators for the current sensors, the segmentor when none was given, and
    // (when threaded) the modeler thread, started with the caller's priority. Needs a pose
    // estimator set.
    void initialize() override;
    // Segments, tracks and adds the frame (see the source). A frame of a sensor the set has no
    // estimator for, or of an untracked sensor without calibration, is refused.
    bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& poseHint) override;
    void reset() override;
    // The modeler's surface (its thread stopped first), coloured; a point cloud with normals is
    // closed by Poisson reconstruction unless "fill_holes_strategy" is "none". True.
    bool finish() override;
    // Copies the live modeler's mesh (only when its vertex count changed, by default); true when
    // copied.
    bool updateCurrentMesh() override;

    virtual void setFilterBeforePoseEstimation(bool before) { m_filterBeforePoseEstimation = before; }

    void setModeler(const ntk::Ptr<ntk::RGBDModeler>& modeler) { m_modeler = modeler; }
    void setPoseEstimatorSet(const ntk::Ptr<SequencePoseEstimatorSet>& set) { m_poseEstimators = set; }
    // The modeler thread when the modeler is threaded and the thread exists, else the modeler.
    ntk::Ptr<ntk::RGBDModeler> liveModeler() const;

    const ntk::Ptr<ntk::RGBDModeler>& modeler() const { return m_modeler; }
    const ntk::Ptr<SequencePoseEstimatorSet>& poseEstimators() const { return m_poseEstimators; }
    bool filterBeforePoseEstimation() const { return m_filterBeforePoseEstimation; }
    bool threadedModeler() const { return m_threadedModeler; }
    void setThreadedModeler(bool threaded) { m_threadedModeler = threaded; }
    void setCopyOnlyOnVertexCountChange(bool onlyOnChange) { m_copyOnlyOnVertexCountChange = onlyOnChange; }

private:
    // Stops the modeler thread (if any) and waits for it.
    void stopModelerThread();
    void startModelerThread();
    // Closes a point-cloud result into a surface, per "fill_holes_strategy".
    void closePointCloud();

    ntk::Ptr<ntk::RGBDModeler> m_modeler;
    bool m_filterBeforePoseEstimation = false;
    ntk::Ptr<SequencePoseEstimatorSet> m_poseEstimators;
    ntk::Ptr<ntk::RGBDModelerInOwnThread> m_modelerThread;
    std::mutex m_meshMutex;
    bool m_copyOnlyOnVertexCountChange = true;
    bool m_threadedModeler = true;
};

} // namespace marv
