/*
 * Recovers the motion between a reference and a live frame from a homography or a fundamental
 * matrix, together with triangulated points. Each route turns its matrix into motion hypotheses,
 * triangulates the inliers under each one, and lets a judge function decide whether one stands out
 * with enough points and parallax. When the frames carry external poses, the matrix is not used
 * and the single motion from those poses is checked instead. Motions map reference-camera
 * coordinates to live-camera coordinates, and points are in the reference camera. A rejected
 * attempt leaves the points empty and the pose NaN.
 */
#include "slam/backend/MotionRecovery.h"

#include "base/dispatch/GlobalDispatchQueue.h"
#include "slam/backend/TwoViewTriangulation.h"
#include "slam/geometry/EigenDecompositions.h"
#include "slam/geometry/MotionHypotheses.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/TwoViewMatrices.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace bv {
namespace slam {

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;
constexpr double kRecoveryNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kOptimalCorrectionMethod = 3;

void splitPose(const Pose3d& pose, Eigen::Matrix3d& rotation, Eigen::Vector3d& translation)
{
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            rotation(r, c) = pose.r(r, c);
    translation = {pose.m[9], pose.m[10], pose.m[11]};
}

Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m)
{
    // With M = U·S·Vᵀ, the product U·Vᵀ drops the stretching in S, so 2·R comes back as R.
    // Negating a 3×3 matrix flips the sign of its determinant, so -R comes back as R too and no
    // reflection is returned.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d r = svd.matrixU() * svd.matrixV().transpose();
    if (r.determinant() < 0.0)
        r = -r;
    return r;
}

TwoViewObservation normalised(const KV::Intrinsics& k, const Eigen::Vector2d& pixel)
{
    // Pixel 420 with a centre of 320 and a focal length of 500 becomes 0.2, the ray's offset at
    // depth 1.
    return {(pixel.x() - k.cx) / k.fx, (pixel.y() - k.cy) / k.fy};
}

TwoViewPoint toPoint(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

bool triangulateOne(int32_t method, const KV::Intrinsics& k1, const KV::Intrinsics& k2,
                    const ProjectionMatrix& projection1, const ProjectionMatrix& projection2,
                    const Pose3d& liveFromReference, const Eigen::Matrix3d& rotation,
                    const Eigen::Vector3d& centre2, const Eigen::Vector2d& p1,
                    const Eigen::Vector2d& p2, Eigen::Vector3d& x)
{
    const TwoViewObservation n1 = normalised(k1, p1);
    const TwoViewObservation n2 = normalised(k2, p2);
    // Starts as NaN, so a method that writes no result is reported as a failure by the check at
    // the end.
    TwoViewPoint out = {kRecoveryNaN, kRecoveryNaN, kRecoveryNaN};
    if (method == 1 || method == 2) {
        Eigen::Vector3d d1(n1[0], n1[1], 1.0);
        Eigen::Vector3d d2(n2[0], n2[1], 1.0);
        // Method 1 intersects unit directions; method 2 keeps them at z = 1 for the midpoint.
        if (method == 1) {
            d1.normalize();
            d2.normalize();
        }
        // The transpose turns the live ray into the reference camera's axes, where both centres
        // and the result are expressed.
        d2 = rotation.transpose() * d2;
        const TwoViewPoint c1 = {0.0, 0.0, 0.0};
        if (method == 1)
            intersectRaysLeastSquares(c1, toPoint(centre2), toPoint(d1), toPoint(d2), out);
        else
            midpointOfRays(c1, toPoint(centre2), toPoint(d1), toPoint(d2), out);
    } else if (method == kOptimalCorrectionMethod) {
        // x1ᵀ·E·x2 = 0 for x2 = R·x1 + t: E = ([t]× R)ᵀ, stored column by column.
        const Eigen::Vector3d t(liveFromReference.m[9], liveFromReference.m[10],
                                liveFromReference.m[11]);
        // The matrix form of the cross product with t, so that `cross * v` equals t × v.
        Eigen::Matrix3d cross;
        cross << 0.0, -t.z(), t.y(), t.z(), 0.0, -t.x(), -t.y(), t.x(), 0.0;
        const Eigen::Matrix3d e = (cross * rotation).transpose();
        EssentialMatrix essential;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                essential[size_t(c * 3 + r)] = e(r, c);
        // The indices are swapped on purpose: this pose needs the inverse rotation, which is the
        // transpose. Its translation stays zero because the live centre is passed separately as
        // `centre2`.
        Pose3d liveRotation = Pose3d::identity(); // world (reference) from live camera
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                liveRotation.r(r, c) = rotation(c, r);
        triangulateOptimal(essential, Pose3d::identity(), liveRotation, {0.0, 0.0, 0.0},
                           toPoint(centre2), n1, n2, out);
    } else {
        bv::triangulateLinear(projection1, projection2, {p1.x(), p1.y()}, {p2.x(), p2.y()}, out);
    }
    x = {out[0], out[1], out[2]};
    return !x.hasNaN();
}

} // namespace

