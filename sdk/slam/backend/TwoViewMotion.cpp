/*
 * Fits a fundamental matrix and a homography to the same matches and turns the better supported
 * one into a camera pose and initial points. estimateTwoViewMotion drives the work: it validates
 * the input, draws the sample sets once and hands the same read-only sets, matches and frames to
 * two tasks that write to separate results. Each search normalises the pixels, fits one model per
 * set, scores it on the full match list in raw pixels and keeps the best. Once both tasks have
 * finished, the scores decide which recovery routine is called, the homography first when both
 * qualify.
 */
#include "slam/backend/TwoViewMotion.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "slam/backend/MotionRecovery.h"
#include "slam/geometry/TwoViewMatrices.h"

#include <Eigen/LU>

#include <cmath>
#include <numeric>

namespace bv {
namespace slam {

namespace {

// Both generator constants shape the sample sets, so changing either one changes which models are
// fitted and can change the pose found for the same input.
constexpr uint32_t kLcgMultiplier = 214013u;
constexpr uint32_t kLcgIncrement = 2531011u;
// Each correspondence gives two equations and a homography has eight degrees of freedom, so four
// correspondences are the minimum.
constexpr int32_t kMinHomographySample = 4;

// Pixels of both views for every correspondence, in correspondence order.
void pixelsOf(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
              std::vector<Eigen::Vector2d>& reference, std::vector<Eigen::Vector2d>& live)
{
    reference.resize(matches.size());
    live.resize(matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        reference[i] = frames.referencePixels.at(matches[i].query);
        live[i] = frames.livePixels.at(matches[i].index);
    }
}

void keepInliers(const std::vector<TwoViewMatch>& matches, const std::vector<uint8_t>& flags,
                 std::vector<TwoViewMatch>& inliers)
{
    inliers.clear();
    // Stopping at the shorter list matters when no model scored above zero: the flags are then
    // still empty and so is the inlier list.
    for (size_t i = 0; i < matches.size() && i < flags.size(); ++i)
        if (flags[i])
            inliers.push_back(matches[i]);
}

} // namespace

// Draws eight distinct indices per set by removing each drawn index from a scratch copy of 0..n-1.
// The generator state runs on from one set to the next, while the scratch list starts full again
// for each set.
std::vector<TwoViewSampleSet> makeTwoViewSampleSets(size_t correspondenceCount)
{
    std::vector<TwoViewSampleSet> sets(kTwoViewSampleSetCount);
    if (correspondenceCount < size_t(kTwoViewSampleSize))
        return {};
    std::vector<int32_t> all(correspondenceCount);
    std::iota(all.begin(), all.end(), 0);
    uint32_t state = 0;
    for (TwoViewSampleSet& set : sets) {
        std::vector<int32_t> left = all;
        for (int j = 0; j < kTwoViewSampleSize; ++j) {
            // Unsigned arithmetic wraps modulo 2^32, which is well defined. The first state is
            // 2531011, whose bits 16 to 30 give 38; with n = 8 the span is 7 and 38 % 7 = 3, so
            // the first index drawn is 3.
            state = state * kLcgMultiplier + kLcgIncrement;
            const uint32_t value = (state >> 16) & 0x7FFFu;
            const size_t span = left.size() - 1;
            // With n = 8 the eighth draw finds a single index left; the span is then 0 and this
            // test avoids a modulo by zero.
            const size_t position = span == 0 ? 0 : value % span;
            set[j] = left[position];
            // Filling the gap with the last element makes removal constant-time. In the n = 8
            // example, 7 moves into slot 3 and leaves 0, 1, 2, 7, 4, 5, 6.
            left[position] = left.back();
            left.pop_back();
        }
    }
    return sets;
}

Eigen::Matrix3d normalizeKeypoints(const std::vector<Eigen::Vector2d>& points,
                                   std::vector<Eigen::Vector2d>& normalised)
{
    normalised.resize(points.size());
    // For an empty list the divisor 1 avoids 0/0; mean and deviation stay zero and the returned
    // transform is the identity.
    const double n = points.empty() ? 1.0 : double(points.size());
    Eigen::Vector2d mean = Eigen::Vector2d::Zero();
    for (const Eigen::Vector2d& p : points)
        mean += p;
    mean /= n;
    Eigen::Vector2d deviation = Eigen::Vector2d::Zero();
    for (const Eigen::Vector2d& p : points)
        deviation += (p - mean).cwiseAbs();
    deviation /= n;
    // The x values 0, 2, 4 have mean 2 and mean absolute deviation 4/3, so the scale is 0.75 and
    // they become -1.5, 0, 1.5, whose mean absolute value is 1.
    const double sx = deviation.x() > 0.0 ? 1.0 / deviation.x() : 1.0;
    const double sy = deviation.y() > 0.0 ? 1.0 / deviation.y() : 1.0;
    for (size_t i = 0; i < points.size(); ++i)
        normalised[i] = {(points[i].x() - mean.x()) * sx, (points[i].y() - mean.y()) * sy};
    Eigen::Matrix3d t;
    t << sx, 0.0, -mean.x() * sx, 0.0, sy, -mean.y() * sy, 0.0, 0.0, 1.0;
    return t;
}

// Measures the squared distance of each point to the epipolar line of its partner, in units of
// sigma squared. One threshold decides the inlier flag, the other is the credit from which the
// distance is subtracted. With 3.841 and 5.991, distances 1 and 5 add 4.991 for the first
// direction and nothing for the second: the match is no inlier, yet its 4.991 stays in the score.
double scoreFundamental(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
                        const Eigen::Matrix3d& fundamental, double testThreshold,
                        double scoreThreshold, double sigma, std::vector<uint8_t>& inliers)
{
    inliers.assign(matches.size(), 0);
    const double inverseSigma2 = 1.0 / (sigma * sigma);
    const Eigen::Matrix3d transposed = fundamental.transpose();
    double score = 0.0;
    for (size_t i = 0; i < matches.size(); ++i) {
        const Eigen::Vector2d& p1 = frames.referencePixels.at(matches[i].query);
        const Eigen::Vector2d& p2 = frames.livePixels.at(matches[i].index);
        bool inlier = true;
        const Eigen::Vector3d l2 = applyToHomogeneousPoint(fundamental, p1);
        const double e2 = l2.x() * p2.x() + l2.y() * p2.y() + l2.z();
        const double d1 = e2 * e2 / (l2.x() * l2.x() + l2.y() * l2.y()) * inverseSigma2;
        // A 0/0 distance is NaN and not greater than the threshold, so it enters the sum and makes
        // the whole score NaN. findFundamental then passes over the model, because its >
        // comparison is false.
        if (d1 > testThreshold)
            inlier = false;
        else
            score += scoreThreshold - d1;
        const Eigen::Vector3d l1 = applyToHomogeneousPoint(transposed, p2);
        const double e1 = l1.x() * p1.x() + l1.y() * p1.y() + l1.z();
        const double d2 = e1 * e1 / (l1.x() * l1.x() + l1.y() * l1.y()) * inverseSigma2;
        if (d2 > testThreshold)
            inlier = false;
        else
            score += scoreThreshold - d2;
        inliers[i] = inlier ? 1 : 0;
    }
    return score;
}

// One threshold serves as both inlier limit and credit here. With 5.991, errors of 2 and 7 add
// 3.991 and nothing, and the match is not an inlier. The caller supplies the inverse, so it is
// computed once per model and not per match.
double scoreHomography(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
                       const Eigen::Matrix3d& homography, const Eigen::Matrix3d& inverse,
                       double threshold, double sigma, std::vector<uint8_t>& inliers)
{
    inliers.assign(matches.size(), 0);
    const double inverseSigma2 = 1.0 / (sigma * sigma);
    double score = 0.0;
    for (size_t i = 0; i < matches.size(); ++i) {
        const Eigen::Vector2d& p1 = frames.referencePixels.at(matches[i].query);
        const Eigen::Vector2d& p2 = frames.livePixels.at(matches[i].index);
        const double e1 = (p1 - transferByHomography(inverse, p2)).squaredNorm() * inverseSigma2;
        const double e2 = (p2 - transferByHomography(homography, p1)).squaredNorm() * inverseSigma2;
        // NaN errors (a point mapped to infinity) fail both tests.
        if (e1 <= threshold)
            score += threshold - e1;
        if (e2 <= threshold)
            score += threshold - e2;
        inliers[i] = e1 <= threshold && e2 <= threshold ? 1 : 0;
    }
    return score;
}

double findFundamental(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
                       const std::vector<TwoViewSampleSet>& sets, double testThreshold,
                       double scoreThreshold, double sigma, Eigen::Matrix3d& fundamental,
                       std::vector<TwoViewMatch>& inliers)
{
    inliers.clear();
    std::vector<Eigen::Vector2d> reference, live, normalisedReference, normalisedLive;
    pixelsOf(frames, matches, reference, live);
    const Eigen::Matrix3d t1 = normalizeKeypoints(reference, normalisedReference);
    const Eigen::Matrix3d t2 = normalizeKeypoints(live, normalisedLive);
    double bestScore = 0.0;
    std::vector<uint8_t> bestFlags, flags;
    fundamental.setZero();
    for (const TwoViewSampleSet& set : sets) {
        Eigen::Matrix3d model;
        // With external poses the model depends on the poses and intrinsics alone, so the indices
        // in the sets go unused. An empty list of sets would still leave the result at zero, since
        // the loop body would not run.
        if (frames.externalPoses) {
            fundamentalFromPoses(frames.referencePose, frames.livePose, frames.referenceIntrinsics,
                                 frames.liveIntrinsics, model);
        } else {
            EightPoints first, second;
            for (int j = 0; j < kTwoViewSampleSize; ++j) {
                first[j] = normalisedReference[set[j]];
                second[j] = normalisedLive[set[j]];
            }
            Eigen::Matrix3d normalisedModel;
            fundamentalFromEightPoints(first, second, normalisedModel);
            // With normalised points T·x, the constraint x2'ᵀ·F'·x1' = 0 becomes
            // x2ᵀ·(T2ᵀ·F'·T1)·x1 = 0. The model must be back in pixels before scoring, because
            // sigma is a pixel measure.
            model = t2.transpose() * normalisedModel * t1;
        }
        const double score = scoreFundamental(frames, matches, model, testThreshold,
                                              scoreThreshold, sigma, flags);
        if (score > bestScore) {
            bestScore = score;
            fundamental = model;
            // Swapping avoids a copy. The former best flags end up in `flags`, which the next
            // scoring call resets before use.
            bestFlags.swap(flags);
        }
    }
    keepInliers(matches, bestFlags, inliers);
    return bestScore;
}

double findHomography(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
                      const std::vector<TwoViewSampleSet>& sets, double threshold, double sigma,
                      int32_t sampleSize, Eigen::Matrix3d& homography,
                      std::vector<TwoViewMatch>& inliers)
{
    inliers.clear();
    homography.setZero();
    // The upper limit protects the reads of set[j] below, since a set holds eight indices. Smaller
    // samples use the leading entries of the same sets.
    if (sampleSize < kMinHomographySample || sampleSize > kTwoViewSampleSize)
        return 0.0;
    std::vector<Eigen::Vector2d> reference, live, normalisedReference, normalisedLive;
    pixelsOf(frames, matches, reference, live);
    const Eigen::Matrix3d t1 = normalizeKeypoints(reference, normalisedReference);
    // The inverse exists for finite pixels because normalizeKeypoints returns positive scales on
    // the diagonal.
    const Eigen::Matrix3d t2inverse = normalizeKeypoints(live, normalisedLive).inverse();
    double bestScore = 0.0;
    std::vector<uint8_t> bestFlags, flags;
    std::vector<ImagePoint> first(sampleSize), second(sampleSize);
    for (const TwoViewSampleSet& set : sets) {
        for (int j = 0; j < sampleSize; ++j) {
            first[j] = normalisedReference[set[j]];
            second[j] = normalisedLive[set[j]];
        }
        Eigen::Matrix3d normalisedModel;
        homographyFromCorrespondences(first, second, normalisedModel);
        // From x2' = H'·x1' and x' = T·x follows H = T2⁻¹·H'·T1, which maps reference pixels to
        // live pixels.
        const Eigen::Matrix3d model = t2inverse * normalisedModel * t1;
        const double score =
            scoreHomography(frames, matches, model, model.inverse(), threshold, sigma, flags);
        if (score > bestScore) {
            bestScore = score;
            homography = model;
            bestFlags.swap(flags);
        }
    }
    keepInliers(matches, bestFlags, inliers);
    return bestScore;
}

void chooseTwoViewModels(double homographyScore, double fundamentalScore, bool disableFundamental,
                         bool& tryHomography, bool& tryFundamental)
{
    // Scores 300 and 200 give 0.6, so both models are tried; 900 and 300 give 0.75, homography
    // only; 100 and 300 give 0.25, fundamental matrix only, or neither if that is disabled. Two
    // zero scores give NaN, which fails both comparisons.
    const double ratio = homographyScore / (homographyScore + fundamentalScore);
    tryHomography = ratio > kHomographyRatioLow;
    tryFundamental = ratio <= kHomographyRatioHigh && !disableFundamental;
}

bool estimateTwoViewMotion(const SparseConfig& settings, const TwoViewFrames& frames,
                           const std::vector<TwoViewMatch>& matches, Pose3d& pose,
                           std::vector<Eigen::Vector3d>& points,
                           std::vector<TwoViewMatch>& usedMatches, MapInitCounts& counts,
                           bool& resetRequested, TwoViewModelTrace* trace,
                           const TwoViewRecovery& homographyRecovery,
                           const TwoViewRecovery& fundamentalRecovery)
{
    // Outputs are reset before the first early return, so a caller that reuses its variables never
    // sees results of an earlier call.
    resetRequested = false;
    pose.setNaN();
    points.clear();
    usedMatches.clear();
    TwoViewModelTrace local;
    TwoViewModelTrace& seen = trace ? *trace : local;
    seen = TwoViewModelTrace();
    // This has to precede the searches: they read pixels with .at(), which would throw inside a
    // queued task on a bad index.
    for (const TwoViewMatch& m : matches)
        if (m.query >= frames.referencePixels.size() || m.index >= frames.livePixels.size())
            return false;
    if (matches.size() < size_t(kTwoViewSampleSize) ||
        settings.homographySampleSize < kMinHomographySample ||
        settings.homographySampleSize > kTwoViewSampleSize)
        return false;

    const std::vector<TwoViewSampleSet> sets = makeTwoViewSampleSets(matches.size());
    Eigen::Matrix3d fundamental, homography;
    std::vector<TwoViewMatch> fundamentalInliers, homographyInliers;
    double fundamentalScore = 0.0, homographyScore = 0.0;
    const cxx_dispatch_queue_t queue = cxx_dispatch_get_global_queue();
    const cxx_dispatch_group_t group = cxx_dispatch_group_create();
    // Both tasks capture locals by reference. They can run at once without a lock because each
    // writes only its own score, matrix and inlier list.
    const auto fitF = [&] {
        fundamentalScore = findFundamental(frames, matches, sets, kChiSquare1Dof, kChiSquare2Dof,
                                           kTwoViewSigma, fundamental, fundamentalInliers);
    };
    const auto fitH = [&] {
        homographyScore = findHomography(frames, matches, sets, kChiSquare2Dof, kTwoViewSigma,
                                         settings.homographySampleSize, homography,
                                         homographyInliers);
    };
    // Work the queue refuses runs on this thread instead of being lost.
    if (!cxx_dispatch_group_async(group, queue, fitF))
        fitF();
    if (!cxx_dispatch_group_async(group, queue, fitH))
        fitH();
    // No result may be read, and this function may not return, before both tasks are done: they
    // still refer to locals on this stack frame.
    cxx_dispatch_group_wait(group, -1);

    seen.homographyScore = homographyScore;
    seen.fundamentalScore = fundamentalScore;
    seen.homographyInliers = homographyInliers.size();
    seen.fundamentalInliers = fundamentalInliers.size();
    // One model with enough inliers is sufficient to go on. With a minimum of 50, counts of 20 and
    // 60 continue, while 20 and 40 count a failure and request a reset. A minimum of 0 or less
    // switches the test off.
    if (settings.minInitModelInliers > 0 &&
        homographyInliers.size() < size_t(settings.minInitModelInliers) &&
        fundamentalInliers.size() < size_t(settings.minInitModelInliers)) {
        ++counts.failureCount;
        resetRequested = true;
        return false;
    }

    bool tryHomography = false, tryFundamental = false;
    chooseTwoViewModels(homographyScore, fundamentalScore, settings.disableFundamentalInit,
                        tryHomography, tryFundamental);
    const TwoViewRecovery recoverH = homographyRecovery ? homographyRecovery
                                                         : TwoViewRecovery(recoverMotionFromHomography);
    const TwoViewRecovery recoverF = fundamentalRecovery
                                         ? fundamentalRecovery
                                         : TwoViewRecovery(recoverMotionFromFundamental);
    // Recovery writes its pose here first, so that a failed attempt leaves the caller's pose at
    // NaN.
    Pose3d found;
    if (tryHomography) {
        seen.triedHomography = true;
        if (recoverH(settings, frames, homography, homographyInliers, kTwoViewSigma,
                     settings.minInitParallax, settings.minInitTriangulatedH, points, found, counts)) {
            seen.usedHomography = true;
            pose = found;
            usedMatches = std::move(homographyInliers);
            return true;
        }
    }
    // Reached when the homography was not tried or its recovery failed, so with a ratio between
    // the two bounds the fundamental matrix acts as the fallback.
    if (tryFundamental) {
        seen.triedFundamental = true;
        if (recoverF(settings, frames, fundamental, fundamentalInliers, kTwoViewSigma,
                     settings.minInitParallax, settings.minInitTriangulatedF, points, found, counts)) {
            pose = found;
            usedMatches = std::move(fundamentalInliers);
            return true;
        }
    }
    // The recovery routines receive the caller's vector directly, so whatever a failed attempt
    // left there is dropped.
    points.clear();
    return false;
}

} // namespace slam
} // namespace bv
