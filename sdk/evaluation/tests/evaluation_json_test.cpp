/*
 * Checks how evaluation results turn into JSON, from a whole record down to one pose and single
 * metrics. A fresh record is compared as one complete text, which fixes the key names, their
 * order, the indentation and the form of unset values. A pose is checked through its six-number
 * array, and the scale metrics through values derived from one stored scale. Another test changes
 * a copied record and confirms that the source, which is then converted to JSON, has kept its own
 * values.
 */
#include "alignment_scene.h"

#include "evaluation/EvaluationJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

// The JSON form of an evaluation's results.

namespace {

using namespace alignment_test;

// A fresh record: counts -1, unset measures "NAN", unset intervals [-1, -1], unset poses six
// "NAN", keys in byte order.
const char* const kFreshResults = R"({
    "floatMetrics": {
        "__comment": "not populated because floatFilePrefix was not specified."
    },
    "jitterMetrics": {
        "jitterMaxSubSequenceMeanNorm": "NAN",
        "jitterMaxSubSequenceMedianNorm": "NAN",
        "jitterMeanNorm": "NAN",
        "jitterMedianNorm": "NAN"
    },
    "relativeFirstLastPoseMetrics": {
        "relativeRotationError": "NAN",
        "relativeTranslationError": "NAN"
    },
    "trackerFrameQualityMetrics": {
        "numInitializationFrames": -1,
        "numTrackedFramesWithHighQuality": -1,
        "numTrackerFailedFrames": -1,
        "numTrackerFrames": -1,
        "percentTrackedFrames": "NAN",
        "percentTrackedFramesWithHighQuality": "NAN"
    },
    "trajectoryAlignmentMetrics": {
        "arvrAlignmentMaxTranslationErrorCm": "NAN",
        "arvrAlignmentMeanRotationErrorDegrees": "NAN",
        "arvrAlignmentMeanTranslationErrorCm": "NAN",
        "arvrAlignmenttMaxRotationErrorDegrees": "NAN",
        "comparisonInterval0": [-1, -1],
        "comparisonInterval1": [-1, -1],
        "device0FromDevice1": ["NAN", "NAN", "NAN", "NAN", "NAN", "NAN"],
        "device0FromDevice1DriftOptimized": ["NAN", "NAN", "NAN", "NAN", "NAN", "NAN"],
        "driftRotationError": "NAN",
        "driftTranslationError": "NAN",
        "fullInterval0": ["NAN", "NAN"],
        "fullInterval1": ["NAN", "NAN"],
        "maxRotationError": "NAN",
        "maxTranslationError": "NAN",
        "meanAngleErrorPerAxis": ["NAN", "NAN", "NAN"],
        "meanRelativeRotationError": "NAN",
        "meanRelativeTranslationError": "NAN",
        "meanScaleFactor": "NAN",
        "meanScaleFactorError": "NAN",
        "meanTranslationErrorPerAxis": ["NAN", "NAN", "NAN"],
        "optimizationCost": "NAN",
        "refinedComparisonInterval0": ["NAN", "NAN"],
        "refinedComparisonInterval1": ["NAN", "NAN"],
        "rmseRotationError": "NAN",
        "rmseTranslationError": "NAN",
        "scaleWorld1FromWorld0": "NAN",
        "standardDeviationAngleErrorPerAxis": ["NAN", "NAN", "NAN"],
        "standardDeviationTranslationErrorPerAxis": ["NAN", "NAN", "NAN"],
        "startTime1From0": "NAN",
        "time1FromTime0": "NAN",
        "world1FromWorld0": ["NAN", "NAN", "NAN", "NAN", "NAN", "NAN"],
        "world1FromWorld0DriftOptimized": ["NAN", "NAN", "NAN", "NAN", "NAN", "NAN"]
    }
})";

// Comparing the full text means that adding, renaming or reordering a key in the output also
// requires a change to the expected string.
TEST(EvaluationJson, FreshResultsAsOneText)
{
    const bv::TrajectoryEvaluationResults fresh;
    EXPECT_EQ(bv::evaluationResultsToJson(fresh, bv::notPopulatedFloatMetrics()).dumpIndented(),
              kFreshResults);
    // A record made by the factory must start with the same unset values as one constructed
    // directly.
    const auto shared = bv::TrajectoryEvaluationResults::create();
    EXPECT_EQ(bv::evaluationResultsToJson(*shared, bv::notPopulatedFloatMetrics()).dumpIndented(),
              kFreshResults);
}

// The three angles and the three translations all differ, so swapping two entries or reversing a
// sign would be noticed.
TEST(EvaluationJson, PoseArrayIsRollPitchYawInDegreesThenTranslation)
{
    // R = Rz(30°)·Ry(20°)·Rx(10°).
    const Eigen::Matrix3d r = (Eigen::AngleAxisd(30 * kDegree, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(20 * kDegree, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(10 * kDegree, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = r;
    pose.translation() = Eigen::Vector3d(0.5, -1.25, 2.0);
    // The pose passes through single precision on the way. The translations 0.5, -1.25 and 2.0
    // survive that exactly, while the angles come back with a small error, which the tolerance of
    // 1e-4 allows.
    const kvjson::Json array = bv::poseToJsonArray(pose3fOf(pose));
    // Stops the test on a wrong length, before the loop below reads six entries by index.
    ASSERT_EQ(array.arrayItems().size(), 6u);
    // The angles are listed as x, y, z, the reverse of the order in which the rotations are
    // multiplied above.
    const double expected[6] = {10.0, 20.0, 30.0, 0.5, -1.25, 2.0};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(array[std::size_t(i)].numberValue(), expected[i], 1e-4) << i;
}

TEST(EvaluationJson, CopiesAreIndependent)
{
    bv::TrajectoryEvaluationResults source;
    source.alignment.translationErrors = {1.0, 2.0};
    // Adds one window with default values; its rmsTranslation starts as NaN, which the check on
    // the source relies on.
    source.alignment.relativeErrorWindowResults.resize(1);
    source.alignment.comparedTrajectory0.times = {0.5};
    source.alignment.scaleWorld1FromWorld0 = 1.5;
    bv::TrajectoryEvaluationResults copy = source;
    // Each edit goes through a different container: one grows a vector, one changes a field of an
    // element, and one overwrites a number in a nested record. If the copy shared storage with the
    // source, the source would show the change.
    copy.alignment.translationErrors.push_back(3.0);
    copy.alignment.relativeErrorWindowResults[0].rmsTranslation = 7.0;
    copy.alignment.comparedTrajectory0.times[0] = 9.0;
    EXPECT_EQ(source.alignment.translationErrors.size(), 2u);
    // NaN compares unequal to itself, so the untouched default needs isnan instead of an equality
    // check.
    EXPECT_TRUE(std::isnan(source.alignment.relativeErrorWindowResults[0].rmsTranslation));
    EXPECT_EQ(source.alignment.comparedTrajectory0.times[0], 0.5);
    // "meanScaleFactorError" is |1 − scale|.
    const kvjson::Json json = bv::alignmentMetricsToJson(source.alignment);
    // Both values derive from scaleWorld1FromWorld0. The scale 1.5 is exact in binary, and so is
    // the error |1 - 1.5| = 0.5, so plain equality is enough.
    EXPECT_EQ(json["meanScaleFactor"].numberValue(), 1.5);
    EXPECT_EQ(json["meanScaleFactorError"].numberValue(), 0.5);
}

} // namespace
