/*
 * Fills, checks and interprets the fixed record that describes a depth frame: its timing,
 * reference camera poses and shift-to-depth constants. A fresh record holds NaN in its times,
 * shift model and extrinsics until a factory or setter fills them. Intrinsics, timestamp, exposure
 * duration and reference 0 exist twice, as working fields at the front and as recorded ones
 * further back. syncRecordedFields carries the front set over to the recorded one, which validity,
 * timing and poses are read from. The depth source selects the rules for validity, timing and
 * correction.
 */
#include "frames/depth/DepthImageMetadata.h"

#include "frames/camera/CameraModel.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace {

constexpr double kDefaultMidExposureDuration = 0.033;
constexpr double kDefaultStartExposureDuration = 0.016;
// Readout correction of LiDAR frames, seconds.
constexpr double kLidarReadoutCorrection = 0.00433;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One sum tests all nine coefficients: a single NaN or infinity makes it non-finite, and opposite
// infinities add up to NaN.
bool usable(const KV::Intrinsics& in)
{
    return in.width > 0 && in.height > 0 &&
           std::isfinite(in.fx + in.fy + in.cx + in.cy + in.k1 + in.k2 + in.p1 + in.p2 + in.k3);
}

} // namespace

ExposureTiming::ExposureTiming() : midExposure(kNaN), exposureStart(kNaN), duration(kNaN), spare(kNaN)
{
}

DepthImageMetadata::DepthImageMetadata()
{
    // NaN marks a value as unset where 0 could not, since 0 is a legitimate time or offset and
    // all-zero extrinsics mean the same frame. isValid, computeExposureTiming and
    // depthReferenceCameraPoses test for it.
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    timestamp = exposureDuration = kNaN;
    recordedTimestamp = recordedExposureDuration = arrivalTimestamp = kNaN;
    // The record's own defaults, not those of a device: every value unset.
    ShiftToDepthParameters& p = shiftParameters;
    p.zeroPlanePixelSize = kNaN;
    p.zeroPlaneDistance = 2147483647;
    p.spare = nanF;
    p.emitterToCameraDistance = kNaN;
    p.maxDepthCutoff = -1;
    p.minDepthCutoff = -1;
    p.pixelSizeFactor = -1;
    p.shiftScale = 0;
    p.depthTableSize = -1;
    p.parameterCoefficient = -1;
    p.constantShift = -1;
    p.shiftTableSize = 0;
    p.depthOffset = kNaN;
    p.disparityDepthProduct = kNaN;
    for (float& v : reference0Extrinsics)
        v = nanF;
    shiftModel = {nanF, nanF, nanF};
    shiftCorrection[0] = shiftCorrection[1] = nanF;
    depthOffset = nanF;
    for (ExtrinsicsFullInfo& r : references) {
        r.registered = 0;
        r.setAllExtrinsics(nanF);
    }
}

bool DepthImageMetadata::isValid() const
{
    if (!usable(recordedIntrinsics))
        return false;
    // Only source 0 has to pass the shift-model checks below; a record from forShiftFrame has
    // source 2 and is judged by its intrinsics alone.
    if (depthSource != kDepthSourceShift)
        return true;
    if (std::isnan(shiftModel.cmosAndEmitterDistance) ||
        std::isnan(shiftModel.referencePlaneDistance) || std::isnan(shiftModel.planePixelSize))
        return false;
    if (shiftCorrectionFlags[0] != 0 &&
        (std::isnan(shiftCorrection[0]) || std::isnan(shiftCorrection[1])))
        return false;
    return pixelSizeFactor == 1 || pixelSizeFactor == 2;
}

