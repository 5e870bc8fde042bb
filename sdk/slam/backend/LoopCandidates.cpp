/*
 * Finds loop closures by pairing older frames with newer ones and aligning the landmark positions
 * seen by both. Four loopCandidates functions choose the pairs: chain ends, view direction, sweep
 * anchors or time hints. The first three pass two id lists to verifyLoopCandidates, while the hint
 * path runs its own pair loop with a looser inlier rule. Both paths meet in matchAndAlign, which
 * matches descriptors, fits a transform and builds a LoopConstraint. Accepted constraints are
 * appended to the World's pendingLoopConstraints, and nothing here applies them to the map.
 */
#include "slam/backend/LoopCandidates.h"

#include "slam/backend/LoopConsistency.h"
#include "slam/inertial/LoopSimilarityFit.h"
#include "slam/matching/DescriptorIndexMatching.h"
#include "slam/records/Frame.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/geometry/PoseHelpers.h"
#include "tracking/dense/registration/RigidRansac.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace bv {
namespace slam {

namespace {

constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;
// The RANSAC alignment of the matched map points.
constexpr int64_t kRansacIterations = 1000;
constexpr float kRansacInlierDistance = 0.1f; // map units
constexpr int64_t kRansacStopInliers = 100;
// World mode of a map known only up to scale: the loop alignment is a similarity.
constexpr int32_t kScaledWorldMode = 1;

using Point = std::array<float, 3>;
using FramePair = std::pair<FrameId, FrameId>;

// Gives null both when the session has no chain and when its entry holds a null pointer, so
// callers need a single check. The World keeps ownership; the pointer is good only while that
// entry stays in imuChains.
const ImuIntervalChain* currentChain(const World& world)
{
    const auto found = world.imuChains.find(world.sessionId);
    return found == world.imuChains.end() ? nullptr : found->second.get();
}

// The chains in the order of their keys.
std::vector<const ImuIntervalChain*> chainsInOrder(const World& world)
{
    std::vector<std::pair<World::SessionId, const ImuIntervalChain*>> keyed;
    for (const auto& entry : world.imuChains)
        if (entry.second)
            keyed.emplace_back(entry.first, entry.second.get());
    // Sorting by key makes the result independent of how the container iterates. frameAtTime
    // returns the first hit and appendFramesLookingLike appends in this order, so both would
    // otherwise depend on it.
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<const ImuIntervalChain*> chains;
    for (const auto& entry : keyed)
        chains.push_back(entry.second);
    return chains;
}

// Interval frames of the chain walking back from its last interval, never its first, until out
// holds count entries.
void appendNewestIntervalFrames(const ImuIntervalChain* chain, int32_t count,
                                std::vector<FrameId>& out)
{
    if (!chain || chain->intervals().empty())
        return;
    const auto& intervals = chain->intervals();
    // The size test counts what out already held, so a caller's own entries use up part of count.
    // With four intervals, an empty out and a count of 10, the start frames of the fourth, third
    // and second are appended; a chain of one interval appends nothing.
    for (auto it = std::prev(intervals.end());
         it != intervals.begin() && static_cast<int32_t>(out.size()) < count; --it)
        out.push_back((*it)->startFrameId());
}

double frameTime(const Frame& frame) { return frameTimestamp(frame); }

// The optical axes of the frames of a list that are in the map.
std::vector<std::array<double, 3>> axesOf(const World& world, const std::vector<FrameId>& frames)
{
    // Ids missing from the map are dropped, so the result can be shorter than the input and its
    // positions do not correspond to those of the list.
    std::vector<std::array<double, 3>> axes;
    for (const FrameId& id : frames)
        if (const std::shared_ptr<Frame> frame = world.map.findFrameShared(id))
            axes.push_back(opticalAxis(frame->pose));
    return axes;
}

// Both axes have unit length, so their dot product is the cosine of the angle between them, and a
// larger value means a smaller angle. For a limit of 60 degrees the product must exceed 0.5. An
// empty axes list matches nothing.
bool looksLikeOneOf(const std::array<double, 3>& axis,
                    const std::vector<std::array<double, 3>>& axes, double cosine)
{
    return std::any_of(axes.begin(), axes.end(), [&](const std::array<double, 3>& other) {
        return axis[0] * other[0] + axis[1] * other[1] + axis[2] * other[2] > cosine;
    });
}

// Appends every interval frame of every chain (in chain order) that is in the map, is not in out
// yet and looks within the angle of one of the axes.
void appendFramesLookingLike(const World& world, const std::vector<std::array<double, 3>>& axes,
                             double degrees, std::vector<FrameId>& out)
{
    const double cosine = std::cos(degrees * kDegreesToRadians);
    for (const ImuIntervalChain* chain : chainsInOrder(world))
        for (const ImuIntervalChain::IntervalPtr& interval : chain->intervals()) {
            // The search covers the ids the caller put in out as well as those added here, so
            // sweep anchors are not repeated and a frame that occurs in two chains is added once.
            const FrameId& id = interval->startFrameId();
            if (std::find(out.begin(), out.end(), id) != out.end())
                continue;
            const std::shared_ptr<Frame> frame = world.map.findFrameShared(id);
            if (frame && looksLikeOneOf(opticalAxis(frame->pose), axes, cosine))
                out.push_back(id);
        }
}

// Each keypoint's landmark position in its frame's coordinates, built once per frame and call.
struct FramePoints {
    // Both vectors are indexed by keypoint and have the frame's keypoint count as their length. A
    // position is meaningful only where valid is true; elsewhere it stays at zero.
    std::vector<Point> positions;
    std::vector<bool> valid;
};

// Saves recomputing landmark positions when one frame occurs in many pairs. Entries are never
// refreshed, so an instance must not outlive a change to poses, landmarks or observations; each
// search creates its own.
class PointCache
{
public:
    explicit PointCache(const World& world) : m_world(world) {}

