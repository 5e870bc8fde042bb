/*
 * Estimates the camera pose in a mapped scene from one depth frame, its grey and colour images and
 * a regression forest. Random depth pixels are sent through the forest, which proposes scene
 * points for each; triples of such pairs give rigid-motion hypotheses. Rounds of scoring, halving
 * and refitting thin these out, with the best kept at the front of the list. The survivor must
 * then pass a gravity test, a final inlier count and, if asked for, an alignment with the rendered
 * map. A NaN pose is the common sign of failure, so each stage tests for it before going on.
 */
#include "reloc/relocalizer/PoseEstimation.h"

#include "base/geometry/PoseHelpers.h"
#include "base/threads/ThreadPool.h"
#include "frames/camera/CameraModel.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "mapping/places/SharedRendererState.h"
#include "reloc/common/MapAlignment.h"
#include "tracking/records/ReferencedPose.h"
#include "reloc/forest/ForestTraining.h"
#include "reloc/forest/PixelMapping.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace bv::reloc {

namespace {

constexpr float kMillimetresToMetres = 0.001f;
// At least half of the depth image must be in range; exactly 0.5 passes.
constexpr float kMinDepthInRange = 0.5f;
constexpr double kRadiansToDegrees = 57.29577951308232;
// Below this angle, in radians, the two directions are so close to parallel that their cross
// product gives no reliable axis.
constexpr double kSmallestAlignmentAngle = 1e-8;
// Debug colours as 32-bit pixel values (bytes in memory: red, green, blue, alpha).
constexpr uint32_t kDebugGreen = 0xff00ff00u;
constexpr uint32_t kDebugYellow = 0xff00ffffu;
// On a little-endian machine this is stored as ff 00 00 ff: full red, no green, no blue, opaque.
constexpr uint32_t kDebugRed = 0xff0000ffu;
constexpr double kGreenBelow = 0.01;  // metres between measured and predicted depth
constexpr double kYellowBelow = 0.05;
constexpr int kDebugHalfBlock = 4;    // 9 x 9 blocks

using Vec3 = Eigen::Vector3f;

Vec3 vec(const ScenePoint& p) { return {p[0], p[1], p[2]}; }

// One correspondence: a point in the colour camera's coordinates and the scene points the forest
// proposes for it. Samples that survive the drawing stage have at least one candidate, which
// drawTriple relies on.
struct RelocalizationSample {
    float pixel[2] = {};
    Vec3 point = Vec3::Zero();
    std::vector<ScenePoint> candidates;
};

// The two inlier lists run in parallel: entry i of one pairs with entry i of the other. They
// belong to the last scoring, so after a refit they still describe the pose before it.
struct PoseHypothesis {
    Pose3f pose; // reference camera to scene
    float energy = 0;
    std::vector<Vec3> inlierPoints;
    std::vector<Vec3> inlierSceneCoords;
};

Vec3 apply(const Pose3f& pose, const Vec3& p)
{
    const BVVector3<float> q = pose * BVVector3<float>{p.x(), p.y(), p.z()};
    return {q.x, q.y, q.z};
}

// The least-squares rigid motion (no scale) taking src onto dst; NaN when it cannot be fitted.
Pose3f rigidFit(const std::vector<Vec3>& src, const std::vector<Vec3>& dst)
{
    // Fitted in double precision (Eigen's float path over 3-vectors trips the compiler's bounds
    // analysis and gains nothing here).
    Eigen::Matrix3Xd a(3, src.size()), b(3, dst.size());
    for (size_t i = 0; i < src.size(); ++i) {
        a.col(Eigen::Index(i)) = src[i].cast<double>();
        b.col(Eigen::Index(i)) = dst[i].cast<double>();
    }
    const Eigen::Matrix4d t = Eigen::umeyama(a, b, false);
    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = float(t(r, c));
    // m holds the rotation column by column in elements 0 to 8 and the translation in 9 to 11.
    for (int r = 0; r < 3; ++r)
        pose.m[9 + r] = float(t(r, 3));
    // One non-finite entry spoils the whole pose. Setting it all to NaN lets callers rely on
    // hasNaN, which an infinity alone need not trigger.
    if (!t.allFinite())
        pose.setNaN();
    return pose;
}

// Works on a copy and leaves the pose alone. The callers use the transpose as the inverse or build
// a quaternion, and both need a true rotation.
Eigen::Matrix3f orthonormalRotation(const Pose3f& pose)
{
    BVMatrix3<float> r;
    std::copy(pose.m, pose.m + 9, r.m);
    orthonormalizeRotation3f(r);
    return Eigen::Map<const Eigen::Matrix3f>(r.m);
}

Pose3f withRotation(const Eigen::Matrix3f& rotation, const float translation[3])
{
    Pose3f pose;
    Eigen::Map<Eigen::Matrix3f>(pose.m) = rotation;
    std::copy(translation, translation + 3, pose.m + 9);
    return pose;
}

// One NaN component makes the sum NaN, so a single test covers all three.
bool gravityKnown(const float g[3]) { return !std::isnan(g[0] + g[1] + g[2]); }

// Scores a hypothesis over samples [start, end) (taken cyclically): inliers collected, every
// outlier adds 1 to the energy.
void score(PoseHypothesis& h, const std::vector<RelocalizationSample>& samples, size_t start,
           size_t end, float radius)
{
    // Hypotheses are scored again in each round, so the energy counts only the present range and
    // does not add up over rounds.
    h.energy = 0;
    h.inlierPoints.clear();
    h.inlierSceneCoords.clear();
    const float radiusSquared = radius * radius;
    for (size_t i = start; i < end; ++i) {
        // Wraps round the end: with 10 samples, start 8 and end 13 the indices are 8, 9, 0, 1, 2.
        // The list must not be empty.
        const RelocalizationSample& s = samples[i % samples.size()];
        const Vec3 predicted = apply(h.pose, s.point);
        float bestSquared = std::numeric_limits<float>::infinity();
        const ScenePoint* best = nullptr;
        for (const ScenePoint& c : s.candidates) {
            // For a NaN pose each distance is NaN and the comparison below is false, so best stays
            // null and the sample is an outlier. Such a hypothesis gets the highest possible
            // energy and sorts behind the others.
            const float d = (vec(c) - predicted).squaredNorm();
            if (d < bestSquared) {
                bestSquared = d;
                best = &c;
            }
        }
        if (best && bestSquared < radiusSquared) {
            h.inlierPoints.push_back(s.point);
            h.inlierSceneCoords.push_back(vec(*best));
        } else {
            // For 500 samples of which 420 are inliers the energy ends at 80.
            h.energy = static_cast<float>(static_cast<double>(h.energy) + 1.0);
        }
    }
}

// The bounds are inclusive, hence the - 1. count must be at least 1, or the range would be empty.
size_t sampleIndex(ForestEngine& engine, size_t count)
{
    return static_cast<size_t>(uniformInteger(engine, 0, static_cast<int64_t>(count) - 1));
}

// Three correspondences for a hypothesis, with the rigidity test when the tolerance is positive;
// false when a correspondence could not be found within its draw budget.
bool drawTriple(const std::vector<RelocalizationSample>& samples, float tolerance,
                ForestEngine& engine, std::vector<Vec3>& src, std::vector<Vec3>& dst)
{
    src.assign(3, Vec3::Zero());
    dst.assign(3, Vec3::Zero());
    const auto candidateOf = [&](const RelocalizationSample& s) {
        return vec(s.candidates[sampleIndex(engine, s.candidates.size())]);
    };
    // A tolerance of zero, below zero or NaN switches the rigidity test off: three independent
    // draws, which always succeed.
    if (!(tolerance > 0)) {
        for (int j = 0; j < 3; ++j) {
            const RelocalizationSample& s = samples[sampleIndex(engine, samples.size())];
            src[j] = s.point;
            dst[j] = candidateOf(s);
        }
        return true;
    }
    const RelocalizationSample& first = samples[sampleIndex(engine, samples.size())];
    src[0] = first.point;
    dst[0] = candidateOf(first);
    bool found = false;
    for (int draw = 0; draw < kMaxHypothesisDraws && !found; ++draw) {
        const RelocalizationSample& s = samples[sampleIndex(engine, samples.size())];
        // A rigid motion keeps distances, so the scene points must lie as far apart as the camera
        // points. With a span of 1.00 and candidates 1.30 and 1.04 away from dst[0], the errors
        // are 0.30 and 0.04; a tolerance of 0.05 accepts the second.
        const float span = (src[0] - s.point).norm();
        float bestError = std::numeric_limits<float>::infinity();
        for (const ScenePoint& c : s.candidates) {
            const float e = std::fabs(span - (dst[0] - vec(c)).norm());
            if (e < bestError) {
                bestError = e;
                dst[1] = vec(c);
            }
        }
        // Failed draws overwrite the pair as well. On success both halves stem from the same draw,
        // because an error below the tolerance means dst[1] was set in it.
        src[1] = s.point;
        found = bestError < tolerance;
    }
    if (!found)
        return false;
    found = false;
    for (int draw = 0; draw < kMaxHypothesisDraws && !found; ++draw) {
        const RelocalizationSample& s = samples[sampleIndex(engine, samples.size())];
        const float span0 = (src[0] - s.point).norm(), span1 = (src[1] - s.point).norm();
        float e0 = std::numeric_limits<float>::infinity(), e1 = e0;
        for (const ScenePoint& c : s.candidates) {
            const float c0 = std::fabs(span0 - (dst[0] - vec(c)).norm());
            const float c1 = std::fabs(span1 - (dst[1] - vec(c)).norm());
            // A candidate replaces the present one only if it is better on both distances, so e0
            // and e1 always belong to the same point. After errors 0.03 and 0.04, a candidate with
            // 0.01 and 0.05 is not taken.
            if (c0 < e0 && c1 < e1) {
                e0 = c0;
                e1 = c1;
                dst[2] = vec(c);
            }
        }
        src[2] = s.point;
        found = e0 < tolerance && e1 < tolerance;
    }
    return found;
}

// The inlier-weighted average of the hypotheses without NaN: rotation from the dominant
// eigenvector of the weighted quaternion outer products, translation the weighted mean.
PoseHypothesis averageHypothesis(const std::vector<PoseHypothesis>& hypotheses)
{
    Eigen::Matrix4f a = Eigen::Matrix4f::Zero();
    Eigen::Vector3f t = Eigen::Vector3f::Zero();
    float weightSum = 0;
    for (const PoseHypothesis& h : hypotheses) {
        if (h.pose.hasNaN())
            continue;
        const Eigen::Quaternionf q(orthonormalRotation(h.pose));
        const Eigen::Vector4f v(q.x(), q.y(), q.z(), q.w());
        const float w = static_cast<float>(h.inlierPoints.size());
        // q and -q are the same rotation and have the same outer product. Adding the quaternions
        // themselves could cancel them out.
        a += w * v * v.transpose();
        t += w * Eigen::Vector3f(h.pose.m[9], h.pose.m[10], h.pose.m[11]);
        weightSum += w;
    }
    // Needs a weight above zero. The caller makes sure of it: it averages only when the front pose
    // has no NaN, and that pose was just fitted to at least three inliers.
    const float scale = static_cast<float>(1.0 / static_cast<double>(weightSum));
    a *= scale;
    t *= scale;
    // The matrix is symmetric and positive semidefinite, so its singular vectors are its
    // eigenvectors. Eigen sorts singular values in decreasing order, which puts the dominant one
    // in column 0.
    const Eigen::JacobiSVD<Eigen::Matrix4f> svd(a, Eigen::ComputeFullV);
    const Eigen::Vector4f v = svd.matrixV().col(0);
    // Eigen's constructor takes w first, while v holds x, y, z, w.
    const Eigen::Quaternionf q(v[3], v[0], v[1], v[2]);
    PoseHypothesis average;
    const float translation[3] = {t.x(), t.y(), t.z()};
    average.pose = withRotation(q.normalized().toRotationMatrix(), translation);
    return average;
}

// The best hypothesis turned so that its up axis is the measured gravity direction.
PoseHypothesis gravityVariant(const PoseHypothesis& best, const float gravity[3])
{
    const Eigen::Matrix3f r = orthonormalRotation(best.pose);
    // The scene's y axis seen from the camera: the transpose undoes the camera-to-scene rotation.
    const Vec3 up = (r.transpose() * Vec3::UnitY()).normalized();
    const Vec3 g = Vec3(gravity[0], gravity[1], gravity[2]).normalized();
    // Rounding can push the dot product of two unit vectors just past 1, where acos would give
    // NaN.
    const double angle = std::acos(static_cast<double>(std::clamp(g.dot(up), -1.0f, 1.0f)));
    Eigen::Matrix3f turn = Eigen::Matrix3f::Identity();
    // Turns g onto up about the axis perpendicular to both. A NaN gravity fails the comparison
    // above and leaves the identity.
    if (angle > kSmallestAlignmentAngle)
        turn = Eigen::AngleAxisf(static_cast<float>(angle), g.cross(up).normalized()).toRotationMatrix();
    const Eigen::Matrix3f first = Eigen::Map<const Eigen::Matrix3f>(best.pose.m);
    PoseHypothesis variant;
    // The turn is applied first, in camera coordinates, so the new rotation takes g to up and then
    // to the scene's y axis. The translation is kept, so the camera turns on the spot.
    variant.pose = withRotation(first * turn, best.pose.m + 9);
    return variant;
}

void paintDebugImage(CameraImage& debug, const DepthImage& depth, const PoseHypothesis& best,
                     const Pose3f& depthFromReference, const EstimationOptions& options)
{
    debug.allocate(depth.width, depth.height, 4);
    // Only blocks around inliers are painted later, so the rest must be cleared here. For a NaN
    // pose the image stays all zero.
    std::fill(debug.pixels.data(), debug.pixels.data() + debug.pixels.size(), uint8_t(0));
    if (best.pose.hasNaN())
        return;
    const KV::Intrinsics& k = depth.metadata.intrinsics;
    const Pose3f sceneToCamera = best.pose.inversed();
    for (const Vec3& s : best.inlierSceneCoords) {
        // Goes from scene to reference camera to depth camera, so p.z is the depth that the pose
        // predicts at this point.
        const Vec3 p = apply(depthFromReference, apply(sceneToCamera, s));
        // With fx 500, x 0.2, z 2 and cx 320 this gives 370.
        float u = static_cast<float>(double(k.fx) * p.x() / p.z() + k.cx);
        float v = static_cast<float>(double(k.fy) * p.y() / p.z() + k.cy);
        // The full model, which is the radial one when k3, p1 and p2 are 0.
        Intrinsics::distortPixel(k, u, v, u, v);
        // The negated form also drops NaN coordinates. It has to come before the conversion to
        // integers, which is undefined for values out of range.
        if (!(u >= 0 && v >= 0 && u < float(depth.width) && v < float(depth.height)))
            continue;
        const float d = *depth.pixelAt(int32_t(u), int32_t(v)) * kMillimetresToMetres;
        if (!(d > options.minDepth && d < options.maxDepth))
            continue;
        const double diff = std::fabs(double(d) - double(p.z()));
        // A measured 2.00 against a predicted 2.03 differs by 0.03 and is painted yellow.
        const uint32_t colour = diff < kGreenBelow ? kDebugGreen : diff < kYellowBelow ? kDebugYellow : kDebugRed;
        for (int dy = -kDebugHalfBlock; dy <= kDebugHalfBlock; ++dy) {
            const int32_t row = int32_t(v + float(dy));
            for (int dx = -kDebugHalfBlock; dx <= kDebugHalfBlock; ++dx) {
                const int32_t column = int32_t(u + float(dx));
                // Blocks near the border are clipped pixel by pixel, so an inlier at the edge
                // still shows in part.
                if (row < 0 || column < 0 || row >= debug.height || column >= debug.width)
                    continue;
                // The stride counts bytes, so only the column is multiplied by the 4 bytes of a
                // pixel.
                std::memcpy(debug.pixels.data() + row * debug.stride + int64_t(column) * 4, &colour, 4);
            }
        }
    }
}

} // namespace

