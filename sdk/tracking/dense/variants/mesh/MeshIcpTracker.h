#pragma once

// The mesh ICP tracker: the mesh-reference scheme (MeshTrackerScheme) with IcpFrame records and
// point-to-plane ICP (IcpAligner); live normals come from the raw disparity image
// (DepthNormalEstimator), rendered references carry the renderer's normals. The aligner and the
// estimator are rebuilt when the frame's camera or depth model changes.
//
// Quality modes: 0 → two levels of 5 iterations, sample fraction 0.2; 1 → one level of 5, 0.15;
// 2 → two levels of 20, 0.6.

#include "tracking/dense/variants/icp/DepthNormalEstimator.h"
#include "tracking/dense/variants/icp/IcpAligner.h"
#include "tracking/dense/variants/icp/IcpFrame.h"
#include "tracking/dense/variants/mesh/MeshTrackerScheme.h"

#include <memory>

namespace bv {

struct MeshIcpTrackerConfig {
    bool backgroundTracking = false;
    float renderAfterTrackMs = 100.0f; // ms
    float maxReferenceAgeMs = 300.0f;  // ms
    float sampleFraction = 0.2f;
    float maxDepth = 3.5f;             // metres
    float minDepth = 0.3f;             // metres
    int32_t weightingMode = 0;         // 0..5, see IcpAligner::depthWeight
    bool useDistortion = false;
    bool modelReference = false;       // track against the model mesh in tracking mode 1
};

class MeshIcpTracker : public MeshTrackerScheme<IcpFrame>
{
public:
    static constexpr float kModeFractions[3] = {0.2f, 0.15f, 0.6f};

    MeshIcpTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer, SceneMeshRenderer* scene,
                   const MeshIcpTrackerConfig& config);
    ~MeshIcpTracker() override;

    const MeshIcpTrackerConfig& config() const { return m_config; }

protected:
    float sampleFractionForMode(int32_t mode, float current) const override;
    bool setLiveFrame(IcpFrame& frame, DepthFrameData& depth) override;
    void setRenderedFrame(IcpFrame& frame, const DepthImage& millimetres, const NormalImage& normals,
                          const IcpRegion& region) override;
    bool alignFrames(IcpFrame& live, IcpFrame& reference, Pose3f& out, const Pose3f& initial,
                     bool lostFlag) override;
    void dropAligner() override;

private:
    MeshIcpTrackerConfig m_config;
    std::unique_ptr<IcpAligner> m_aligner;
    std::shared_ptr<DepthNormalEstimator> m_normalEstimator;
};

} // namespace bv