    const FramePoints& of(const Frame& frame)
    {
        const auto found = m_cache.find(frame.id);
        if (found != m_cache.end())
            return found->second;
        // The entry is created before the observations are looked up, so a frame without any is
        // cached too, with every keypoint invalid. Callers hold two of these references at once,
        // which works because inserting into a std::map does not move its existing elements.
        FramePoints& points = m_cache[frame.id];
        const size_t count = frame.keypoints().keypoints.size();
        points.positions.assign(count, Point{0.0f, 0.0f, 0.0f});
        points.valid.assign(count, false);
        const auto& frames = m_world.observationIndex.pointGraph->frames();
        const auto observations = frames.find(frame.id);
        if (observations == frames.end())
            return points;
        for (const auto& entry : observations->second) {
            const Observation& o = entry.second;
            // Only observations of the frame's own camera are used, because the positions are
            // expressed in that camera's coordinates and the index refers to its keypoint list.
            // The range test protects the writes below from an index outside that list.
            if (o.cameraIndex != Frame::kFrameCamera || o.keypointIndex < 0 ||
                static_cast<size_t>(o.keypointIndex) >= count)
                continue;
            Vector3 p;
            if (!m_world.landmarkPositionInCamera(o.feature, frame, Frame::kFrameCamera, p))
                continue;
            const size_t k = static_cast<size_t>(o.keypointIndex);
            points.positions[k] = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                                   static_cast<float>(p[2])};
            points.valid[k] = true;
        }
        return points;
    }

private:
    const World& m_world;
    std::map<FrameId, FramePoints> m_cache;
};

// The thresholds of the two verification paths: a pair of the candidate lists needs more than
// the minimum, a hint pair at least the minimum.
enum class InlierRule { MoreThanMinimum, AtLeastMinimum };

bool passes(int64_t count, int64_t minimum, InlierRule rule)
{
    // With a minimum of 20, a count of 20 fails for a candidate pair but passes for a hint pair.
    return rule == InlierRule::MoreThanMinimum ? count > minimum : count >= minimum;
}

// Descriptor matching and alignment of frames g (older) and h; the constraint on success.
bool matchAndAlign(const SparseConfig& config, PointCache& cache,
                   const std::shared_ptr<Frame>& g, const std::shared_ptr<Frame>& h,
                   InlierRule rule, LoopConstraint& out)
{
    // The index is built on the newer frame at first use and stays in its keypoint set, so later
    // pairs with the same frame reuse it. The older frame supplies the queries and needs no index.
    KeypointSet& target = h->keypoints();
    if (!target.descriptorIndex && !target.keypoints.empty())
        target.buildDescriptorIndex(config.lshTableNumber, config.lshKeySize,
                                    config.lshMultiProbeLevel, config.lshUseBitset);
    IndexMatchParams params;
    params.maxDistance = config.loopMatchMaxDistance();
    params.ratio = config.loopMatchRatio();
    std::vector<KeypointPairMatch> matches;
    if (!matchFramesThroughDescriptorIndex(params, g->keypoints(), target, matches) ||
        static_cast<int64_t>(matches.size()) < config.loopMinMatches())
        return false;

    const FramePoints& pointsOfG = cache.of(*g);
    const FramePoints& pointsOfH = cache.of(*h);
    std::vector<KeypointMatch> kept;
    std::vector<Point> pointsA;
    std::vector<Point> pointsB;
    // Only matches whose keypoints both have a landmark position can take part in the alignment.
    // The three vectors grow together, so entry i of kept, pointsA and pointsB describes the same
    // match, and the inlier selection relies on that. The range test comes first because the valid
    // lists are indexed by the match.
    for (const KeypointPairMatch& m : matches) {
        if (m.query >= pointsOfG.valid.size() || m.index >= pointsOfH.valid.size() ||
            !pointsOfG.valid[m.query] || !pointsOfH.valid[m.index])
            continue;
        kept.push_back({m.query, m.index, m.cost});
        pointsA.push_back(pointsOfG.positions[m.query]);
        pointsB.push_back(pointsOfH.positions[m.index]);
    }

    std::array<float, 16> transform;
    transform.fill(std::nanf(""));
    std::vector<KeypointMatch> inliers;
    int64_t count = 0;
    if (config.loopUseReprojectionFit() && config.worldMode == kScaledWorldMode) {
        const int64_t minimum = config.loopMinFitInliers();
        // A candidate pair needs more than minimum inliers, and the inliers come from these
        // matches, so a list no longer than minimum can be given up before the fit. A hint pair
        // goes on to the fit whatever its size.
        if (rule == InlierRule::MoreThanMinimum && static_cast<int64_t>(kept.size()) <= minimum)
            return false;
        std::vector<LoopMatch> loopMatches;
        LoopPointList listA;
        LoopPointList listB;
        for (size_t i = 0; i < kept.size(); ++i) {
            loopMatches.push_back({kept[i].first, kept[i].second, kept[i].extra});
            listA.emplace_back(pointsA[i][0], pointsA[i][1], pointsA[i][2]);
            listB.emplace_back(pointsB[i][0], pointsB[i][1], pointsB[i][2]);
        }
        Eigen::Matrix4f fitted;
        fitted.setConstant(std::nanf(""));
        std::vector<LoopMatch> fitInliers;
        count = static_cast<int64_t>(fitRelativeSim3(config, fitted, loopMatches, loopMatches, g,
                                                     h, listA, listB, fitInliers));
        if (!passes(count, minimum, rule))
            return false;
        // Eigen stores this matrix by columns, and loopConstraintFromTransform maps the array back
        // with the same layout. Another element order here would transpose the transform.
        std::copy(fitted.data(), fitted.data() + 16, transform.begin());
        for (const LoopMatch& m : fitInliers)
            inliers.push_back({m.query, m.index, m.cost});
    } else {
        // The same world mode that selects a similarity in the other branch turns on scale
        // estimation here; in other modes the alignment is rigid.
        count = estimateLoopTransform(config, config.worldMode == kScaledWorldMode, pointsA,
                                      pointsB, transform, inliers, kept);
        if (!passes(count, config.loopMinRansacInliers(), rule))
            return false;
    }
    // Frame A is the older frame and B the newer one, as the callers have checked by time. The
    // fields that do not follow from the transform are filled in afterwards.
    out = loopConstraintFromTransform(g->id, frameTime(*g), h->id, frameTime(*h), transform);
    out.matches = std::move(inliers);
    out.inlierCount = static_cast<int32_t>(count);
    return true;
}

// The frame whose interval starts or ends exactly at t, in the first chain that has one.
FrameId frameAtTime(const World& world, double t)
{
    for (const ImuIntervalChain* chain : chainsInOrder(world)) {
        // The result is an invalid id when no chain has an interval boundary at exactly t; nearby
        // times are not searched.
        const FrameId id = chain->frameIdAtTime(t);
        if (id.isValid())
            return id;
    }
    return FrameId();
}

// Puts the smaller id first, so a pair gives the same key in either order. The hint table is
// filled and searched through this key.
FramePair unorderedKey(const FrameId& a, const FrameId& b)
{
    return b < a ? FramePair(b, a) : FramePair(a, b);
}

void protect(World& world, const FrameId& id, bool on)
{
    if (const std::shared_ptr<Frame> frame = world.map.findFrameShared(id))
        frame->cullingProtected = on;
}

} // namespace

