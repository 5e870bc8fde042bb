/*
 * Derives the start, middle and length of an image's exposure from its metadata, choosing the rule
 * by camera kind. Only kind 0 can involve a readout time, which is looked up by device model and
 * then picked by aspect ratio and the short-readout flag. Values that a rule does not set stay
 * NaN, so NaN means unknown here, not zero.
 */
#include "frames/color/ColorFrameTiming.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Exposure assumed for global-shutter cameras that do not report one, seconds.
constexpr double kDefaultExposure = 0.016;
// Aspect ratios within this of 4/3 use the full-frame readout.
constexpr double kAspectTolerance = 0.01;

struct Readout {
    double longRows, normal, shortRows;
};

// In each row normal is three quarters of longRows, the share of a 4:3 image's rows that a 16:9
// crop of equal width keeps.
Readout readoutOfModel(int32_t model)
{
    switch (model) {
    case 12:
    case 13:
        return {0.01975, 0.0148125, 0.00366};
    case 18:
        return {0.0196, 0.0147, 0.0037};
    case 19:
    case 20:
    case 23:
    case 24:
    case 25:
        return {0.01608, 0.01206, 0.00322};
    case 39:
    case 40:
    case 44:
    case 45:
        return {0.00433, 0.0032475, 0.00322};
    default:
        return {0.033, 0.02475, 0.00366};
    }
}

} // namespace

ColorFrameTiming::ColorFrameTiming() : midExposure(kNaN), exposureStart(kNaN), duration(kNaN), readout(kNaN) {}

ColorFrameTiming computeColorFrameTiming(const ImageMetadata& m)
{
    ColorFrameTiming timing;
    const double t = m.timestamp;
    const double e = m.exposureDuration;
    switch (m.cameraKind) {
    case 0: {
        if (m.instantExposure == 1) {
            timing.kind = 2;
            timing.midExposure = timing.exposureStart = t;
            timing.duration = 0;
            return timing;
        }
        timing.kind = 1;
        timing.duration = e;
        if (std::isnan(e) || m.deviceModelIndex == -1) {
            timing.midExposure = timing.exposureStart = t;
            return timing;
        }
        const Readout r = readoutOfModel(m.deviceModelIndex);
        const double aspect = double(m.referenceWidth) / double(m.referenceHeight);
        double readout;
        if (std::fabs(aspect - 4.0 / 3.0) <= kAspectTolerance)
            readout = m.shortReadout ? r.shortRows / 0.75 : r.longRows;
        else
            readout = m.shortReadout ? r.shortRows : r.normal;
        timing.readout = readout;
        // The timestamp acts as the end of the first row's exposure. Model 13 at 4:3 with t = 100
        // and e = 0.01 has readout 0.01975, so the start is 99.99 and the middle 100.004875.
        timing.exposureStart = t - e;
        timing.midExposure = t + (readout - e) / 2;
        return timing;
    }
    case 1:
    case 2:
    case 6:
        timing.kind = 2;
        timing.exposureStart = t;
        timing.duration = e;
        // The default replaces only the halved term: with a NaN exposure the middle is t + 0.008,
        // while duration stays NaN.
        timing.midExposure = t + (std::isnan(e) ? kDefaultExposure : e) / 2;
        return timing;
    case 3:
        timing.kind = 2;
        timing.exposureStart = t;
        timing.duration = e;
        timing.midExposure = t + e / 2;
        return timing;
    case 4:
    case 5:
        timing.kind = 2;
        timing.midExposure = t;
        timing.duration = e;
        return timing;
    case 7:
        timing.kind = 1;
        timing.midExposure = t;
        timing.duration = e;
        return timing;
    default:
        return timing;
    }
}
