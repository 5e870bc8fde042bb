#include "tracking/rolling/RollingShutterCorrection.h"

#include "base/geometry/Rotations.h"
#include "base/geometry/ValueHelpers.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/motion/TrackerMotionModel.h"

#include <cmath>

namespace bv {

namespace {

// The exposure start of the frame and its millimetre row count; false without either.
bool rollingShutterTiming(DepthFrameData& frame, double& start, int32_t& rows)
{
    if (!frame.prepareMillimeters())
        return false;
    rows = frame.millimeterImage.height;
    start = frame.metadata.computeExposureTiming().exposureStart;
    return rows > 0 && std::isfinite(start);
}

float rowStep(int32_t rows)
{
    return static_cast<float>(kRollingShutterReadout / rows);
}

Pose3f rotationOnlyPose(const BVMatrix3<float>& rotation)
{
    return Pose3f::fromRotationAndTranslation(rotation, {0.0f, 0.0f, 0.0f});
}

} // namespace

bool rowTransformsFromHistory(DepthFrameData& frame, const PoseHistory& history,
                              std::vector<Pose3f>& transforms)
{
    double start;
    int32_t rows;
    if (!rollingShutterTiming(frame, start, rows))
        return false;
    const float step = rowStep(rows);
    std::vector<double> times(static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i)
        times[i] = start + static_cast<double>(static_cast<float>(i) * step);
    std::vector<BVVector4<float>> rotations;
    if (!history.rowRotations(times, rotations))
        return false;
    const BVVector4<float>& middle = rotations[static_cast<size_t>((rows - 1) / 2)];
    const float n = middle.x * middle.x + middle.y * middle.y + middle.z * middle.z + middle.w * middle.w;
    const BVVector4<float> inverse = n > 0.0f ? BVVector4<float>{-middle.x / n, -middle.y / n, -middle.z / n, middle.w / n}
                                              : BVVector4<float>{0.0f, 0.0f, 0.0f, 0.0f};
    const BVMatrix3<float> m = rotationMatrixFromQuaternion3f(inverse);
    transforms.resize(static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i)
        transforms[i] = rotationOnlyPose(multiplyMatrix3f(m, rotationMatrixFromQuaternion3f(rotations[i])));
    return true;
}

bool correctRollingShutterWithHistory(DepthFrameData& frame, const PoseHistory& history,
                                      DepthFrameData& target, float thresholdPixels)
{
    std::vector<Pose3f> transforms;
    return rowTransformsFromHistory(frame, history, transforms) &&
           frame.reprojectRows(transforms, target, thresholdPixels);
}

bool rowTransformsFromMotionModel(DepthFrameData& frame, const TrackerMotionModel& model,
                                  std::vector<Pose3f>& transforms)
{
    double start;
    int32_t rows;
    if (!rollingShutterTiming(frame, start, rows))
        return false;
    float rate[3];
    if (!model.rotationRateAt(rate, start))
        return false;
    const float step = rowStep(rows);
    transforms.resize(static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i) {
        const float d = static_cast<float>(i - rows * 0.5);
        const BVVector4<float> q =
            quaternionFromRotationVector3f({d * rate[0] * step, d * rate[1] * step, d * rate[2] * step});
        transforms[i] = rotationOnlyPose(rotationMatrixFromQuaternion3f(q));
    }
    return true;
}

bool correctRollingShutterWithMotionModel(DepthFrameData& frame, const TrackerMotionModel& model,
                                          DepthFrameData& target, float thresholdPixels)
{
    std::vector<Pose3f> transforms;
    return rowTransformsFromMotionModel(frame, model, transforms) &&
           frame.reprojectRows(transforms, target, thresholdPixels);
}

} // namespace bv