// The third column of the rotation is the camera's z axis in world coordinates. The rotation is
// orthonormalized on a copy, so the frame's pose is untouched. An axis of length zero is returned
// as it is, which avoids a division by zero.
std::array<double, 3> opticalAxis(const Pose3d& worldFromCamera)
{
    BVMatrix3<double> rotation = worldFromCamera.rotation();
    orthonormalizeRotation3d(rotation);
    std::array<double, 3> axis = {rotation(0, 2), rotation(1, 2), rotation(2, 2)};
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (length > 0.0)
        for (double& value : axis)
            value /= length;
    return axis;
}

// Pairs the first frames of the current session's chain with its last ones. With six intervals and
// counts of 2 and 3, the start frames of intervals 1 and 2 meet those of 6, 5 and 4. On a short
// chain the lists can overlap; verification then drops a frame paired with itself and pairs in the
// wrong time order.
void loopCandidatesOldestNewest(const SparseConfig& config, World& world)
{
    const ImuIntervalChain* chain = currentChain(world);
    if (!chain)
        return;
    std::vector<FrameId> oldest;
    for (const ImuIntervalChain::IntervalPtr& interval : chain->intervals()) {
        if (static_cast<int32_t>(oldest.size()) >= config.loopOldestKeyframeCount())
            break;
        oldest.push_back(interval->startFrameId());
    }
    std::vector<FrameId> newest;
    appendNewestIntervalFrames(chain, config.loopNewestKeyframeCount(), newest);
    verifyLoopCandidates(config, world, oldest, newest, false, true);
}

