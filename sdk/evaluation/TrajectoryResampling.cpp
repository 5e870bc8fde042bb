/*
 * Turns recorded poses into evenly spaced grids and finds the whole-step shift between two of them
 * that fits best. prepareTrajectory yields strictly increasing times, which the bracketing in
 * resampleTrajectory and the scans in locateRun depend on; toSampledTrajectory puts those times
 * beside the poses. searchTimeShift counts in samples rather than seconds, so both grids must have
 * been resampled with the period it is given; it hands each candidate run to alignRuns, which
 * calls the closed-form fit. The functions share no state.
 */
#include "evaluation/TrajectoryResampling.h"

#include "base/Log.h"
#include "evaluation/ClosedFormAlignment.h"
#include "frames/geometry/PoseGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace bv {

// Recorded times 3, 1, 1, 2 come out as 1, 2, 3, with the pose of the 1 that was recorded first.
bool prepareTrajectory(const PoseTrajectory& source, PoseTrajectory& out)
{
    if (source.empty())
        return false;
    out = source;
    const auto earlier = [](const StampedPose& a, const StampedPose& b) {
        return a.timestamp < b.timestamp;
    };
    // Stable, so that of equal timestamps the first recorded one stays first.
    if (!std::is_sorted(out.begin(), out.end(), earlier))
        std::stable_sort(out.begin(), out.end(), earlier);
    // std::unique compares neighbours only, so this has to follow the sort.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const StampedPose& a, const StampedPose& b) {
                              return a.timestamp == b.timestamp;
                          }),
              out.end());
    // A single sample skips this loop and is accepted. A step of exactly kMaxSampleInterval is
    // refused.
    for (std::size_t i = 1; i < out.size(); ++i) {
        const double step = out[i].timestamp - out[i - 1].timestamp;
        // Also refuses NaN timestamps, which neither sort nor compare.
        if (!(step > 0.0 && step < kMaxSampleInterval))
            return false;
    }
    return true;
}

SampledTrajectory toSampledTrajectory(const PoseTrajectory& trajectory)
{
    SampledTrajectory out;
    out.samples = trajectory;
    out.times.reserve(trajectory.size());
    for (const StampedPose& sample : trajectory)
        out.times.push_back(sample.timestamp);
    return out;
}

// Walks grid and source together. Source times 0, 1, 3 with period 1.5 give floor(3 / 1.5) = 2
// grid poses, at 0 and 1.5; for the second, j = 2, r0 = 1 and r1 = 3, so it lies 0.25 of the way
// from the second sample to the third.
SampledTrajectory resampleTrajectory(const SampledTrajectory& source, double period,
                                     double maxTimeGap)
{
    SampledTrajectory out;
    if (source.times.empty() || !(period > 0.0) || !std::isfinite(period))
        return out;
    const double origin = source.times.front();
    const double count = std::floor((source.times.back() - origin) / period);
    // The grid is bounded by the data: a period far below the sample spacing (or samples far
    // apart) would ask for a grid of billions of poses that says nothing the samples do not.
    const double limit = kMaxGridSamplesPerSample * double(source.times.size()) + kGridSampleAllowance;
    // Tested before the conversion to size_t, which is undefined for a double out of range. A span
    // shorter than one period counts 0 and gives no grid; 50 source samples allow up to 100 · 50 +
    // 10000 = 15000 grid samples.
    if (!(count > 0.0) || count > limit)
        return out;
    // The last grid time is (n − 1)·period, one step short of count·period, so apart from rounding
    // a later source sample remains to interpolate towards.
    const std::size_t n = std::size_t(count);
    out.times.resize(n);
    out.samples.resize(n);
    // j: the number of source samples at or before the grid time, r(j−1) <= f < r(j).
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = double(i) * period;
        // Grid and source times both rise, so j never moves back and the whole grid costs one pass
        // over the source.
        while (j < source.times.size() && source.times[j] - origin <= f)
            ++j;
        out.times[i] = f;
        StampedPose& sample = out.samples[i];
        sample.timestamp = f;
        if (j == 0 || j >= source.times.size())
            continue; // no bracketing pair (only reachable through rounding at the ends)
        const double r0 = source.times[j - 1] - origin;
        const double r1 = source.times[j] - origin;
        // A pair exactly maxTimeGap apart is still interpolated. A skipped entry keeps its time
        // and its place with an unset pose, so index i still means i·period, which the shift
        // search relies on.
        if (!std::isnan(maxTimeGap) && !(maxTimeGap >= r1 - r0))
            continue;
        sample.pose = interpolatePoses(source.samples[j - 1].pose, source.samples[j].pose,
                                       float((f - r0) / (r1 - r0)));
    }
    return out;
}

