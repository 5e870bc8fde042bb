#pragma once

// The mesh dense tracker: the mesh-reference scheme (MeshTrackerScheme) with DenseTrackingFrame
// records and the dense aligner (DenseAligner) of the tracking core. Rendered references are
// built from the rendered depth alone (the renderer's normals are not used). The aligner is built
// on first use and dropped only by a quality-mode or rendering-flag change once a reset was
// requested; a change of camera does not rebuild it.
//
// Quality modes: 0 → two levels of 5 iterations; 1 → one level of 5; 2 → two levels of 20. The
// sample fraction is 0.2 in modes 0 and 2 and 0.15 in mode 1.

#include "tracking/dense/alignment/DenseAligner.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"
#include "tracking/dense/variants/mesh/MeshTrackerScheme.h"

#include <memory>

namespace bv {

struct MeshDenseTrackerConfig {
    bool backgroundTracking = false;
    float renderAfterTrackMs = 100.0f; // ms
    float maxReferenceAgeMs = 300.0f;  // ms
    float sampleFraction = 0.2f;
    float maxDepth = 3.5f;             // metres
    float minDepth = 0.3f;             // metres
    bool lookupFlag = false;           // carried for the engine; not read here
    bool useDistortion = false;
    int32_t robustKind = 0;            // 0 plain kernel, others robust
    bool modelReference = false;       // track against the model mesh in tracking mode 1
};

class MeshDenseTracker : public MeshTrackerScheme<DenseTrackingFrame>
{
public:
    static constexpr float kModeFractions[3] = {0.2f, 0.15f, 0.2f};
    static constexpr float kMinRotationEigenRatio = 0.003f;
    static constexpr float kMinTranslationEigenRatio = 0.01f;

    MeshDenseTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer, SceneMeshRenderer* scene,
                     const MeshDenseTrackerConfig& config);
    ~MeshDenseTracker() override;

protected:
    float sampleFractionForMode(int32_t mode, float current) const override;
    bool setLiveFrame(DenseTrackingFrame& frame, DepthFrameData& depth) override;
    void setRenderedFrame(DenseTrackingFrame& frame, const DepthImage& millimetres, const NormalImage& normals,
                          const IcpRegion& region) override;
    bool alignFrames(DenseTrackingFrame& live, DenseTrackingFrame& reference, Pose3f& out, const Pose3f& initial,
                     bool lostFlag) override;
    void dropAligner() override;

private:
    MeshDenseTrackerConfig m_config;
    std::unique_ptr<DenseAligner> m_aligner;
};

} // namespace bv