int32_t triangulateTwoViews(const SparseConfig& settings, const TwoViewFrames& frames,
                            const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                            const std::vector<TwoViewMatch>& matches, double squaredThreshold,
                            std::vector<Eigen::Vector3d>& points, float& parallaxDeg,
                            int32_t& parallaxGood)
{
    parallaxGood = 0;
    // The result stays aligned with `matches`: entry i belongs to match i and remains NaN unless
    // that match gives a usable point.
    points.assign(matches.size(), Eigen::Vector3d::Constant(kRecoveryNaN));
    const Pose3d liveFromReference = poseFrom(rotation, translation);
    // The live camera's centre in reference coordinates, the point that R·x + t maps to zero.
    const Eigen::Vector3d centre2 = -rotation.transpose() * translation;
    // The linear method triangulates the pixels: P1 = K1 · [I | 0], P2 = K2 · [R | t].
    const ProjectionMatrix projection1 = projectionMatrix(frames.referenceIntrinsics, Pose3d::identity());
    const ProjectionMatrix projection2 = projectionMatrix(frames.liveIntrinsics, liveFromReference);
    std::vector<float> cosines;
    cosines.reserve(matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        const TwoViewMatch& match = matches[i];
        // A match whose index lies outside either pixel list is skipped and keeps its NaN entry.
        if (match.query >= frames.referencePixels.size() || match.index >= frames.livePixels.size())
            continue;
        const Eigen::Vector2d& p1 = frames.referencePixels[match.query];
        const Eigen::Vector2d& p2 = frames.livePixels[match.index];
        Eigen::Vector3d x;
        if (!triangulateOne(settings.initTriangulationMethod, frames.referenceIntrinsics,
                            frames.liveIntrinsics, projection1, projection2, liveFromReference,
                            rotation, centre2, p1, p2, x))
            continue;
        const Eigen::Vector3d ray2 = x - centre2;
        // The reference centre is the origin, so x is itself the first ray. The cosine belongs to
        // the angle between both rays at the point and approaches 1 as the point gets far away.
        const double cosine = x.dot(ray2) / (x.norm() * ray2.norm());
        // For nearly parallel rays a tiny pixel error can put the intersection behind the cameras,
        // so the sign of the depth says little. With `keepLowParallaxBehind` set, such points skip
        // both depth tests; otherwise the tests apply to every point.
        const bool judgeDepth = cosine < kInitParallaxCosineLimit || !settings.keepLowParallaxBehind;
        if (x.z() <= 0.0 && judgeDepth)
            continue;
        const Eigen::Vector3d x2 = rotation * x + translation;
        if (x2.z() <= 0.0 && judgeDepth)
            continue;
        // The errors are squared, as is the threshold, and the point has to fit in both images.
        if (squaredPixelErrorInCamera(frames.referenceIntrinsics, toPoint(x), {p1.x(), p1.y()},
                                      false) > squaredThreshold ||
            squaredPixelErrorInCamera(frames.liveIntrinsics, toPoint(x2), {p2.x(), p2.y()},
                                      false) > squaredThreshold)
            continue;
        // Counted as good even with little parallax, but only points with enough parallax are
        // stored. The returned count can therefore exceed the number of points that are not NaN,
        // which is `parallaxGood`.
        cosines.push_back(static_cast<float>(cosine));
        if (cosine < kInitParallaxCosineLimit) {
            ++parallaxGood;
            points[i] = x;
        }
    }
    parallaxDeg = 0.0f;
    if (!cosines.empty()) {
        // Ascending cosines mean descending angles, so this picks the angle at a fixed rank from
        // the widest. A few wide outliers then cannot decide the parallax alone. With fewer good
        // points than the rank needs, the smallest angle is taken. A cosine of 0.9998 gives about
        // 1.15 degrees.
        const size_t rank = std::min(kInitParallaxRank, cosines.size() - 1);
        std::nth_element(cosines.begin(), cosines.begin() + rank, cosines.end());
        parallaxDeg = static_cast<float>(std::acos(double(cosines[rank])) * kRadiansToDegrees);
    }
    return static_cast<int32_t>(cosines.size());
}