void loopCandidatesByViewDirection(const SparseConfig& config, World& world)
{
    std::vector<FrameId> newest;
    // The front recent keyframe takes one place of the count: with a count of 5, at most four
    // frames are added from the chain.
    if (!world.recentKeyframes.empty())
        newest.push_back(world.recentKeyframes.front());
    appendNewestIntervalFrames(currentChain(world), config.loopRecentFrameCount(), newest);
    std::vector<FrameId> older;
    // The newest frames look along their own axes and so can land in older as well. The id and
    // time tests in verifyLoopCandidates remove such pairs.
    appendFramesLookingLike(world, axesOf(world, newest), config.loopViewAngle(), older);
    verifyLoopCandidates(config, world, older, newest, false, true);
}

void loopCandidatesFromSweep(const SparseConfig& config, World& world, bool testOnce, bool filter)
{
    const std::vector<FrameId>& anchors = world.loopClosureState.sweepAnchors;
    if (anchors.empty())
        return;
    std::vector<FrameId> newest;
    appendNewestIntervalFrames(currentChain(world), config.sweepRecentKeyframeCount(), newest);
    // A copy, so that the additions and removals below leave the stored sweep anchors unchanged.
    std::vector<FrameId> older = anchors;
    if (config.sweepViewAngleFilter())
        appendFramesLookingLike(world, axesOf(world, newest), config.sweepViewAngle(), older);
    const auto sharesWithNewest = [&](const FrameId& a) {
        return std::any_of(newest.begin(), newest.end(), [&](const FrameId& b) {
            return loopFramesShareObservations(world, a, b);
        });
    };
    // Stricter than the pair test in verification: an older frame that shares observations with
    // just one of the newest frames is dropped for all of them.
    older.erase(std::remove_if(older.begin(), older.end(), sharesWithNewest), older.end());
    verifyLoopCandidates(config, world, older, newest, testOnce, filter);
}

