/*
 * Turns the evaluation's result structs into one JSON tree. Each struct has its own converter, and
 * evaluationResultsToJson hangs their outputs under separate top-level keys. Figures are copied as
 * stored, without rounding or a check for NaN, while poses are reduced to six numbers. The keys
 * are string literals independent of the field names: renaming a field leaves the output as it
 * was, but editing a literal changes what readers of the JSON must look up.
 */
#include "evaluation/EvaluationJson.h"

#include "base/geometry/Rotations.h"
#include "base/options/JsonOptions.h"

#include <cmath>

namespace bv {

namespace {

using kvjson::Json;

// The array parameter is really a pointer, so the length 2 is not enforced: the caller must pass
// two readable doubles, start first if the output is to read that way.
Json intervalToJson(const double interval[2])
{
    return Json(Json::array{Json(interval[0]), Json(interval[1])});
}

// {key: value}, the unit of the merges below.
Json member(const std::string& key, const Json& value)
{
    return Json(Json::object{{key, value}});
}

} // namespace

// Writes a pose as [angleX, angleY, angleZ, tx, ty, tz], angles in degrees. Readers depend on this
// order, since the array carries no names.
Json poseToJsonArray(const Pose3f& pose)
{
    // The Euler conversion takes a 4x4 matrix, so the pose is expanded first. Value initialisation
    // zeroes the bottom row, which leaves just its last element to be set to 1.
    BVMatrix4<float> matrix{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            matrix(r, c) = pose.r(r, c);
    for (int r = 0; r < 3; ++r)
        matrix(r, 3) = pose.m[9 + r];
    matrix(3, 3) = 1.0f;
    const EulerDegreesAndTranslation e = poseToEulerAndTranslation(matrix);
    // The values are floats widened to double, so they keep single-precision accuracy: an angle of
    // 0.1f enters the JSON as about 0.10000000149.
    return Json(Json::array{Json(double(e.angleX)), Json(double(e.angleY)),
                            Json(double(e.angleZ)), Json(double(e.tx)), Json(double(e.ty)),
                            Json(double(e.tz))});
}

Json vector3ToJsonArray(const double values[3])
{
    return Json(Json::array{Json(values[0]), Json(values[1]), Json(values[2])});
}

// The counts pass through int. The percentages are taken from the struct and not recomputed from
// the counts, so the two agree only as far as the struct's producer kept them consistent.
Json frameQualityToJson(const FrameQuality& quality)
{
    return Json(Json::object{
        {"numInitializationFrames", Json(int(quality.numInitializationFrames))},
        {"numTrackerFrames", Json(int(quality.numTrackerFrames))},
        {"numTrackedFramesWithHighQuality", Json(int(quality.numTrackedFramesWithHighQuality))},
        {"numTrackerFailedFrames", Json(int(quality.numTrackerFailedFrames))},
        {"percentTrackedFrames", Json(double(quality.percentTrackedFrames))},
        {"percentTrackedFramesWithHighQuality",
         Json(double(quality.percentTrackedFramesWithHighQuality))},
    });
}

// The scale appears under two keys, scaleWorld1FromWorld0 and meanScaleFactor, both read from the
// same field. meanScaleFactorError is derived here as its distance from 1, without a sign: scales
// of 0.98 and 1.02 both give 0.02. Maxima of an alignment without pairs arrive as large negative
// numbers, -10000 for translation and about -572958 for rotation.
Json alignmentMetricsToJson(const TrajectoryAlignmentResult& a)
{
    return Json(Json::object{
        {"world1FromWorld0", poseToJsonArray(a.world1FromWorld0)},
        {"world1FromWorld0DriftOptimized", poseToJsonArray(a.world1FromWorld0DriftOptimized)},
        {"device0FromDevice1", poseToJsonArray(a.device0FromDevice1)},
        {"device0FromDevice1DriftOptimized", poseToJsonArray(a.device0FromDevice1DriftOptimized)},
        {"scaleWorld1FromWorld0", Json(a.scaleWorld1FromWorld0)},
        {"optimizationCost", Json(a.optimizationCost)},
        {"time1FromTime0", Json(a.time1FromTime0)},
        {"startTime1From0", Json(a.startTime1From0)},
        {"comparisonInterval0", intervalToJson(a.comparisonInterval0)},
        {"comparisonInterval1", intervalToJson(a.comparisonInterval1)},
        {"refinedComparisonInterval0", intervalToJson(a.refinedComparisonInterval0)},
        {"refinedComparisonInterval1", intervalToJson(a.refinedComparisonInterval1)},
        {"fullInterval0", intervalToJson(a.fullInterval0)},
        {"fullInterval1", intervalToJson(a.fullInterval1)},
        {"rmseTranslationError", Json(a.rmseTranslationError)},
        {"rmseRotationError", Json(a.rmseRotationError)},
        {"maxTranslationError", Json(a.maxTranslationError)},
        {"maxRotationError", Json(a.maxRotationError)},
        {"meanRelativeTranslationError", Json(a.meanRelativeTranslationError)},
        {"meanRelativeRotationError", Json(a.meanRelativeRotationError)},
        {"driftTranslationError", Json(a.driftTranslationError)},
        {"driftRotationError", Json(a.driftRotationError)},
        {"meanAngleErrorPerAxis", vector3ToJsonArray(a.meanAngleErrorPerAxis)},
        {"standardDeviationAngleErrorPerAxis",
         vector3ToJsonArray(a.standardDeviationAngleErrorPerAxis)},
        {"meanTranslationErrorPerAxis", vector3ToJsonArray(a.meanTranslationErrorPerAxis)},
        {"standardDeviationTranslationErrorPerAxis",
         vector3ToJsonArray(a.standardDeviationTranslationErrorPerAxis)},
        {"arvrAlignmentMeanTranslationErrorCm", Json(a.arvrAlignmentMeanTranslationErrorCm)},
        {"arvrAlignmentMaxTranslationErrorCm", Json(a.arvrAlignmentMaxTranslationErrorCm)},
        {"arvrAlignmentMeanRotationErrorDegrees", Json(a.arvrAlignmentMeanRotationErrorDegrees)},
        {"arvrAlignmenttMaxRotationErrorDegrees", Json(a.arvrAlignmenttMaxRotationErrorDegrees)},
        {"meanScaleFactor", Json(a.scaleWorld1FromWorld0)},
        {"meanScaleFactorError", Json(std::abs(1.0 - a.scaleWorld1FromWorld0))},
    });
}

Json jitterToJson(const JitterNorms& jitter)
{
    return Json(Json::object{
        {"jitterMedianNorm", Json(jitter.medianNorm)},
        {"jitterMeanNorm", Json(jitter.meanNorm)},
        {"jitterMaxSubSequenceMedianNorm", Json(jitter.maxSubSequenceMedianNorm)},
        {"jitterMaxSubSequenceMeanNorm", Json(jitter.maxSubSequenceMeanNorm)},
    });
}

Json relativeFirstLastPoseToJson(const RelativeFirstLastPose& pose)
{
    return Json(Json::object{
        {"relativeTranslationError", Json(pose.relativeTranslationError)},
        {"relativeRotationError", Json(pose.relativeRotationError)},
    });
}

// Gives an object with a single explanatory entry. Passed to evaluationResultsToJson as
// floatMetrics, it keeps that key present in the output, with the reason in place of figures.
Json notPopulatedFloatMetrics()
{
    return member("__comment", Json("not populated because floatFilePrefix was not specified."));
}

// Builds the tree by merging one-key objects. The five keys differ, so no merge meets a key that
// is already there; a new section needs a key of its own to keep this true.
Json evaluationResultsToJson(const TrajectoryEvaluationResults& results, const Json& floatMetrics)
{
    Json out = member("trackerFrameQualityMetrics", frameQualityToJson(results.frameQuality));
    out = mergeJson(out, member("trajectoryAlignmentMetrics",
                                alignmentMetricsToJson(results.alignment)));
    out = mergeJson(out, member("jitterMetrics", jitterToJson(results.jitter)));
    out = mergeJson(out, member("relativeFirstLastPoseMetrics",
                                relativeFirstLastPoseToJson(results.relativeFirstLastPose)));
    // floatMetrics is nested under its key without being inspected, so the caller alone decides
    // its shape.
    return mergeJson(out, member("floatMetrics", floatMetrics));
}

} // namespace bv