ExposureTiming DepthImageMetadata::computeExposureTiming() const
{
    ExposureTiming timing;
    const double t = recordedTimestamp;
    const double d = recordedExposureDuration;
    switch (depthSource) {
    case kDepthSourceStereo:
        timing.kind = 2;
        timing.exposureStart = t;
        timing.duration = d;
        // A missing duration is replaced only for the midpoint and is still reported as NaN: t =
        // 10 gives midExposure 10.008.
        timing.midExposure = t + 0.5 * (std::isnan(d) ? kDefaultStartExposureDuration : d);
        return timing;
    case kDepthSourceShift:
    case kDepthSourceShiftRecorded:
    case kDepthSourcePlain:
    case kDepthSourceCompactShift:
    case kDepthSourceLidar:
        timing.duration = std::isnan(d) ? kDefaultMidExposureDuration : d;
        // Tests the recorded value, not the substituted one. NaN compares unequal to 0, so a
        // missing duration goes on to the default below, while a true zero makes start and middle
        // coincide.
        if (d == 0) {
            timing.kind = 2;
            timing.midExposure = t;
            timing.exposureStart = t;
            return timing;
        }
        // For t = 10 without a duration, exposureStart is 9.967; midExposure is 10, or 10 + 0.5 *
        // (0.00433 - 0.033) = 9.985665 for LiDAR.
        timing.kind = 1;
        // The LiDAR correction uses the duration in effect, so a missing duration still gives a
        // time (the default one).
        timing.midExposure = depthSource == kDepthSourceLidar
                                 ? t + 0.5 * (kLidarReadoutCorrection - timing.duration)
                                 : t;
        timing.exposureStart = t - timing.duration;
        return timing;
    default:
        return timing;
    }
}

Pose3f DepthImageMetadata::referencePose(int index) const
{
    if (index < 0 || index >= kReferenceCount)
        return Pose3f();
    float values[7];
    references[index].copyExtrinsicsTo(values);
    return Pose3f::fromExtrinsicsOrNaN(values);
}

void DepthImageMetadata::setReference(int index, const float extrinsics[7], bool registered)
{
    if (index < 0 || index >= kReferenceCount)
        return;
    references[index].registered = registered ? 1 : 0;
    references[index].setExtrinsics(extrinsics);
    // Reference 0 is mirrored in the front block. Both copies must change together, because
    // canApplyExpensiveCorrection reads the mirror, isRegisteredTo reads the array, and
    // syncRecordedFields overwrites the array entry from the mirror.
    if (index == 0) {
        reference0Registered = registered ? 1 : 0;
        std::memcpy(reference0Extrinsics, extrinsics, 7 * sizeof(float));
    }
}

bool DepthImageMetadata::isRegisteredTo(int cameraKind) const
{
    if (cameraKind < 0 || cameraKind >= kReferenceCount)
        return false;
    return references[cameraKind].registered != 0;
}

bool DepthImageMetadata::canApplyExpensiveCorrection() const
{
    if (depthSource == kDepthSourceShift)
        return reference0Registered == 0;
    return depthSource == kDepthSourceStereo;
}

void DepthImageMetadata::syncRecordedFields(const DepthImageMetadata& source)
{
    // intrinsics through the small fields are one contiguous block of the fixed layout.
    const size_t begin = offsetof(DepthImageMetadata, intrinsics);
    const size_t end = offsetof(DepthImageMetadata, recordedIntrinsics);
    // A record may be synced with itself, as forShiftFrame does; memcpy must not be given
    // overlapping ranges, so the block copy is skipped then. The depth source, auxiliary
    // intrinsics, arrival time, sync id and references 1 to 7 lie outside the block and keep this
    // record's values.
    if (&source != this)
        std::memcpy(reinterpret_cast<uint8_t*>(this) + begin,
                    reinterpret_cast<const uint8_t*>(&source) + begin, end - begin);
    recordedIntrinsics = source.intrinsics;
    recordedTimestamp = source.timestamp;
    recordedExposureDuration = source.exposureDuration;
    references[0].registered = source.reference0Registered;
    references[0].setExtrinsics(source.reference0Extrinsics);
}

DepthImageMetadata DepthImageMetadata::forIntrinsics(const KV::Intrinsics& in, double time)
{
    // The shift model and pixel-size factor stay unset, so with source 0 the result fails isValid
    // until the caller supplies them.
    DepthImageMetadata m;
    m.intrinsics = m.recordedIntrinsics = in;
    m.timestamp = m.recordedTimestamp = time;
    m.depthSource = kDepthSourceShift;
    return m;
}

KV::Intrinsics defaultShiftCalibration()
{
    return KV::Intrinsics(320, 240, 285.25f, 285.25f, 160, 120, -0.024f, 0, 0, 0, 0);
}