double alignRuns(const std::vector<StampedPose>& samples0, const std::vector<StampedPose>& samples1,
                 std::size_t start0, std::size_t start1, std::size_t length,
                 Pose3f& world1FromWorld0, double* scale)
{
    // Without this check the unsigned subtractions below would wrap around to huge lengths.
    if (start0 >= samples0.size() || start1 >= samples1.size())
        return kNoAlignmentError;
    length = std::min({length, samples0.size() - start0, samples1.size() - start1});
    const StampedPose* first0 = samples0.data() + start0;
    return closedFormAlignment(first0, first0 + length, samples1.data() + start1,
                               world1FromWorld0, scale);
}

namespace {

// trunc(seconds / period) as a count of steps, clamped to ±limit (a NaN is refused earlier).
std::int64_t stepsOf(double seconds, double period, std::int64_t limit)
{
    // Clamping comes before the cast because converting an out-of-range double, infinity included,
    // to an integer is undefined. 0.5 s at a period of 0.2 s is 2.5, hence 2 steps.
    const double steps = std::trunc(seconds / period);
    if (steps > double(limit))
        return limit;
    if (steps < -double(limit))
        return -limit;
    return std::int64_t(steps);
}

// The −1 for an empty trajectory lies below a least overlap of 0, so searchTimeShift refuses empty
// input even then; its message prints 0 instead.
double durationOf(const SampledTrajectory& trajectory)
{
    return trajectory.times.empty() ? -1.0 : trajectory.times.back() - trajectory.times.front();
}

} // namespace