void runIndexedTasks(size_t count, const cxx_dispatch_queue_t& queue,
                     const std::function<void(size_t)>& task)
{
    for (size_t i = 0; i < count; ++i) {
        // A queue that refuses the work (stopped, empty handle) still gets the task run here.
        if (!queue || !cxx_dispatch_sync(queue, 0, [&task, i] { task(i); }))
            task(i);
    }
}

RecoveryVerdict judgeHomographyHypotheses(const HypothesisFigures& best,
                                          const HypothesisFigures& second, bool rankByGood,
                                          size_t inlierCount, float minParallaxDeg,
                                          int32_t minTriangulated)
{
    // Both branches make the same comparison on different counts: the runner-up has to stay below
    // a fixed share of the best. If that share were 0.75, a best of 100 would need a second below
    // 75. Two zero counts are ambiguous, since the test is strict.
    const bool clear = rankByGood ? kHomographyAmbiguity * best.good > second.good
                                  : second.parallaxGood < kHomographyAmbiguity * best.parallaxGood;
    // A NaN parallax (no hypothesis at all) is never enough.
    if (!clear || !(best.parallaxDeg >= minParallaxDeg))
        return clear ? RecoveryVerdict::LowParallax : RecoveryVerdict::Ambiguous;
    // Strict limits: a count equal to `minTriangulated` is still too few here, whereas the
    // fundamental route accepts a count equal to its minimum.
    if (best.good <= minTriangulated || best.good <= kInitGoodShare * double(inlierCount))
        return RecoveryVerdict::TooFewPoints;
    return RecoveryVerdict::Accepted;
}

RecoveryVerdict judgeFundamentalHypotheses(const std::vector<HypothesisFigures>& hypotheses,
                                           size_t inlierCount, float minParallaxDeg,
                                           int32_t minTriangulated, int& chosen)
{
    chosen = -1;
    // The share of the inliers is cut down to a whole number before the larger of the two limits
    // is taken.
    const int32_t minGood =
        std::max(static_cast<int32_t>(kInitGoodShare * double(inlierCount)), minTriangulated);
    int32_t maxGood = 0;
    for (const HypothesisFigures& h : hypotheses)
        maxGood = std::max(maxGood, h.good);
    int similar = 0;
    // Compares each count with the best one, and the best is in the list as well. That is why
    // ambiguity below needs more than one hit.
    for (const HypothesisFigures& h : hypotheses)
        similar += h.good > kFundamentalAmbiguity * maxGood ? 1 : 0;
    // Tested before ambiguity, so a weak result with several similar hypotheses is reported as too
    // few points.
    if (maxGood < minGood)
        return RecoveryVerdict::TooFewPoints;
    if (similar > 1)
        return RecoveryVerdict::Ambiguous;
    for (size_t i = 0; i < hypotheses.size(); ++i) {
        if (hypotheses[i].good == maxGood) {
            // The negation also rejects a NaN parallax. An angle equal to the minimum fails here,
            // while the homography judge lets it pass.
            if (!(hypotheses[i].parallaxDeg > minParallaxDeg))
                return RecoveryVerdict::LowParallax;
            chosen = static_cast<int>(i);
            return RecoveryVerdict::Accepted;
        }
    }
    // Reached for an empty list when the required minimum is not positive; `chosen` is still -1
    // then.
    return RecoveryVerdict::TooFewPoints;
}

