#pragma once

#include "evaluation/PoseTrajectory.h"

#include <cstddef>
#include <string>
#include <vector>

// Putting two trajectories recorded on independent clocks side by side: each is cleaned and
// resampled on a regular grid of its own, and the two grids are slid against each other by whole
// steps to find the shift at which their positions fit best in closed form. Times are seconds.

namespace bv {

// A trajectory with its times beside its samples (`times[i] == samples[i].timestamp`). Made from a
// trajectory it holds the absolute timestamps; after resampling the times are relative to the
// source's first sample (0, p, 2p, ...) and a sample is unset where no interpolation was allowed.
struct SampledTrajectory {
    std::vector<double> times;
    std::vector<StampedPose> samples;
};

// Copies source into out, sorted by timestamp when it is not, keeping only the first of samples
// with equal timestamps. False for an empty source or when two consecutive samples are 100 s or
// more apart (out then holds the partial copy).
bool prepareTrajectory(const PoseTrajectory& source, PoseTrajectory& out);

// Consecutive samples at least this far apart make a trajectory unusable (seconds).
constexpr double kMaxSampleInterval = 100.0;

SampledTrajectory toSampledTrajectory(const PoseTrajectory& trajectory);

// A resampled grid holds at most kMaxGridSamplesPerSample grid samples per source sample, plus
// kGridSampleAllowance.
constexpr double kMaxGridSamplesPerSample = 100.0;
constexpr double kGridSampleAllowance = 10000.0;

// floor(r_last / period) samples at the relative times 0, period, 2·period, ...: the
// interpolation (interpolatePoses) of the two samples around each grid time, or an unset pose
// where those two are more than maxTimeGap apart (NaN: no limit). A period that is not a positive
// finite number, or a grid beyond the limit above, gives no samples.
SampledTrajectory resampleTrajectory(const SampledTrajectory& source, double period,
                                     double maxTimeGap);

// What the clock search tries (seconds).
struct TimeShiftSearchSettings {
    double maxTimeShift = unsetDouble();   // largest shift in each direction
    double searchWindow = unsetDouble();   // longest compared run
    double resamplePeriod = unsetDouble(); // the step of both grids
    double minOverlap = unsetDouble();     // shortest accepted run; NaN: no minimum
    bool estimateScale = false;
};

// The best shift found. Intervals are (start, end) on each grid's relative times.
struct TimeShiftSearch {
    double cost = unsetDouble();
    double startTime1From0 = unsetDouble();
    double comparisonInterval0[2] = {-1.0, -1.0};
    double comparisonInterval1[2] = {-1.0, -1.0};
    Pose3f world1FromWorld0;
    double scale = unsetDouble();
};

// Fits the runs of `length` samples from start0 in trajectory 0 and start1 in trajectory 1
// (length clamped to what both hold) with closedFormAlignment; returns its error.
double alignRuns(const std::vector<StampedPose>& samples0, const std::vector<StampedPose>& samples1,
                 std::size_t start0, std::size_t start1, std::size_t length,
                 Pose3f& world1FromWorld0, double* scale);

// Tries every whole-step shift k in [−K, max(K, 1)) (K = maxTimeShift / period; k ≥ 0 starts
// trajectory 0 at k, k < 0 starts trajectory 1 at −k) over runs of at most searchWindow and at
// least minOverlap, keeping the smallest closed-form error (the more negative shift on a tie).
// False, with `search` untouched, when minOverlap exceeds either grid's duration, when a setting
// other than minOverlap is not a number or the period not positive, or when no shift was fitted;
// `failure`, when given, then says which.
bool searchTimeShift(const SampledTrajectory& trajectory0, const SampledTrajectory& trajectory1,
                     const TimeShiftSearchSettings& settings, TimeShiftSearch& search,
                     std::string* failure = nullptr);

// The index range [first, end) of increasing times that covers the interval (a, b): it starts at
// the sample before the first time above a and ends after the first time above b (or at the
// end). False when no time after the first lies above a.
bool locateRun(const std::vector<double>& times, double a, double b, std::size_t& first,
               std::size_t& end);

// The times and samples [first, end) of source.
SampledTrajectory copySampledRange(const SampledTrajectory& source, std::size_t first,
                                   std::size_t end);

} // namespace bv