// Turns pairs of times into pairs of frames and verifies them without the consistency filter.
// Hints that succeed are removed from the World; the others stay for a later call.
void loopCandidatesFromHints(const SparseConfig& config, World& world)
{
    const std::shared_ptr<Frame> last = world.map.findFrameShared(world.lastKeyframeId);
    if (!last)
        return;
    const double lastTime = frameTime(*last);
    struct HintEntry {
        std::array<double, 2> times;
        bool used = false;
    };
    std::vector<FrameId> older;
    std::vector<FrameId> newer;
    std::map<FramePair, HintEntry> hints;
    for (const std::array<double, 2>& hint : world.loopHints) {
        // Skips hints that reach beyond the last keyframe, whose newer frame cannot be expected
        // yet, and leaves them in loopHints. Written as a negated comparison, the test also skips
        // a NaN time.
        if (!(hint[1] <= lastTime))
            continue;
        const FrameId a = frameAtTime(world, hint[0]);
        const FrameId b = frameAtTime(world, hint[1]);
        older.push_back(a);
        newer.push_back(b);
        hints[unorderedKey(a, b)] = HintEntry{hint, false};
    }
    PointCache cache(world);
    // Every first frame is tried with every second frame, so two hints give up to four pairs. A
    // cross pair can yield a constraint too, but marks a hint as used only if its own two frames
    // form one.
    for (const FrameId& a : older)
        for (const FrameId& b : newer) {
            if (a == b)
                continue;
            const std::shared_ptr<Frame> g = world.map.findFrameShared(a);
            const std::shared_ptr<Frame> h = world.map.findFrameShared(b);
            if (!g || !h || frameTime(*g) >= frameTime(*h) ||
                loopFramesShareObservations(world, a, b))
                continue;
            LoopConstraint constraint;
            if (!matchAndAlign(config, cache, g, h, InlierRule::AtLeastMinimum,
                               constraint))
                continue;
            world.pendingLoopConstraints.push_back(
                std::make_shared<LoopConstraint>(std::move(constraint)));
            const auto hint = hints.find(unorderedKey(a, b));
            if (hint != hints.end())
                hint->second.used = true;
        }
    // Runs after the pair loop because one hint's frames can also serve in pairs with the others.
    // A used hint is erased by its times, and its two frames lose their culling protection; an
    // unused hint keeps both.
    for (const auto& entry : hints) {
        if (!entry.second.used)
            continue;
        const std::array<double, 2>& times = entry.second.times;
        world.loopHints.erase(std::remove(world.loopHints.begin(), world.loopHints.end(), times),
                              world.loopHints.end());
        protect(world, entry.first.first, false);
        protect(world, entry.first.second, false);
    }
}

// Tests run roughly from cheap to costly, with descriptor matching and alignment last. The cache
// and the found list live for one call, so the consistency filter sees only this call's
// constraints and not those already pending.
void verifyLoopCandidates(const SparseConfig& config, World& world, const std::vector<FrameId>& a,
                          const std::vector<FrameId>& b, bool testOnce, bool filter)
{
    PointCache cache(world);
    std::vector<std::shared_ptr<LoopConstraint>> found;
    const int32_t minVisible = config.loopMinVisiblePoints();
    for (const FrameId& older : a) {
        const std::shared_ptr<Frame> g = world.map.findFrameShared(older);
        if (!g)
            continue;
        for (const FrameId& newer : b) {
            if (testOnce && !world.testedLoopPairs.insert({older, newer}).second)
                continue;
            // With loopKeepSearching off, a call yields at most one constraint before the filter,
            // because a non-empty found list stops every further pair from being verified.
            if (!config.loopKeepSearching && !found.empty())
                break;
            if (newer == older)
                continue;
            const std::shared_ptr<Frame> h = world.map.findFrameShared(newer);
            // Requires the first frame to be strictly older, so a pair present in both orders is
            // verified in one direction only, and equal times are rejected.
            if (!h || frameTime(*g) >= frameTime(*h))
                continue;
            if (minVisible > 0) {
                const auto visibleIn = [&world](const Frame& from, const Frame& in) {
                    int32_t count = 0;
                    const auto& frames = world.observationIndex.pointGraph->frames();
                    const auto observations = frames.find(from.id);
                    if (observations != frames.end())
                        for (const auto& entry : observations->second)
                            count += isPointVisibleInFrame(world, entry.second.feature, in) ? 1 : 0;
                    return count;
                };
                // Both directions must reach the minimum. With a minimum of 30, a pair where 50
                // points of g fall in h but only 10 points of h fall in g is skipped.
                if (visibleIn(*g, *h) < minVisible || visibleIn(*h, *g) < minVisible)
                    continue;
            }
            // Frames that already observe common landmarks are connected in the map, so a loop
            // constraint between them is not sought.
            if (loopFramesShareObservations(world, older, newer))
                continue;
            LoopConstraint constraint;
            if (matchAndAlign(config, cache, g, h, InlierRule::MoreThanMinimum,
                              constraint))
                found.push_back(std::make_shared<LoopConstraint>(std::move(constraint)));
        }
    }
    if (filter)
        found = selectConsistentLoopGroup(config, world, found);
    world.pendingLoopConstraints.insert(world.pendingLoopConstraints.end(), found.begin(),
                                        found.end());
}

