/*
 * Both public overloads reduce their frame or camera record to an exposure and a photometric value
 * and pass the pair to gain(), which picks the formula by the configured mode. The reference side
 * is read from the World on each call, so a replaced tracking reference takes effect at once.
 * Missing data travels as NaN, which the exposure modes turn into a neutral 1.0 and mode 3 passes
 * on.
 */
#include "slam/world/ExposureRatio.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kExposureGain = 1;
constexpr int32_t kExposureGainWithTable = 2;
constexpr int32_t kPhotometricValueGain = 3;

// The two values a gain is formed from.
struct GainInputs {
    double exposure = kNaN; // seconds
    double photometricValue = kNaN;
};

GainInputs referenceInputs(const ExposureReference& r, int32_t cameraIndex)
{
    const TrackingReference* tracking = r.world.trackingReference.get();
    const Frame* frame = tracking && tracking->slot ? tracking->slot->frame.get() : nullptr;
    if (!frame)
        return {};
    if (!r.referenceHasCameras)
        return {frame->primaryMetadata.exposureDuration, frame->photometricValue};
    // Records are matched by their own cameraIndex, not by list position, and the first match
    // wins.
    for (const FrameImageData& record : frame->cameras)
        if (record.cameraIndex == cameraIndex)
            return {record.primaryMetadata.exposureDuration, record.photometricValue};
    return {};
}

double gain(const ExposureReference& r, int32_t cameraIndex, const GainInputs& own)
{
    switch (r.config.photometricMode) {
    case kExposureGain:
    case kExposureGainWithTable: {
        const double reference = referenceInputs(r, cameraIndex).exposure;
        if (std::isnan(reference) || std::isnan(own.exposure))
            return 1.0;
        // A reference exposed for 0.02 s against 0.01 s here gives 2.0, the factor that brings
        // this frame up to the reference's brightness.
        return reference / own.exposure;
    }
    case kPhotometricValueGain:
        return referenceInputs(r, cameraIndex).photometricValue / own.photometricValue;
    default:
        return kNaN;
    }
}

} // namespace

double exposureRatio(const ExposureReference& reference, int32_t cameraIndex, const Frame& frame)
{
    return gain(reference, cameraIndex,
                {frame.primaryMetadata.exposureDuration, frame.photometricValue});
}

double exposureRatio(const ExposureReference& reference, int32_t cameraIndex,
                     const FrameImageData& record)
{
    return gain(reference, cameraIndex,
                {record.primaryMetadata.exposureDuration, record.photometricValue});
}

} // namespace slam
} // namespace bv
