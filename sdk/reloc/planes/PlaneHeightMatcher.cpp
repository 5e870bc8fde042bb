/*
 * Forwards each call to the one algorithm object that the constructor built from config.mode. The
 * other slots stay null, and the null tests in the methods are what selects the mode, so an
 * unknown mode value makes a matcher that does nothing. Adding a mode takes a case in the
 * constructor and a matching test in each forwarding method that it should answer.
 */
#include "reloc/planes/PlaneHeightMatcher.h"

#include "reloc/planes/BruteForceHeightMatcher.h"
#include "reloc/planes/ColorSamplingHeightMatcher.h"
#include "reloc/planes/HistogramHeightMatcher.h"
#include "reloc/planes/SamplingHeightMatcher.h"

namespace bv {
namespace planes {

PlaneSink::~PlaneSink() = default;

// An exception from a mode's constructor passes straight through, so no matcher exists without its
// algorithm.
PlaneHeightMatcher::PlaneHeightMatcher(const Config& config) : m_config(config)
{
    switch (config.mode) {
    case BruteForce:
        m_bruteForce = std::make_unique<BruteForceHeightMatcher>(config);
        break;
    case ReferenceHistograms:
        m_referenceHistograms = std::make_unique<HistogramHeightMatcher>(config);
        break;
    case ReferenceSampling:
        m_referenceSampling = std::make_unique<SamplingHeightMatcher>(config);
        break;
    case ColorReferenceSampling:
        m_colorSampling = std::make_unique<ColorSamplingHeightMatcher>(config);
        break;
    default:
        break;
    }
}

// Defined here, where the four mode classes are complete; the header only forward-declares them,
// and unique_ptr cannot delete an incomplete type.
PlaneHeightMatcher::~PlaneHeightMatcher() = default;

void PlaneHeightMatcher::processFrame(const CameraImage& image, const Pose3f& cameraPose,
                                      const CameraImage& mask)
{
    if (m_bruteForce)
        m_bruteForce->processFrame(image, cameraPose, mask);
    if (m_referenceHistograms)
        m_referenceHistograms->processFrame(image, cameraPose, mask);
    if (m_referenceSampling)
        m_referenceSampling->processFrame(image, cameraPose, mask);
    if (m_colorSampling)
        m_colorSampling->processFrame(image, cameraPose, mask);
}

void PlaneHeightMatcher::processMultiCameraFrame(const MultiCameraColorFrame& frame,
                                                 const Pose3f& cameraPose, const CameraImage& mask)
{
    if (m_colorSampling)
        m_colorSampling->processMultiCameraFrame(frame, cameraPose, mask);
}

// The pointer goes straight to the active mode and no copy is kept here.
void PlaneHeightMatcher::setPlaneSink(PlaneSink* sink)
{
    if (m_bruteForce)
        m_bruteForce->setPlaneSink(sink);
    if (m_referenceHistograms)
        m_referenceHistograms->setPlaneSink(sink);
    if (m_referenceSampling)
        m_referenceSampling->setPlaneSink(sink);
    if (m_colorSampling)
        m_colorSampling->setPlaneSink(sink);
}

// Both settings must match: samplingMode 2 under mode 3 still returns false.
bool PlaneHeightMatcher::wantsSegmentationMask() const
{
    return m_config.mode == ColorReferenceSampling && m_config.samplingMode == 2;
}

// Each slot is tested before it is dereferenced, so null slots count as not ready.
bool PlaneHeightMatcher::isReady() const
{
    return (m_bruteForce && m_bruteForce->globalHistogram()) ||
           (m_referenceHistograms && m_referenceHistograms->histogram()) ||
           (m_referenceSampling && m_referenceSampling->histogram()) ||
           (m_colorSampling && m_colorSampling->hasHistogram());
}

} // namespace planes
} // namespace bv