DepthImageMetadata DepthImageMetadata::forShiftFrame(int32_t width, int32_t height, double time)
{
    DepthImageMetadata m;
    m.timestamp = m.recordedTimestamp = time;
    // Zero rather than NaN: computeExposureTiming then reports kind 2 with start and middle both
    // at the timestamp, instead of assuming 0.033 s.
    m.exposureDuration = m.recordedExposureDuration = 0;
    m.shiftParameters.setDefaults(true);
    m.shiftModel = {float(m.shiftParameters.emitterToCameraDistance),
                    float(m.shiftParameters.zeroPlaneDistance),
                    float(m.shiftParameters.zeroPlanePixelSize)};
    m.pixelSizeFactor = 1;
    m.spare = -1;
    m.reference0Registered = 0;
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    std::memcpy(m.reference0Extrinsics, identity, sizeof(identity));
    m.depthOffset = 0;
    m.depthSource = kDepthSourceShiftRecorded;
    m.shiftCorrectionFlags[0] = m.shiftCorrectionFlags[1] = 0;
    m.smallField0 = 0;
    m.smallField1 = 0;
    m.smallField2 = 0;
    m.recordedIntrinsics = Intrinsics::fromScaledCalibration(defaultShiftCalibration(), width, height);
    m.intrinsics = m.recordedIntrinsics;
    // Needed although the recorded fields are already set: it copies the identity pose from the
    // mirror into references[0], which would otherwise stay NaN.
    m.syncRecordedFields(m);
    return m;
}

void DepthImageMetadata::setFromStereoFrame(const StereoFrameRecord& record)
{
    // Only the recorded side and reference 0's mirror are filled. The working intrinsics,
    // timestamp and duration keep their values, so syncing this record with itself afterwards
    // would replace the recorded ones with those.
    depthSource = kDepthSourceStereo;
    recordedTimestamp = record.timestamp;
    recordedExposureDuration = record.exposureDuration;
    recordedIntrinsics = record.depthIntrinsics;
    reference0Registered = 0;
    std::memcpy(reference0Extrinsics, record.firstExtrinsics, 7 * sizeof(float));
    setReference(0, record.firstExtrinsics, false);
    setReference(2, record.secondExtrinsics, false);
}

void depthReferenceCameraPoses(const DepthImageMetadata* metadata, Pose3f& first, Pose3f& second)
{
    first = Pose3f();
    second = Pose3f();
    if (!metadata || !metadata->isValid())
        return;
    const Pose3f a = metadata->referencePose(0);
    const Pose3f b = metadata->referencePose(2);
    // The two references are handled independently, so a NaN in one leaves only that output unset.
    if (!a.hasNaN())
        first = a.inversed();
    if (!b.hasNaN())
        second = b.inversed();
}

// For example D = 7.5, Z = 120, P = 0.1, a = 1 and offset 0 give e = 0.1, k0 = -360000 and k1 =
// -1101.5, so shift 500 becomes -360000 / -601.5, about 598.5 mm. Depth grows with the shift and
// has a pole at shift = -k1, beyond which it turns negative. Neither e nor a may be zero, as both
// are divisors.
ShiftConversion::ShiftConversion(const ShiftModel& m, int32_t a, float offset)
    : depthOffset(offset), model(m), pixelSizeFactor(a)
{
    const double d = m.cmosAndEmitterDistance;
    const double z = m.referencePlaneDistance;
    const float e = float(a) * m.planePixelSize;
    k0 = -40.0 * d * z / double(e);
    k1 = (-6400.0 * double(e) / double(a) - 32.0 * d - 12.0 * double(e)) / (8.0 * double(e));
    inverseFactor = float(40.0 * z * d / double(e));
}

// An identity pose with qw = 1 does not count, nor does a record holding NaN, since NaN differs
// from 0.
bool isSameFrameExtrinsics(const float extrinsics[7])
{
    for (int i = 0; i < 7; ++i)
        if (extrinsics[i] != 0)
            return false;
    return true;
}

// The kind passed in is one lower than the kind returned: 0 gives 1 and 1 gives 2, and others keep
// kind 0 with NaN times. Unlike computeExposureTiming, a zero duration gets no special case here.
ExposureTiming computeInfraredFrameTiming(int kind, double timestamp, double exposureDuration)
{
    ExposureTiming timing;
    if (kind == 0) {
        timing.kind = 1;
        timing.midExposure = timestamp;
        timing.exposureStart = timestamp - exposureDuration;
        timing.duration = std::isnan(exposureDuration) ? kDefaultMidExposureDuration
                                                       : exposureDuration;
    } else if (kind == 1) {
        timing.kind = 2;
        timing.exposureStart = timestamp;
        timing.duration = exposureDuration;
        timing.midExposure =
            timestamp +
            (std::isnan(exposureDuration) ? kDefaultStartExposureDuration : exposureDuration) / 2;
    }
    return timing;
}
