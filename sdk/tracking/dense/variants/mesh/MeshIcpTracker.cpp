/*
 * Aligns depth frames by ICP inside the mesh-reference scheme, which calls the hooks below.
 * setLiveFrame keeps a normal estimator and an aligner that fit the frame's camera, and
 * alignFrames uses that aligner on the live frame and a reference. The two objects are made and
 * dropped together, so they describe the same camera.
 */
#include "tracking/dense/variants/mesh/MeshIcpTracker.h"

#include "tracking/dense/variants/mesh/MeshTrackerSchemeImpl.h"

namespace bv {

template class MeshTrackerScheme<IcpFrame>;

namespace {

// Copies just what the scheme reads; depth limits, weighting and distortion stay in m_config for
// the aligner.
MeshTrackerSettings icpSettingsOf(const MeshIcpTrackerConfig& config)
{
    MeshTrackerSettings settings;
    settings.backgroundTracking = config.backgroundTracking;
    settings.renderAfterTrackMs = config.renderAfterTrackMs;
    settings.maxReferenceAgeMs = config.maxReferenceAgeMs;
    settings.sampleFraction = config.sampleFraction;
    settings.modelReference = config.modelReference;
    return settings;
}

} // namespace

MeshIcpTracker::MeshIcpTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer, SceneMeshRenderer* scene,
                               const MeshIcpTrackerConfig& config)
    : MeshTrackerScheme<IcpFrame>(sceneMesh, renderer, scene, icpSettingsOf(config)), m_config(config)
{
}

MeshIcpTracker::~MeshIcpTracker()
{
    // Drains the queues while the aligner, the estimator and the overrides are still alive, since
    // queued steps use them.
    stopBackgroundWork();
}

float MeshIcpTracker::sampleFractionForMode(int32_t mode, float current) const
{
    // Mode 2 gives 0.6; a mode outside 0 to 2 leaves current unchanged.
    return mode >= 0 && mode < 3 ? kModeFractions[mode] : current;
}

bool MeshIcpTracker::setLiveFrame(IcpFrame& frame, DepthFrameData& depth)
{
    const DepthImage& millimetres = depth.millimeterImage;
    const KV::Intrinsics& camera = millimetres.metadata.intrinsics;
    // The null tests come first, so matches is never called without an estimator. A changed camera
    // or shift model replaces both objects, as the aligner is built for one camera.
    if (!m_normalEstimator || !m_aligner || !m_normalEstimator->matches(camera, millimetres.shiftModel)) {
        m_normalEstimator = std::make_shared<DepthNormalEstimator>(camera, millimetres.shiftModel);
        m_aligner = std::make_unique<IcpAligner>(iterationSchedule(), camera);
        m_aligner->maxDepth = m_config.maxDepth;
        m_aligner->minDepth = m_config.minDepth;
    }
    frame.setFromSensorDepth(depth.shiftImage, millimetres, millimetres.width, millimetres.height, levelCount(),
                             m_normalEstimator);
    // The size is judged after the fill, so frame has been written even when this returns false.
    return millimetres.width > 0 && millimetres.height > 0;
}

void MeshIcpTracker::setRenderedFrame(IcpFrame& frame, const DepthImage& millimetres, const NormalImage& normals,
                                      const IcpRegion& region)
{
    // The normals come with the rendering, so no estimator is needed here.
    frame.setFromRenderedDepth(millimetres, normals, millimetres.width, millimetres.height, levelCount(), &region);
    frame.prepare(sampleFraction(), kMinSamples, nullptr, true);
}

bool MeshIcpTracker::alignFrames(IcpFrame& live, IcpFrame& reference, Pose3f& out, const Pose3f& initial,
                                 bool lostFlag)
{
    if (!m_aligner)
        return false;
    return m_aligner->align(live, reference, out, initial, lostFlag, sampleFraction(), kMinSamples,
                            m_config.weightingMode, m_config.useDistortion);
}

void MeshIcpTracker::dropAligner()
{
    // With both gone, the next setLiveFrame rebuilds them from the current schedule and camera;
    // alignFrames fails until then.
    m_aligner.reset();
    m_normalEstimator.reset();
}

} // namespace bv
