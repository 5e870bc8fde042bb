/*
 * Clears or copies the outputs of a main solve through one field-by-field list, where a reset is a
 * copy from a default-constructed result, so a member absent from the list survives both.
 */
#include "evaluation/TrajectoryAlignmentResult.h"

namespace bv {

void TrajectoryAlignmentResult::resetSolveOutputs()
{
    // The temporary supplies the default initialisers: NaN for the error figures, 0 for counts and
    // bin widths, empty vectors. A new solve output needs its own line in copySolveOutputs, or a
    // reset leaves the old value standing.
    copySolveOutputs(TrajectoryAlignmentResult());
}

// Besides the members the header names as staying, comparedTrajectory0 and comparedTrajectory1 are
// left alone too.
void TrajectoryAlignmentResult::copySolveOutputs(const TrajectoryAlignmentResult& other)
{
    if (&other == this)
        return;
    world1FromWorld0 = other.world1FromWorld0;
    device0FromDevice1 = other.device0FromDevice1;
    scaleWorld1FromWorld0 = other.scaleWorld1FromWorld0;
    time1FromTime0 = other.time1FromTime0;
    optimizationCost = other.optimizationCost;
    for (int i = 0; i < 2; ++i) {
        refinedComparisonInterval0[i] = other.refinedComparisonInterval0[i];
        refinedComparisonInterval1[i] = other.refinedComparisonInterval1[i];
        fullInterval0[i] = other.fullInterval0[i];
        fullInterval1[i] = other.fullInterval1[i];
    }
    rmseTranslationError = other.rmseTranslationError;
    rmseRotationError = other.rmseRotationError;
    maxTranslationError = other.maxTranslationError;
    maxRotationError = other.maxRotationError;
    meanRelativeTranslationError = other.meanRelativeTranslationError;
    meanRelativeRotationError = other.meanRelativeRotationError;
    for (int i = 0; i < 3; ++i) {
        meanAngleErrorPerAxis[i] = other.meanAngleErrorPerAxis[i];
        standardDeviationAngleErrorPerAxis[i] = other.standardDeviationAngleErrorPerAxis[i];
        meanTranslationErrorPerAxis[i] = other.meanTranslationErrorPerAxis[i];
        standardDeviationTranslationErrorPerAxis[i] =
            other.standardDeviationTranslationErrorPerAxis[i];
    }
    driftTranslationError = other.driftTranslationError;
    driftRotationError = other.driftRotationError;
    translationErrors = other.translationErrors;
    rotationErrorsByAngularSpeed = other.rotationErrorsByAngularSpeed;
    translationErrorsByAngularSpeed = other.translationErrorsByAngularSpeed;
    // The window lengths and histogram settings are inputs, yet a reset clears them as well, so
    // they have to be filled in after it.
    relativeErrorWindows = other.relativeErrorWindows;
    translationHistogramBinWidth = other.translationHistogramBinWidth;
    translationHistogramBinCount = other.translationHistogramBinCount;
    rotationHistogramBinWidth = other.rotationHistogramBinWidth;
    rotationHistogramBinCount = other.rotationHistogramBinCount;
    relativeErrorWindowResults = other.relativeErrorWindowResults;
    // The AR/VR figures are copied although the drift-optimised poses they belong to are not.
    arvrSampleCount = other.arvrSampleCount;
    arvrAlignmentMeanTranslationErrorCm = other.arvrAlignmentMeanTranslationErrorCm;
    arvrAlignmentMeanRotationErrorDegrees = other.arvrAlignmentMeanRotationErrorDegrees;
    arvrAlignmentMaxTranslationErrorCm = other.arvrAlignmentMaxTranslationErrorCm;
    arvrAlignmenttMaxRotationErrorDegrees = other.arvrAlignmenttMaxRotationErrorDegrees;
}

} // namespace bv