namespace {

void count(RecoveryVerdict verdict, MapInitCounts& counts)
{
    // Too few points goes to one counter; low parallax and ambiguity share the other. An accepted
    // motion changes neither.
    if (verdict == RecoveryVerdict::TooFewPoints)
        ++counts.failureCount;
    else if (verdict != RecoveryVerdict::Accepted)
        ++counts.secondCount;
}

// The motion from two external poses: live camera from reference camera.
void motionFromPoses(const TwoViewFrames& frames, Eigen::Matrix3d& rotation,
                     Eigen::Vector3d& translation)
{
    // Both poses map camera to world, so reference to world followed by world to live gives live
    // from reference.
    Pose3d relative = frames.livePose.inversed() * frames.referencePose;
    splitPose(relative, rotation, translation);
    // Removes scale or rounding error from the supplied poses, since the transpose is used as the
    // inverse rotation later on.
    rotation = nearestRotation(rotation);
}

} // namespace

bool recoverMotionFromHomography(const SparseConfig& settings, const TwoViewFrames& frames,
                                 const Eigen::Matrix3d& homography,
                                 const std::vector<TwoViewMatch>& inliers, double sigma,
                                 float minParallaxDeg, int32_t minTriangulated,
                                 std::vector<Eigen::Vector3d>& points, Pose3d& pose,
                                 MapInitCounts& counts)
{
    // Both outputs are reset first, so the early returns below cannot leave results of an earlier
    // attempt behind.
    points.clear();
    pose.setNaN();
    // Scales with the square of sigma to match the squared pixel errors: doubling sigma makes the
    // limit four times as large.
    const double threshold = kInitReprojectionSigmas2 * sigma * sigma;
    const size_t n = inliers.size();
    if (frames.externalPoses) {
        Eigen::Matrix3d rotation;
        Eigen::Vector3d translation;
        motionFromPoses(frames, rotation, translation);
        HypothesisFigures figures;
        figures.good = triangulateTwoViews(settings, frames, rotation, translation, inliers,
                                           threshold, points, figures.parallaxDeg,
                                           figures.parallaxGood);
        // Parallax takes precedence in the count: an attempt that fails on both parallax and
        // points is recorded as low parallax.
        const bool parallaxOk = figures.parallaxDeg >= minParallaxDeg;
        if (parallaxOk && figures.good > minTriangulated && figures.good > kInitGoodShare * n) {
            pose = poseFrom(rotation, translation);
            return true;
        }
        count(parallaxOk ? RecoveryVerdict::TooFewPoints : RecoveryVerdict::LowParallax, counts);
        points.clear();
        return false;
    }

    MotionHypothesis hypotheses[kHomographyHypothesisCount];
    // A homography that cannot be decomposed ends the attempt without changing either counter.
    if (!decomposeHomography(frames.referenceIntrinsics, frames.liveIntrinsics, homography,
                             hypotheses))
        return false;

    struct Record {
        // An empty record has zero counts and a NaN parallax, so it can stand in for a missing
        // runner-up.
        HypothesisFigures figures{0, 0, std::numeric_limits<float>::quiet_NaN()};
        int index = -1;
        std::vector<Eigen::Vector3d> points;
    };
    Record best, second;
    std::mutex mutex;
    // The ranking and the judge must follow the same setting, or the ambiguity test would compare
    // counts that did not decide the order.
    const auto key = [&settings](const HypothesisFigures& f) {
        return settings.rankHypothesesByGoodPoints ? f.good : f.parallaxGood;
    };
    runIndexedTasks(kHomographyHypothesisCount, cxx_dispatch_get_global_queue(), [&](size_t i) {
        Record record;
        record.index = static_cast<int>(i);
        // The cleaned rotation is used for the triangulation and stored back below, so the
        // returned pose is the one the points were computed with.
        const Eigen::Matrix3d rotation = nearestRotation(hypotheses[i].rotation);
        record.figures.good = triangulateTwoViews(
            settings, frames, rotation, hypotheses[i].translation, inliers, threshold,
            record.points, record.figures.parallaxDeg, record.figures.parallaxGood);
        hypotheses[i].rotation = rotation;
        // Guards `best` and `second`, which the tasks share. The triangulation and the write to
        // `hypotheses[i]` need no lock, because each task touches only its own entry.
        std::lock_guard<std::mutex> lock(mutex);
        // Keys 40, 90 and 60 in turn end with 90 as best and 60 as second: 90 moves 40 down, then
        // 60 replaces it. The old best has to be moved before it is overwritten. A key of zero
        // never enters, since the empty records also start at zero.
        if (key(record.figures) > key(best.figures)) {
            second = std::move(best);
            best = std::move(record);
        } else if (key(record.figures) > key(second.figures)) {
            second = std::move(record);
        }
    });

    // When no hypothesis scored above zero, the verdict is set directly to too few points. The
    // judge would call two empty records ambiguous and so raise the other counter.
    const RecoveryVerdict verdict =
        best.index < 0 ? RecoveryVerdict::TooFewPoints
                       : judgeHomographyHypotheses(best.figures, second.figures,
                                                   settings.rankHypothesesByGoodPoints, n,
                                                   minParallaxDeg, minTriangulated);
    count(verdict, counts);
    if (verdict != RecoveryVerdict::Accepted)
        return false;
    pose = poseFrom(hypotheses[best.index].rotation, hypotheses[best.index].translation);
    // Still one entry per inlier, with NaN where no usable point came out.
    points = std::move(best.points);
    return true;
}