RelocalizerResult emptyRelocalizerResult(double timestamp)
{
    RelocalizerResult result = RelocalizerResult::empty();
    result.timestamp = timestamp;
    return result;
}

Pose3f refinePoseWithMap(const SharedRendererState& map, const EstimationOptions& options,
                         const DepthImage& depth, const Pose3f& depthToReference, const Pose3f& pose,
                         Pose3f* correction)
{
    Pose3f delta;
    // Depth camera to scene: depthToReference acts first, then the reference camera's pose.
    const Pose3f depthPose = pose * depthToReference;
    const bool aligned = alignDepthToRenderedMap(map, depth, depthPose, delta);
    // Recorded before the limits are tested, so the caller can also see a correction that was too
    // large.
    if (correction)
        *correction = aligned ? delta : Pose3f();
    if (!aligned || !correctionWithin(delta, options.maxRefineTranslation, options.maxRefineRotation))
        return Pose3f();
    // The correction acts in depth camera coordinates, hence its place between the pose and the
    // way back to the reference camera. An identity delta returns the input pose.
    return depthPose * delta * depthToReference.inversed();
}

RelocalizerResult estimatePose(const RegressionForest* forest, const EstimationOptions& options,
                               ThreadPool& pool, const SharedRendererState* map, const DepthImage& depth,
                               const CameraImage& grey, const CameraImage& colour, const float gravity[3],
                               CameraImage* debugImage, EstimationTrace* trace)
{
    EstimationTrace local;
    EstimationTrace& out = trace ? *trace : local;
    // Clears a trace that the caller has used before, so early returns leave no old counts in it.
    out = EstimationTrace();
    const bool hasGravity = gravityKnown(gravity);
    FeatureFrame frame;
    frame.depth = FeatureImage::of(depth);
    frame.grey = FeatureImage::of(grey, 1);
    frame.colour = FeatureImage::of(colour, 3);
    frame.roll = RollMatrix::fromGravity(gravity[0], gravity[1], gravity[2]);

    const double timestamp = computeColorFrameTiming(colour.metadata).midExposure;
    RelocalizerResult result = emptyRelocalizerResult(timestamp);
    if (frame.depth.empty() ||
        depthInRangeFraction(depth, options.minDepth, options.maxDepth) < kMinDepthInRange)
        return result;
    out.passedDepthGate = true;
    // A single hypothesis would give log2(1) = 0 batches below, and so no samples.
    if (!forest || forest->trees.empty() || options.hypothesisCount < 2 || options.batchSize == 0)
        return result;

    const int workers = pool.threadCount();
    // The fixed seed makes the worker seeds the same for each call. They are drawn in sequence,
    // sample engines first and hypothesis engines later, so another draw in between would change
    // the results.
    ForestEngine master(0);
    std::vector<ForestEngine> sampleEngines;
    for (int w = 0; w < workers; ++w)
        sampleEngines.emplace_back(drawSeed(master));

    const uint32_t k = options.hypothesisCount;
    // One batch for each halving needed to get from k hypotheses to one. 1024 hypotheses and
    // batches of 500 give 10 x 500 = 5000 samples; 1000 hypotheses have a logarithm of 9.97, which
    // also rounds to 10.
    const uint64_t n = static_cast<uint64_t>(std::llround(std::log(double(k)) / std::log(2.0))) *
                       uint64_t(options.batchSize);
    std::vector<RelocalizationSample> samples(static_cast<size_t>(n));
    // char rather than bool, because vector<bool> packs its elements into shared bytes and the
    // workers write neighbouring ones at the same time.
    std::vector<char> stored(samples.size(), 0);
    const KV::Intrinsics& depthCamera = depth.metadata.intrinsics;
    const KV::Intrinsics& colourCamera = colour.metadata.intrinsics;
    // The steps after this read the samples at once, so they rely on enqueue returning only when
    // the blocks are done.
    pool.enqueue(0, static_cast<int32_t>(samples.size()), [&](int64_t w, int64_t begin, int64_t end) {
        ForestEngine engine = sampleEngines[static_cast<size_t>(w)];
        // After too many failures in a row the worker leaves its block; the remaining samples stay
        // unmarked and are dropped below.
        int droppedInARow = 0;
        for (int64_t i = begin; i < end && droppedInARow < kMaxDroppedInARow; ++i) {
            RelocalizationSample& s = samples[static_cast<size_t>(i)];
            int descents = 0;
            // Two budgets: a pixel without usable depth costs only a draw, while one that goes
            // through the forest costs a descent as well.
            for (int draw = 0; draw < kMaxSampleDraws && descents < kMaxSampleDescents; ++draw) {
                const int32_t y = static_cast<int32_t>(uniformInteger(engine, 0, depth.height - 1));
                const int32_t x = static_cast<int32_t>(uniformInteger(engine, 0, depth.width - 1));
                const float d = *depth.pixelAt(x, y) * kMillimetresToMetres;
                float u, v;
                if (!(d > options.minDepth && d < options.maxDepth) ||
                    !depthPixelToColour(depthCamera, colourCamera, float(x), float(y), u, v))
                    continue;
                ++descents;
                // The vector is reused from draw to draw, so candidates of an earlier pixel must
                // not stay in it.
                s.candidates.clear();
                forest->collectCandidates(frame, FeatureSample{float(x), float(y), u, v, d}, s.candidates);
                if (s.candidates.empty())
                    continue;
                s.pixel[0] = u;
                s.pixel[1] = v;
                s.point = vec(colourCameraPoint(colourCamera, u, v, d));
                stored[static_cast<size_t>(i)] = 1;
                break;
            }
            droppedInARow = stored[static_cast<size_t>(i)] ? 0 : droppedInARow + 1;
        }
    });
    // Dropped samples leave the list; the rest keep their order.
    size_t kept = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (stored[i]) {
            // Skips moving a sample onto itself, which could empty its candidates. With flags 1,
            // 0, 1 sample 2 moves to place 1 and two are kept.
            if (kept != i)
                samples[kept] = std::move(samples[i]);
            ++kept;
        }
    }
    samples.resize(kept);
    out.sampleCount = samples.size();
    // Drawing an index and wrapping by the list size both need at least one sample.
    if (samples.empty())
        return result;

    std::vector<ForestEngine> hypothesisEngines;
    for (int w = 0; w < workers; ++w)
        hypothesisEngines.emplace_back(drawSeed(master));
    std::vector<PoseHypothesis> hypotheses(k);
    pool.enqueue(0, static_cast<int32_t>(k), [&](int64_t w, int64_t begin, int64_t end) {
        ForestEngine engine = hypothesisEngines[static_cast<size_t>(w)];
        std::vector<Vec3> src, dst;
        for (int64_t i = begin; i < end; ++i) {
            // If no triple is found the hypothesis keeps its default pose. Each index is written
            // by one worker, so no lock is needed.
            if (drawTriple(samples, options.rigidityTolerance, engine, src, dst))
                hypotheses[static_cast<size_t>(i)].pose = rigidFit(src, dst);
        }
    });

    if (options.maxRounds > 0) {
        size_t start = 0;
        const size_t batch = options.batchSize;
        for (uint32_t round = 0; hypotheses.size() > 1 && round < options.maxRounds; ++round) {
            out.hypothesesPerRound.push_back(hypotheses.size());
            // May lie beyond the end of the list; score wraps the index.
            const size_t end = start + batch;
            // Only the first three rounds, with the most hypotheses, are spread over the pool.
            if (round < 3) {
                pool.enqueue(0, static_cast<int32_t>(hypotheses.size()), [&](int64_t, int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i)
                        score(hypotheses[static_cast<size_t>(i)], samples, start, end, options.inlierDistance);
                });
            } else {
                for (PoseHypothesis& h : hypotheses)
                    score(h, samples, start, end, options.inlierDistance);
            }
            // Ties are common, as energies are whole counts. The stable sort keeps tied hypotheses
            // in their order, so the result does not depend on the sort's implementation.
            std::stable_sort(hypotheses.begin(), hypotheses.end(),
                             [](const PoseHypothesis& a, const PoseHypothesis& b) { return a.energy < b.energy; });
            // Rounds down: 5 become 2. The loop needs more than one hypothesis, so at least one is
            // left.
            hypotheses.resize(hypotheses.size() / 2);
            for (PoseHypothesis& h : hypotheses) {
                // Three pairs are the least that fix a rigid motion. A hypothesis set to NaN here
                // keeps its place unless failed ones are dropped, and scores worst in the next
                // round.
                if (h.inlierPoints.size() < 3)
                    h.pose.setNaN();
                else
                    h.pose = rigidFit(h.inlierPoints, h.inlierSceneCoords);
            }
            if (options.dropFailedHypotheses) {
                hypotheses.erase(std::remove_if(hypotheses.begin(), hypotheses.end(),
                                                [](const PoseHypothesis& h) { return h.inlierPoints.size() < 3; }),
                                 hypotheses.end());
            }
            const size_t count = hypotheses.size();
            if (count >= options.averagingMinHypotheses && count <= options.averagingMaxHypotheses &&
                !hypotheses.empty() && !hypotheses.front().pose.hasNaN())
                hypotheses.push_back(averageHypothesis(hypotheses));
            // An average added just above counts here too. Four hypotheses can thus become 2, then
            // 3, then 4 again, in which case maxRounds is what ends the loop.
            if (options.addGravityVariant && hypotheses.size() > 2)
                hypotheses.push_back(gravityVariant(hypotheses.front(), gravity));
            // The next round scores the following batch, so a hypothesis is judged on samples it
            // was not just fitted to as long as the list is long enough.
            start = (start + batch) % samples.size();
        }
    }
    out.hypothesesLeft = hypotheses.size();

    const int32_t cameraIndex = static_cast<int8_t>(grey.metadata.cameraKind);
    Pose3f depthToReference = depth.metadata.referencePose(cameraIndex);
    if (depthToReference.hasNaN())
        depthToReference = Pose3f::identity(); // depth registered to the colour camera
    // Happens when the failed hypotheses are dropped and none is left.
    if (hypotheses.empty())
        return result;

    PoseHypothesis& best = hypotheses.front();
    if (hasGravity && !best.pose.hasNaN()) {
        // The scene's up axis in camera coordinates according to the pose, to be compared with the
        // measured direction.
        const Vec3 up = orthonormalRotation(best.pose).transpose() * Vec3::UnitY();
        const Vec3 g(gravity[0], gravity[1], gravity[2]);
        const double dot = std::clamp(double(up.dot(g)), -1.0, 1.0);
        if (std::acos(dot) * kRadiansToDegrees > double(options.maxGravityAngle)) {
            best.pose.setNaN();
            out.rejectedByGravity = true;
        }
    }
    if (!best.pose.hasNaN()) {
        // The rounds saw one batch at a time; here all samples vote, with their own radius. The
        // inliers are counted and not used for another fit.
        score(best, samples, 0, samples.size(), options.finalInlierDistance);
        out.finalInliers = static_cast<uint32_t>(best.inlierPoints.size());
        // The limit itself is not enough: with a minimum of 100, 101 inliers are needed.
        if (!(best.inlierPoints.size() > options.minFinalInliers))
            best.pose.setNaN();
    }
    // Comes last, so the map is rendered only for a pose that passed the other tests. Refinement
    // can still reject it by returning a pose with NaN.
    if (map && map->renderer() && options.refineWithMap && !best.pose.hasNaN()) {
        out.refinedWithMap = true;
        best.pose = refinePoseWithMap(*map, options, depth, depthToReference, best.pose, &out.mapCorrection);
        out.rejectedByRefinement = best.pose.hasNaN();
    }

    // Filled in for a rejected pose too; the caller recognises it by the NaN in cameraPose.
    result.sensorCode = bv::sensorCodeOfCameraKind(cameraIndex);
    result.cameraPose = best.pose;
    result.extrinsicPoses[0] = depth.metadata.referencePose(0);
    result.extrinsicPoses[1] = depth.metadata.referencePose(1);
    result.key = RelocalizerResult::kNoKey;
    // Uses the inliers of the final scoring together with the pose after refinement, so the
    // colours show how well the refined pose fits the measured depth.
    if (debugImage)
        paintDebugImage(*debugImage, depth, best, depthToReference.inversed(), options);
    return result;
}

} // namespace bv::reloc
