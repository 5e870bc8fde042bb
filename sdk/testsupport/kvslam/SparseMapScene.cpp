/*
 * Builds a synthetic SLAM map whose right answers are known. Random landmarks are placed in front
 * of a row of keyframes and recorded as noise-free observations, then projected into a live frame
 * with pixel noise, flipped descriptor bits and false keypoints. The truth list runs parallel to
 * the live keypoints and names the landmark behind each, so a matcher's output can be scored. The
 * constructor does all of this from one seeded generator; setUpLiveTracking() is a separate step
 * that hands the finished live frame to the world.
 */
#include "kvslam/SparseMapScene.h"

#include "features/keypoints/KeyPoint.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/world/LiveFrameSlot.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace kvslam {

namespace {

using bv::slam::Descriptor;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::Vector3;

constexpr double kDegree = 3.14159265358979323846 / 180.0;
constexpr uint64_t kSession = 1;
// Landmarks fill this box in front of the keyframes (metres).
constexpr double kBoxHalfWidth = 3.0;
constexpr double kBoxHalfHeight = 2.0;
constexpr double kBoxNear = 3.0;
constexpr double kBoxFar = 8.0;
// Keyframe keypoints lie this far inside the image, live keypoints the other margin (pixels).
constexpr double kKeyframeMargin = 5.0;
constexpr double kLiveMargin = 2.0;
constexpr double kPositionNoise = 0.3;    // pixels, each axis
constexpr double kDistractorOffset = 2.0; // pixels from the true keypoint it sits beside
// The flipped bits are distinct, so a near distractor lies exactly 30 to 45 bits from the
// landmark's own descriptor.
constexpr int32_t kNearDistractorMinFlips = 30;
constexpr int32_t kNearDistractorMaxFlips = 45;
constexpr float kPatchSize = 31.0f;
// Despite the name, inside() applies this to keyframe projections too.
constexpr double kMinLiveDepth = 0.1;

// Camera-to-world pose. Positive yaw turns the viewing axis +z towards +x, and positive pitch
// turns it towards -y.
Pose3d poseFrom(double yawDegrees, double pitchDegrees, double tx, double ty, double tz)
{
    const double cy = std::cos(yawDegrees * kDegree), sy = std::sin(yawDegrees * kDegree);
    const double cp = std::cos(pitchDegrees * kDegree), sp = std::sin(pitchDegrees * kDegree);
    // R = Ry(yaw) · Rx(pitch), stored column by column.
    BVMatrix3<double> r{};
    r(0, 0) = cy;
    r(0, 1) = sy * sp;
    r(0, 2) = sy * cp;
    r(1, 0) = 0.0;
    r(1, 1) = cp;
    r(1, 2) = -sp;
    r(2, 0) = -sy;
    r(2, 1) = cy * sp;
    r(2, 2) = cy * cp;
    return Pose3d::fromRotationAndTranslation(r, {tx, ty, tz});
}

struct Projection {
    double u;
    double v;
    double depth;
};

// Does not check the depth: a point behind the camera still gets a pixel, and zero depth gives no
// finite one. Callers pass the result to inside(), whose depth test rejects both.
Projection project(const Frame& frame, const Vector3& world)
{
    const BVVector3<double> c = frame.inversePose * BVVector3<double>{world[0], world[1], world[2]};
    const KV::Intrinsics& k = frame.primaryIntrinsics;
    return {k.fx * c.x / c.z + k.cx, k.fy * c.y / c.z + k.cy, c.z};
}

bool inside(const Projection& p, const KV::Intrinsics& k, double margin)
{
    return p.depth > kMinLiveDepth && p.u >= margin && p.u <= k.width - margin && p.v >= margin &&
           p.v <= k.height - margin;
}

// Straight-line distance from the camera centre, not the depth along the viewing axis; the
// landmarks' scale ranges are expressed in it.
double distanceFrom(const Frame& frame, const Vector3& world)
{
    const BVVector3<double> c = frame.pose.translation();
    return std::sqrt((world[0] - c.x) * (world[0] - c.x) + (world[1] - c.y) * (world[1] - c.y) +
                     (world[2] - c.z) * (world[2] - c.z));
}

Descriptor randomDescriptor(std::mt19937& random)
{
    Descriptor d;
    for (uint8_t& byte : d)
        byte = static_cast<uint8_t>(random() & 0xFF);
    return d;
}

// The descriptor with `flips` distinct bits inverted.
Descriptor flipBits(const Descriptor& source, int32_t flips, std::mt19937& random)
{
    // Shuffling the 256 indices and taking the first few never picks a bit twice, which would undo
    // its flip. Index 13, for example, is bit 5 of byte 1. flips must not exceed 256.
    std::vector<int> bits(256);
    std::iota(bits.begin(), bits.end(), 0);
    std::shuffle(bits.begin(), bits.end(), random);
    Descriptor d = source;
    for (int32_t i = 0; i < flips; ++i)
        d[bits[i] / 8] ^= static_cast<uint8_t>(1u << (bits[i] % 8));
    return d;
}

// The octave must be a valid index into scales. The size grows with the level: at scale 1.2 the
// patch of 31 becomes 37.2.
bv::KeyPoint keypointAt(double u, double v, int32_t octave, const std::vector<double>& scales)
{
    bv::KeyPoint k(float(u), float(v), kPatchSize * float(scales[octave]), 0.0f, 1.0f);
    k.octave = octave;
    k.levelScale = float(scales[octave]);
    return k;
}

std::shared_ptr<Frame> makeFrame(const SparseMapOptions& o, const FrameId& id, const Pose3d& pose)
{
    auto frame = bv::slam::makeSharedFrame();
    frame->id = id;
    frame->cameraKind = 1;
    frame->keyframeStatus = 0;
    frame->primaryIntrinsics = KV::Intrinsics(o.width, o.height, o.focal, o.focal, o.width / 2.0f,
                                              o.height / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    frame->levelScales = levelScales(o.levels, o.scaleFactor);
    frame->setPose(pose);
    return frame;
}

// One keypoint of the live frame before shuffling.
struct LiveEntry {
    bv::KeyPoint keypoint;
    bv::KeyPoint partner; // second camera; size unset for none
    Descriptor descriptor;
    // NaN for a distractor, which shows no landmark.
    double depth;
    // Left default-constructed for a distractor.
    FeatureRef truth;
};

} // namespace

// Each level is the previous one times factor, starting at 1: 3 levels at 1.2 give 1, 1.2 and
// 1.44. A count of zero or less gives an empty list.
std::vector<double> levelScales(int32_t levels, double factor)
{
    std::vector<double> scales(static_cast<size_t>(std::max(levels, 0)));
    double s = 1.0;
    for (double& scale : scales) {
        scale = s;
        s *= factor;
    }
    return scales;
}

SparseMapScene::SparseMapScene(const SparseMapOptions& o)
    : options(o), world(std::make_unique<bv::slam::World>(config))
{
    // Each random choice draws from this one generator, so adding, removing or reordering a draw
    // changes the rest of the scene for the same seed.
    std::mt19937 random(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto uniform = [&](double a, double b) { return a + (b - a) * unit(random); };
    const auto uniformInt = [&](int32_t a, int32_t b) {
        return std::uniform_int_distribution<int32_t>(a, b)(random);
    };

    std::vector<std::shared_ptr<Frame>> keyframes;
    for (int32_t i = 0; i < o.keyframeCount; ++i) {
        // Centres the row on the origin. Five keyframes get offsets -2 to 2, hence yaw -4 to 4
        // degrees, pitch -1 to 1 degree and x from -0.5 to 0.5, while y climbs from 0 to 0.08.
        const double offset = i - (o.keyframeCount - 1) / 2.0;
        auto keyframe =
            makeFrame(o, {kSession, uint64_t(i + 1)},
                      poseFrom(2.0 * offset, 0.5 * offset, 0.25 * offset, 0.02 * i, 0.0));
        keyframe->keyframeStatus = 2;
        world->map.insert(keyframe);
        world->observationIndex.addFrame(keyframe->id);
        keyframeIds.push_back(keyframe->id);
        keyframes.push_back(keyframe);
    }

    // Landmarks, each made from a keypoint of its host keyframe and observed by every keyframe
    // that sees it.
    const std::vector<double> scales = levelScales(o.levels, o.scaleFactor);
    std::vector<FeatureRef> landmarks;
    int32_t made = 0;
    // Only an accepted point advances the count, so hosts take turns: 7 landmarks over 3 keyframes
    // are shared 3, 2, 2. Part of the box must be visible from each host for the loop to end.
    while (made < o.landmarkCount && !keyframes.empty()) {
        const Vector3 x{uniform(-kBoxHalfWidth, kBoxHalfWidth),
                        uniform(-kBoxHalfHeight, kBoxHalfHeight), uniform(kBoxNear, kBoxFar)};
        Frame& host = *keyframes[size_t(made) % keyframes.size()];
        if (!inside(project(host, x), host.primaryIntrinsics, kKeyframeMargin))
            continue;
        const int32_t level = uniformInt(0, std::min(o.maxLandmarkLevel, o.levels - 1));
        const Descriptor descriptor = randomDescriptor(random);
        const double hostDistance = distanceFrom(host, x);
        // The distances at which the landmark would fall on level 0 (farthest) and on the top
        // level (nearest). With scales 1, 2, 4, 8, level 1 and a host distance of 4, they are 8
        // and 1.
        const double maxDistance = hostDistance * scales[size_t(level)];
        const double minDistance = maxDistance / scales.back();
        const BVVector3<double> c = host.pose.translation();
        const Vector3 ray{x[0] - c.x, x[1] - c.y, x[2] - c.z};
        // The index the host's keypoint is about to get. It holds because the loop below repeats
        // the same visibility test with the same margin, so the host always appends its own
        // keypoint there.
        const int32_t detection = int32_t(host.detectedKeypoints.keypoints.size());
        const FeatureRef ref = host.addPointFeature(Frame::kFrameCamera, detection, 0, x,
                                                    descriptor, ray, minDistance, maxDistance);
        m_points[ref] = x;
        landmarks.push_back(ref);
        for (const auto& keyframe : keyframes) {
            const Projection p = project(*keyframe, x);
            if (!inside(p, keyframe->primaryIntrinsics, kKeyframeMargin))
                continue;
            bv::slam::KeypointSet& set = keyframe->detectedKeypoints;
            // Taken before the appends; the three lists must grow together so that one index
            // serves them all.
            const uint64_t index = set.keypoints.size();
            set.keypoints.push_back(keypointAt(p.u, p.v, level, scales));
            set.descriptors.push_back(descriptor);
            set.depths.push_back(p.depth);
            // Packs the camera into the low 32 bits and the keypoint index into the high 32.
            const uint64_t location = uint32_t(Frame::kFrameCamera) | (index << 32);
            world->observationIndex.addPointObservation(FeatureMatch::make(
                keyframe->id, location, ref, 0, 0, FeatureMatch::kDepthFromDepthImage));
        }
        ++made;
    }

    // The live frame.
    live = makeFrame(o, {kSession, o.liveIndex},
                     poseFrom(o.liveYaw, o.livePitch, o.livePosition[0], o.livePosition[1],
                              o.livePosition[2]));
    if (o.secondCamera) {
        live->cameraKind = 2;
        live->secondaryIntrinsics = live->primaryIntrinsics;
        live->secondaryFromPrimary = Pose3d::identity();
        // Shifts points by -baseline along x, so the second camera sits to the right of the first.
        // The disparity used for the partner keypoints below follows from this.
        live->secondaryFromPrimary.m[9] = -o.baseline;
    }
    std::vector<LiveEntry> entries;
    for (const FeatureRef& ref : landmarks) {
        const Vector3& x = m_points[ref];
        const Projection p = project(*live, x);
        // The share is drawn only for landmarks in view, so it is a share of those and not of the
        // whole map.
        if (!inside(p, live->primaryIntrinsics, kLiveMargin) || unit(random) >= o.liveObservedShare)
            continue;
        const bv::slam::PointFeature& point = *world->map.findPointFeature(ref);
        // The octave comes from the live frame's own scale prediction at this distance, not from
        // the level drawn for the keyframes.
        const int32_t octave = live->predictScaleLevel(point, distanceFrom(*live, x));
        LiveEntry e;
        e.keypoint = keypointAt(p.u + uniform(-kPositionNoise, kPositionNoise),
                                p.v + uniform(-kPositionNoise, kPositionNoise), octave, scales);
        if (o.secondCamera) {
            // Disparity is focal × baseline / depth: 500 × 0.1 / 5 moves the partner 10 pixels
            // left. It keeps the first keypoint's row.
            const double u2 = e.keypoint.x - double(o.focal) * o.baseline / p.depth;
            e.partner = keypointAt(u2 + uniform(-kPositionNoise, kPositionNoise), e.keypoint.y,
                                   octave, scales);
        }
        e.descriptor = flipBits(point.descriptor, uniformInt(0, o.maxBitFlips), random);
        e.depth = p.depth;
        e.truth = ref;
        entries.push_back(e);
        // Kept in landmark order, unlike truth, which follows the shuffled keypoints.
        visibleLandmarks.push_back(ref);
    }
    // Fixed before distractors are appended, so each near distractor picks a true keypoint to sit
    // beside. A share of 0.25 of 10 true keypoints rounds to 3 distractors, two near and one
    // random.
    const size_t trueCount = entries.size();
    const size_t distractors = size_t(std::lround(o.distractorShare * double(trueCount)));
    for (size_t i = 0; i < distractors && trueCount > 0; ++i) {
        LiveEntry e;
        if (i % 2 == 0) {
            const LiveEntry& beside = entries[size_t(uniformInt(0, int32_t(trueCount) - 1))];
            const bv::slam::PointFeature& point = *world->map.findPointFeature(beside.truth);
            e.keypoint =
                keypointAt(beside.keypoint.x + uniform(-kDistractorOffset, kDistractorOffset),
                           beside.keypoint.y + uniform(-kDistractorOffset, kDistractorOffset),
                           beside.keypoint.octave, scales);
            e.descriptor =
                flipBits(point.descriptor,
                         uniformInt(kNearDistractorMinFlips, kNearDistractorMaxFlips), random);
        } else {
            // Placed anywhere within the margin; its independent random descriptor differs from a
            // landmark's in about 128 of 256 bits.
            e.keypoint =
                keypointAt(uniform(kLiveMargin, o.width - kLiveMargin),
                           uniform(kLiveMargin, o.height - kLiveMargin),
                           uniformInt(0, std::min(o.maxLandmarkLevel, o.levels - 1)), scales);
            e.descriptor = randomDescriptor(random);
        }
        e.depth = bv::slam::kNaN;
        entries.push_back(e);
    }
    // Without the shuffle the true keypoints would come first and an index would give the answer
    // away.
    std::shuffle(entries.begin(), entries.end(), random);

    bv::slam::KeypointSet& set = live->detectedKeypoints;
    for (const LiveEntry& e : entries) {
        set.keypoints.push_back(e.keypoint);
        set.descriptors.push_back(e.descriptor);
        set.depths.push_back(e.depth);
        // Distractors add an unset partner as well, which keeps the second camera's lists parallel
        // to the first's.
        if (o.secondCamera) {
            set.secondaryKeypoints.push_back(e.partner);
            set.secondaryDescriptors.push_back(e.descriptor);
        }
        truth.push_back(e.truth);
    }
    // Built last, because it must cover the keypoints in their final order.
    live->featureGrid.build(config.gridCellWidth, config.gridCellHeight, {0.0f, 0.0f},
                            {float(o.width), float(o.height)}, set.keypoints);
}

SparseMapScene::~SparseMapScene() = default;

Vector3 SparseMapScene::worldPoint(const FeatureRef& landmark) const
{
    // Throws std::out_of_range for a reference that is not one of the scene's landmarks.
    return m_points.at(landmark);
}

void SparseMapScene::setUpLiveTracking()
{
    bv::slam::World& w = *world;
    w.trackedFeatureKinds = 1;
    config.referenceSearchMode = 1;
    w.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    w.liveFrameSlot->frame = live;
    w.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap;
    // The reference keyframe is the one with the most point observations. The strict comparison
    // gives a tie to the earlier keyframe, and with no observations the id is left as it was.
    size_t most = 0;
    for (const bv::slam::FrameId& id : keyframeIds) {
        const size_t n = w.observationIndex.pointFrameObservations(id).size();
        if (n > most) {
            most = n;
            w.referenceKeyframeId = id;
        }
    }
    // Needs at least one keyframe, since back() on an empty list is undefined.
    w.lastKeyframeId = keyframeIds.back();
}

std::vector<double> SparseMapScene::cameraMatrix() const
{
    const KV::Intrinsics& k = live->primaryIntrinsics;
    // The 3x3 matrix row by row, with zero skew.
    return {k.fx, 0.0, k.cx, 0.0, k.fy, k.cy, 0.0, 0.0, 1.0};
}

} // namespace kvslam