// Tests geometry only: the landmark's position in its host frame is taken to the world and then
// into the given frame's camera. Occlusion and lens distortion play no part. A landmark whose host
// frame or slot is missing counts as not visible.
bool isPointVisibleInFrame(const World& world, const FeatureRef& landmark, const Frame& frame)
{
    const std::shared_ptr<Frame> host = world.map.findFrameShared(landmark.frame);
    if (!host)
        return false;
    const PointFeature* slot = host->pointFeature(landmark);
    if (!slot)
        return false;
    const Vector3& local = slot->position();
    const BVVector3<double> inWorld = host->pose * BVVector3<double>{local[0], local[1], local[2]};
    const BVVector3<double> p = frame.inversePose * inWorld;
    const KV::Intrinsics& k = frame.primaryIntrinsics;
    const double z = p.z;
    // Checks that the pinhole projection falls strictly inside the image, with both sides
    // multiplied by z instead of dividing by it. The z test keeps the direction of the
    // inequalities valid and rejects points behind the camera. With fx 500, cx 320, width 640 and
    // z 2, p.x must lie between -1.28 and 1.28.
    return z > 0.0 && k.fx * p.x > -k.cx * z && k.fx * p.x < (k.width - k.cx) * z &&
           k.fy * p.y > -k.cy * z && k.fy * p.y < (k.height - k.cy) * z;
}

// Entry i of pointsA, pointsB and kept must belong to the same match, because the mask over the
// point pairs selects the inliers from kept by position. Whatever inliers held before is
// discarded. The count is returned unjudged; the caller compares it with its minimum.
int64_t estimateLoopTransform(const SparseConfig&, bool withScale,
                              const std::vector<std::array<float, 3>>& pointsA,
                              const std::vector<std::array<float, 3>>& pointsB,
                              std::array<float, 16>& transform, std::vector<KeypointMatch>& inliers,
                              const std::vector<KeypointMatch>& kept)
{
    RigidRansac ransac;
    ransac.setScaleMode(withScale ? 1 : 0);
    ransac.setInlierThreshold(kRansacInlierDistance);
    ransac.setMaxIterations(kRansacIterations);
    ransac.setStopInliers(kRansacStopInliers);
    ransac.setSourcePoints(pointsA.data(), pointsA.data() + pointsA.size());
    ransac.setTargetPoints(pointsB.data(), pointsB.data() + pointsB.size());
    const int64_t count = ransac.run();
    transform = ransac.transform();
    inliers.clear();
    const std::vector<bool>& mask = ransac.inlierMask();
    for (size_t i = 0; i < mask.size() && i < kept.size(); ++i)
        if (mask[i])
            inliers.push_back(kept[i]);
    return count;
}

LoopConstraint loopConstraintFromTransform(const FrameId& a, double timeA, const FrameId& b,
                                           double timeB, const std::array<float, 16>& transform)
{
    // Converted to double before the inversion, so that the inverse is not computed in single
    // precision.
    const Eigen::Matrix4d forward =
        Eigen::Map<const Eigen::Matrix4f>(transform.data()).cast<double>();
    // The constraint stores the inverse of the fitted transform, scale included. A transform with
    // scale 2, no rotation and translation (2, 0, 0) gives a relative scale of 0.5 and translation
    // (-1, 0, 0).
    const Eigen::Matrix4d inverse = forward.inverse();
    LoopConstraint constraint;
    constraint.timeA = timeA;
    constraint.timeB = timeB;
    constraint.relative = Sim3<double>::identity();
    constraint.relative.setFromScaledRotation(inverse.topLeftCorner<3, 3>());
    constraint.relative.setTranslation(inverse.topRightCorner<3, 1>());
    constraint.frameA = a;
    constraint.frameB = b;
    return constraint;
}

} // namespace slam
} // namespace bv