bool searchTimeShift(const SampledTrajectory& trajectory0, const SampledTrajectory& trajectory1,
                     const TimeShiftSearchSettings& settings, TimeShiftSearch& search,
                     std::string* failure)
{
    const auto fail = [failure](const std::string& why) {
        if (failure)
            *failure = why;
        return false;
    };
    const double p = settings.resamplePeriod;
    if (!(p > 0.0) || !std::isfinite(p) || std::isnan(settings.maxTimeShift) ||
        std::isnan(settings.searchWindow))
        return fail(formatString("the clock-offset search has no usable settings (period %g s, "
                                 "largest shift %g s, window %g s)",
                                 p, settings.maxTimeShift, settings.searchWindow));
    if (!std::isnan(settings.minOverlap) &&
        (settings.minOverlap > durationOf(trajectory0) ||
         settings.minOverlap > durationOf(trajectory1)))
        return fail(formatString("the clock-offset search needs an overlap of at least %g s (the "
                                 "least overlap), but the reference spans %.3f s and the "
                                 "trajectory %.3f s",
                                 settings.minOverlap, std::max(durationOf(trajectory0), 0.0),
                                 std::max(durationOf(trajectory1), 0.0)));

    const std::int64_t n0 = std::int64_t(trajectory0.samples.size());
    const std::int64_t n1 = std::int64_t(trajectory1.samples.size());
    // No run is longer than either trajectory, so larger settings change nothing.
    const std::int64_t limit = std::max<std::int64_t>(n0, n1) + 1;
    const std::int64_t maxShift = stepsOf(settings.maxTimeShift, p, limit);
    const std::int64_t window = stepsOf(settings.searchWindow, p, limit);
    // Compared with sample counts below: 2 s at a period of 0.5 s asks for 4 samples, which span
    // 1.5 s.
    const std::int64_t minimum =
        std::isnan(settings.minOverlap) ? 0 : stepsOf(settings.minOverlap, p, limit);

    // Shifts outside [1 − n1, n0) have no run and are skipped without changing the order.
    const std::int64_t firstShift = std::max(-maxShift, 1 - n1);
    // The end is exclusive, so a maxShift of 3 tries −3 to 2; the floor of 1 keeps shift 0 in the
    // search when maxShift is 0.
    const std::int64_t endShift = std::min(std::max<std::int64_t>(maxShift, 1), n0);
    double bestCost = unsetDouble();
    std::int64_t bestShift = 0, bestStart0 = 0, bestStart1 = 0, bestLength = 0;
    Pose3f bestWorld;
    double bestScale = 1.0;
    for (std::int64_t k = firstShift; k < endShift; ++k) {
        const std::int64_t start0 = k >= 0 ? k : 0;
        const std::int64_t start1 = k >= 0 ? 0 : -k;
        // With n0 = 5, n1 = 4 and a wide window, k = 2 pairs samples 2 to 4 of trajectory 0 with 0
        // to 2 of trajectory 1, and k = −1 pairs 0 to 2 with 1 to 3.
        const std::int64_t length = std::min({window, n0 - start0, n1 - start1});
        if (length < minimum || length <= 0)
            continue;
        Pose3f world;
        double scale = 1.0;
        const double cost = alignRuns(trajectory0.samples, trajectory1.samples,
                                      std::size_t(start0), std::size_t(start1),
                                      std::size_t(length), world,
                                      settings.estimateScale ? &scale : nullptr);
        // NaN in bestCost means that nothing has been fitted yet. A NaN cost therefore never
        // displaces a number, and the first number replaces it.
        if (std::isnan(bestCost) || cost < bestCost) {
            bestCost = cost;
            bestShift = k;
            bestStart0 = start0;
            bestStart1 = start1;
            bestLength = length;
            bestWorld = world;
            bestScale = scale;
        }
    }
    if (std::isnan(bestCost))
        return fail(formatString("the clock-offset search found no shift within %g s each way "
                                 "with a run of at least %g s",
                                 settings.maxTimeShift,
                                 std::isnan(settings.minOverlap) ? 0.0 : settings.minOverlap));

    // Written only now, after the last failure return, so a failed search leaves the caller's
    // previous values alone.
    search.cost = bestCost;
    // Added to a relative time on grid 0, this gives the matching time on grid 1. With k = 2 and p
    // = 0.5, time 1.0 on grid 0 meets time 0 on grid 1, so the value is −1.0.
    search.startTime1From0 = -double(bestShift) * p;
    search.comparisonInterval0[0] = trajectory0.times[std::size_t(bestStart0)];
    // The −1 makes this the time of the last compared sample, so a run of one sample has equal
    // start and end.
    search.comparisonInterval0[1] = trajectory0.times[std::size_t(bestStart0 + bestLength - 1)];
    search.comparisonInterval1[0] = trajectory1.times[std::size_t(bestStart1)];
    search.comparisonInterval1[1] = trajectory1.times[std::size_t(bestStart1 + bestLength - 1)];
    search.world1FromWorld0 = bestWorld;
    search.scale = settings.estimateScale ? bestScale : 1.0;
    return true;
}

bool locateRun(const std::vector<double>& times, double a, double b, std::size_t& first,
               std::size_t& end)
{
    const std::size_t n = times.size();
    // Starting at 1 keeps ka − 1 a valid index, also when the first time already lies above a.
    // Times 0, 1, 2, 3 with a = 1.5 give ka = 2, so the run starts at index 1.
    std::size_t ka = 1;
    while (ka < n && !(times[ka] > a))
        ++ka;
    if (ka >= n)
        return false;
    std::size_t kb = ka + 1;
    while (kb < n && !(times[kb] > b))
        ++kb;
    first = ka - 1;
    end = std::min(kb, n);
    return true;
}

SampledTrajectory copySampledRange(const SampledTrajectory& source, std::size_t first,
                                   std::size_t end)
{
    SampledTrajectory out;
    // An end past the data is cut back, and a range that is then empty gives an empty trajectory.
    // Only times is measured, so samples must be as long.
    end = std::min(end, source.times.size());
    if (first >= end)
        return out;
    out.times.assign(source.times.begin() + std::ptrdiff_t(first),
                     source.times.begin() + std::ptrdiff_t(end));
    out.samples.assign(source.samples.begin() + std::ptrdiff_t(first),
                       source.samples.begin() + std::ptrdiff_t(end));
    return out;
}

} // namespace bv
