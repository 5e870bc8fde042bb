#pragma once

#include "evaluation/TrajectoryAlignmentResult.h"

#include <string>

// Aligning two recorded trajectories: world1FromWorld0, device0FromDevice1, the scale between the
// worlds and the clock offset, first in closed form (with a whole-step clock search on resampled
// grids) and then by least squares over the time-offset residuals, optionally followed by a
// drift-optimised device transform fitted to relative motions. Each solve runs on the caller's
// thread and keeps nothing between calls; the error figures are written with the solve.

namespace bv {

// The settings of one main solve. Unset starting values mean the identity, scale 1 and offset 0.
struct AlignmentProblemOptions {
    Pose3f initialWorld1FromWorld0;
    Pose3f initialDevice0FromDevice1; // the fixed value when the device is not estimated
    double initialScale = unsetDouble();
    double initialTimeOffset = unsetDouble();
    bool optimizeDeviceRotation = false;
    bool optimizeDeviceTranslation = false;
    bool optimizeScale = false;
    bool optimizeTimeOffset = false;
    double maxTimeGap = unsetDouble();
    bool rotationOnly = false;
    bool translationOnly = false;
    bool refineDrift = false;
    std::vector<double> relativeErrorWindows;
    double translationHistogramBinWidth = 0.0;
    std::int32_t translationHistogramBinCount = 0;
    double rotationHistogramBinWidth = 0.0;
    std::int32_t rotationHistogramBinCount = 0;
};

// The closed-form device transform of index-paired samples under world1FromWorld0 W and the
// scale s, on the model R_B = R_W·R_A·R_D, t_B = s·R_W·(R_A·t_D + t_A) + t_W: the rotation nearest
// to the mean of R_A⁻¹·R_W⁻¹·R_B (composed after the incoming rotation), the mean translation. An
// unset pose among the samples, or no sample, leaves the estimate unset.
void estimateDevice0FromDevice1(const std::vector<StampedPose>& samples0,
                                const std::vector<StampedPose>& samples1,
                                const Pose3f& world1FromWorld0, float scale,
                                Pose3f& device0FromDevice1);

// Aligns two trajectories sampled on one clock, as given (no resampling); the offset stays 0.
// Returns false when the solve fails (nothing to compare, a solve the solver could not use).
// `failure`, when given, says why it returned false (in both alignments).
bool alignTrajectoriesWithoutTimeOffset(const PoseTrajectory& trajectory0,
                                        const PoseTrajectory& trajectory1,
                                        const TrajectoryAlignmentOptions& options,
                                        TrajectoryAlignmentResult& result,
                                        std::string* failure = nullptr);

// Aligns two trajectories on independent clocks: both are prepared (prepareTrajectory) and
// resampled, the clock search (unless switched off or rotationOnly) gives the starting offset,
// world and scale, and the solve refines them. False, with nothing written, when a trajectory is
// unusable or holds fewer than three samples or the search finds nothing; false after the search
// record when its runs cannot be located, or after the reset when the solve fails.
bool alignTrajectoriesWithTimeOffset(const PoseTrajectory& trajectory0,
                                     const PoseTrajectory& trajectory1,
                                     const TrajectoryAlignmentOptions& options,
                                     TrajectoryAlignmentResult& result,
                                     std::string* failure = nullptr);

// The main solve: one time-offset residual per sample of trajectory 0 (trajectory 1 must stay
// unchanged until it returns), then the intervals, the optional drift solve and the error
// figures. The solve's outputs are reset first; false, with them left unset, for an empty
// trajectory 0 or when the solver's summary is not usable or a block is not finite.
bool solveAlignment(const PoseTrajectory& trajectory0, const PoseTrajectory& trajectory1,
                    const AlignmentProblemOptions& options, TrajectoryAlignmentResult& result);

// device0FromDevice1 from the relative motions since the first matched pair, starting from the
// main solve's; writes the two drift-optimised poses. False, with them untouched, for fewer than
// two matched pairs or a solve that fails.
bool solveDriftAlignment(const PoseTrajectory& trajectory0, const PoseTrajectory& trajectory1,
                         double maxTimeGap, TrajectoryAlignmentResult& result);

} // namespace bv