bool recoverMotionFromFundamental(const SparseConfig& settings, const TwoViewFrames& frames,
                                  const Eigen::Matrix3d& fundamental,
                                  const std::vector<TwoViewMatch>& inliers, double sigma,
                                  float minParallaxDeg, int32_t minTriangulated,
                                  std::vector<Eigen::Vector3d>& points, Pose3d& pose,
                                  MapInitCounts& counts)
{
    points.clear();
    pose.setNaN();
    const double threshold = kInitReprojectionSigmas2 * sigma * sigma;
    const size_t n = inliers.size();
    // The same minimum as in `judgeFundamentalHypotheses`, needed here because the external-pose
    // branch does not call that function.
    const int32_t minGood =
        std::max(static_cast<int32_t>(kInitGoodShare * double(n)), minTriangulated);
    if (frames.externalPoses) {
        Eigen::Matrix3d rotation;
        Eigen::Vector3d translation;
        motionFromPoses(frames, rotation, translation);
        HypothesisFigures figures;
        figures.good = triangulateTwoViews(settings, frames, rotation, translation, inliers,
                                           threshold, points, figures.parallaxDeg,
                                           figures.parallaxGood);
        // The point count is tested before the parallax, the reverse of the homography route, so
        // an attempt failing on both is recorded as too few points.
        RecoveryVerdict verdict = RecoveryVerdict::Accepted;
        if (figures.good < minGood)
            verdict = RecoveryVerdict::TooFewPoints;
        else if (!(figures.parallaxDeg > minParallaxDeg))
            verdict = RecoveryVerdict::LowParallax;
        count(verdict, counts);
        if (verdict != RecoveryVerdict::Accepted) {
            points.clear();
            return false;
        }
        pose = poseFrom(rotation, translation);
        return true;
    }

    Eigen::Matrix3d essential;
    essentialFromFundamental(frames.referenceIntrinsics, frames.liveIntrinsics, fundamental,
                             essential);
    Eigen::Vector3d t1, t2;
    Eigen::Matrix3d r1, r2;
    decomposeEssential(essential, t1, r1, t2, r2);
    // An essential matrix fixes the motion only up to two rotations and two translations, so all
    // four pairs are tried. The depth tests in `triangulateTwoViews` then favour the pair that
    // puts the points in front of both cameras.
    const MotionHypothesis hypotheses[4] = {{r1, t1}, {r2, t1}, {r1, t2}, {r2, t2}};
    // Sized before the tasks run, so each task writes to its own slot without a lock and nothing
    // is reallocated.
    std::vector<HypothesisFigures> figures(4);
    std::vector<std::vector<Eigen::Vector3d>> triangulated(4);
    runIndexedTasks(4, cxx_dispatch_get_global_queue(), [&](size_t i) {
        figures[i].good = triangulateTwoViews(settings, frames, hypotheses[i].rotation,
                                              hypotheses[i].translation, inliers, threshold,
                                              triangulated[i], figures[i].parallaxDeg,
                                              figures[i].parallaxGood);
    });
    int chosen = -1;
    const RecoveryVerdict verdict =
        judgeFundamentalHypotheses(figures, n, minParallaxDeg, minTriangulated, chosen);
    count(verdict, counts);
    if (verdict != RecoveryVerdict::Accepted)
        return false;
    // `chosen` is a valid index only after acceptance; it indexes the hypotheses, figures and
    // point lists alike.
    pose = poseFrom(hypotheses[chosen].rotation, hypotheses[chosen].translation);
    points = std::move(triangulated[chosen]);
    return true;
}

} // namespace slam
} // namespace bv
