/*
 * Aligns depth frames with a dense aligner inside the mesh-reference scheme, which calls the hooks
 * below. A live frame passes through setLiveFrame, which also makes the aligner, and alignFrames
 * then matches it to a reference. The aligner keeps the schedule it was built with, so a new
 * schedule takes effect only after dropAligner.
 */
#include "tracking/dense/variants/mesh/MeshDenseTracker.h"

#include "tracking/dense/variants/mesh/MeshTrackerSchemeImpl.h"

#include <limits>

namespace bv {

template class MeshTrackerScheme<DenseTrackingFrame>;

namespace {

// Takes the configuration as an argument because it runs for the base constructor, before m_config
// exists.
MeshTrackerSettings denseSettingsOf(const MeshDenseTrackerConfig& config)
{
    MeshTrackerSettings settings;
    settings.backgroundTracking = config.backgroundTracking;
    settings.renderAfterTrackMs = config.renderAfterTrackMs;
    settings.maxReferenceAgeMs = config.maxReferenceAgeMs;
    settings.sampleFraction = config.sampleFraction;
    settings.modelReference = config.modelReference;
    return settings;
}

// NaN consistency limits switch the aligner's consistency test off.
constexpr float kNoConsistencyTest = std::numeric_limits<float>::quiet_NaN();

} // namespace

MeshDenseTracker::MeshDenseTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer,
                                   SceneMeshRenderer* scene, const MeshDenseTrackerConfig& config)
    : MeshTrackerScheme<DenseTrackingFrame>(sceneMesh, renderer, scene, denseSettingsOf(config)), m_config(config)
{
}

MeshDenseTracker::~MeshDenseTracker()
{
    // Must run here, while m_aligner and the overrides still exist: queued steps call them, and
    // the base destructor would come too late.
    stopBackgroundWork();
}

float MeshDenseTracker::sampleFractionForMode(int32_t mode, float current) const
{
    // Mode 1 gives 0.15; mode 3 or -1 is outside the table and keeps current.
    return mode >= 0 && mode < 3 ? kModeFractions[mode] : current;
}

bool MeshDenseTracker::setLiveFrame(DenseTrackingFrame& frame, DepthFrameData& depth)
{
    if (!m_aligner) {
        m_aligner = std::make_unique<DenseAligner>(iterationSchedule());
        m_aligner->maxDepth = m_config.maxDepth;
        m_aligner->minDepth = m_config.minDepth;
    }
    const DepthImage& millimetres = depth.millimeterImage;
    // An empty image is refused before frame is touched, though the aligner has already been made.
    if (millimetres.width <= 0 || millimetres.height <= 0)
        return false;
    frame.build(depth.shiftImage, millimetres, millimetres, levelCount());
    return true;
}

void MeshDenseTracker::setRenderedFrame(DenseTrackingFrame& frame, const DepthImage& millimetres,
                                        const NormalImage&, const IcpRegion&)
{
    // A rendering has no sensor shift image, so an empty one takes its place.
    const DepthImage noRawImage;
    frame.build(noRawImage, millimetres, millimetres, levelCount());
    frame.prepareLevels(sampleFraction(), kMinSamples, true);
}

bool MeshDenseTracker::alignFrames(DenseTrackingFrame& live, DenseTrackingFrame& reference, Pose3f& out,
                                   const Pose3f& initial, bool lostFlag)
{
    // True before the first live frame and after dropAligner, until setLiveFrame runs again.
    if (!m_aligner)
        return false;
    return m_aligner->align(live, reference, out, initial, lostFlag, sampleFraction(), kMinSamples,
                            m_config.useDistortion, m_config.robustKind, kMinRotationEigenRatio,
                            kMinTranslationEigenRatio, kNoConsistencyTest, kNoConsistencyTest);
}

void MeshDenseTracker::dropAligner()
{
    m_aligner.reset();
}

} // namespace bv
