// The multi-session keyframe index on recorded data, end to end as the tracking back end drives it
// (the pending result handed over before each frame is tracked, the frame set offered after):
// the TUM freiburg1_rpy stretch recorded into a BVR file, played back by KV::CaptureSession and
// tracked by the sparse tracker of the road test's configuration. The index collects keyframes
// from the sparse World while the tracker tracks; at two frames the tracker is told it is lost,
// the index relocalises the live frame from its keyframes, the hand-over writes the winning
// keyframe into the World, and the tracker takes the pose as its prior and tracks on in its map.
// Every relocalised pose is checked against the ground truth, through the rigid alignment of the
// tracked frames before the first loss to it. Skips without the data.

#include "keyframe_room_scene.h"
#include "tum_capture_playback.h"

#include "reloc/keyframes/MultiSessionKeyframeIndex.h"

#include "base/Paths.h"
#include "base/ByteBuffer.h"
#include "base/serialization/FileBuffer.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace keyframe_multi_session_tum_test {

using bv::KeyframeIndex;
using bv::MultiSessionKeyframeIndex;
using keyframetest::rotationErrorDegrees;
using keyframetest::translationError;
using keyframetest::kGoodRotation;
using keyframetest::kGoodTranslation;
using keyframetest::kWrongRotation;
using keyframetest::kWrongTranslation;
// The frames after which the tracker is told it is lost.
constexpr size_t kLosses[] = {150, 200};
// The road test's bound on this stretch's trajectory error (29.6 mm measured there, a quarter to
// spare): the losses cost the run nothing it would notice.
constexpr double kMaxAteMetres = 0.037;

Pose3f poseOf(const Eigen::Isometry3d& t)
{
    Pose3f p = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            p.r(r, c) = float(t.linear()(r, c));
    for (int k = 0; k < 3; ++k)
        p.m[9 + k] = float(t.translation()[k]);
    return p;
}

// The rigid motion A with A·tracked ≈ truth over whole poses: the rotation nearest to the sum of
// R_truth·R_trackedᵀ, the translation the mean residual.
Eigen::Isometry3d alignmentOf(const std::vector<tumpreset::FrameRecord>& frames)
{
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    size_t n = 0;
    for (const tumpreset::FrameRecord& f : frames)
        if (f.posed && f.hasTruth) {
            sum += f.truth.linear() * f.estimated.linear().transpose();
            ++n;
        }
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
    flip(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    Eigen::Isometry3d a = Eigen::Isometry3d::Identity();
    a.linear() = svd.matrixU() * flip * svd.matrixV().transpose();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    for (const tumpreset::FrameRecord& f : frames)
        if (f.posed && f.hasTruth)
            t += f.truth.translation() - a.linear() * f.estimated.translation();
    a.translation() = t / double(std::max<size_t>(n, 1));
    return a;
}

// What the World says of the live frame: its id, how the pose prior fared on it, and the keyframe
// the last hand-over noted. Read on the World's queue.
struct WorldNotes {
    bv::slam::FrameId live;
    int32_t priorSource = -1;
    bool priorRejected = false;
    bool relocalisedIntoMap = false;
    bv::slam::FrameId relocalized;
    int32_t relocalizedCamera = -1;
};

WorldNotes worldNotes(bv::SparseTracker& tracker)
{
    WorldNotes notes;
    bv::SparseTracker::runOnWorldQueue(tracker.config(), tracker.world(), 0, "test.notes",
                                       [&](const bv::SparseConfig&, bv::slam::World* world) {
                                           if (world->liveFrameSlot && world->liveFrameSlot->frame) {
                                               const bv::slam::LiveFrameSlot& slot = *world->liveFrameSlot;
                                               notes.live = slot.frame->id;
                                               notes.priorSource = slot.priorSource;
                                               notes.priorRejected = slot.priorRejected != 0;
                                               notes.relocalisedIntoMap = slot.relocalised != 0;
                                           }
                                           notes.relocalized = world->lastRelocalizedId;
                                           notes.relocalizedCamera = world->lastRelocalizedCamera;
                                       });
    return notes;
}

// A played set as the back end offers it to a place recogniser: colour and depth.
KV::SynchronizedFrameSet frameSetOf(const KV::CaptureSessionSample& sample)
{
    KV::SynchronizedFrameSet set;
    set.colorFrame = std::make_shared<KV::ColorFrame>(sample.visibleFrame);
    set.depthFrame = std::make_shared<KV::DepthFrame>(sample.depthFrame);
    return set;
}

// One forced loss and what came of it.
struct Loss {
    size_t frame = 0;             // the frame after which the tracker was told it was lost
    bv::RelocalizerResult result; // the index's result for that frame
    size_t keyframeOf = 0;        // the stream frame the winning keyframe was collected from
    bool noted = false;           // the hand-over noted the winning keyframe in the World
    WorldNotes next;              // the next frame, as the World saw it
    bool nextLost = true;         // the tracker's lost flag after the next frame
};

// The index's answer for one frame's own features, against the keyframes collected before it.
struct Probe {
    size_t frame = 0;
    MultiSessionKeyframeIndex::GatheredFeatures features;
    bv::RelocalizerResult result;
};

struct StretchRun {
    tumpreset::RunRecord record;
    std::vector<Loss> losses;
    std::vector<Probe> probes;
    std::map<int64_t, size_t> keyframeFrames; // key → stream frame
};

bool isLoss(size_t frame)
{
    return std::find(std::begin(kLosses), std::end(kLosses), frame) != std::end(kLosses);
}

// Tracks the played sets in the back end's order (the pending result handed over, the frame
// tracked, the frame set offered to the index), telling the tracker it is lost after the loss
// frames. From the first loss on, every frame's own features are also queried (nothing handed
// over) against the keyframes collected before it.
bool runStretch(const std::vector<KV::CaptureSessionSample>& sets, const kvtest::TumStretch& stretch,
                MultiSessionKeyframeIndex& index, StretchRun& run)
{
    std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker(bv::trackerwords::kDefaultPreset);
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    for (size_t i = 0; i < sets.size(); ++i) {
        const KV::CaptureSessionSample& set = sets[i];
        if (!set.depthFrame.that() || !set.visibleFrame.that())
            return false;
        const std::shared_ptr<ColorFrameData> colour = set.visibleFrame.that()->payload;
        DepthFrameData& depth = *set.depthFrame.that()->payload;
        depth.metadata.setReference(colour->metadata.cameraKind, atColour, true);

        index.applyLatestResult(*tracker);
        Loss* previousLoss = !run.losses.empty() && run.losses.back().frame + 1 == i ? &run.losses.back() : nullptr;
        if (previousLoss) {
            const WorldNotes notes = worldNotes(*tracker);
            previousLoss->noted = notes.relocalizedCamera == 0 &&
                                  MultiSessionKeyframeIndex::packKeyframeKey(0, notes.relocalized.w0,
                                                                             notes.relocalized.w1) ==
                                      previousLoss->result.key;
        }
        tumpreset::FrameRecord record;
        record.time = colour->metadata.timestamp;
        Pose3f truth;
        if (stretch.groundTruthPose(record.time, truth)) {
            record.truth = tumpreset::isometryOf(truth);
            record.hasTruth = true;
        }
        Pose3f pose;
        if (!tracker->trackFrames(&depth, colour, pose))
            return false;
        record.posed = !pose.hasNaN();
        record.lost = tracker->lostFlag();
        if (record.posed)
            record.estimated = tumpreset::isometryOf(pose);
        run.record.frames.push_back(record);
        if (previousLoss) {
            previousLoss->next = worldNotes(*tracker);
            previousLoss->nextLost = record.lost;
        }

        if (i >= kLosses[0]) {
            Probe probe;
            probe.frame = i;
            if (MultiSessionKeyframeIndex::gatherQueryFeatures(*tracker, -1, probe.features)) {
                probe.result = index.runGatheredQuery(probe.features).result;
                run.probes.push_back(std::move(probe));
            }
        }
        if (isLoss(i))
            tracker->clearStatus();
        const size_t before = index.keyframeCount();
        index.processFrameSet(*tracker, frameSetOf(set), {0, 1, 0}, true);
        if (index.keyframeCount() > before) {
            const WorldNotes notes = worldNotes(*tracker);
            run.keyframeFrames[MultiSessionKeyframeIndex::packKeyframeKey(0, notes.live.w0, notes.live.w1)] = i;
        }
        if (isLoss(i)) {
            Loss loss;
            loss.frame = i;
            loss.result = index.pendingReport().result;
            const auto found = run.keyframeFrames.find(loss.result.key);
            loss.keyframeOf = found == run.keyframeFrames.end() ? sets.size() : found->second;
            run.losses.push_back(loss);
        }
    }
    return true;
}

struct PoseError {
    double metres = NAN, degrees = NAN;
    bool good() const { return metres < kGoodTranslation && degrees < kGoodRotation; }
    bool wrong() const { return metres > kWrongTranslation || degrees > kWrongRotation; }
};

PoseError errorOf(const Eigen::Isometry3d& toTruth, const Pose3f& pose, const tumpreset::FrameRecord& at)
{
    const Pose3f aligned = poseOf(toTruth) * pose;
    const Pose3f truth = poseOf(at.truth);
    return {translationError(aligned, truth), rotationErrorDegrees(aligned, truth)};
}

TEST(MultiSessionKeyframeIndexTum, ForcedLossesAreRelocalisedFromTheSparseWorldAndTrackingGoesOn)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<KV::CaptureSessionSample> sets =
        tumplayback::playStretch(stretch, tumplayback::scratchPath("multi_session_rpy.bvr"));
    ASSERT_EQ(sets.size(), stretch.size());

    const KeyframeIndex::IndexSettings indexSettings;
    MultiSessionKeyframeIndex index(indexSettings, KeyframeIndex::RelocalizationSettings{});
    StretchRun run;
    ASSERT_TRUE(runStretch(sets, stretch, index, run));
    ASSERT_EQ(run.losses.size(), std::size(kLosses));
    const tumpreset::RunFigures figures = tumplayback::reportPlayedRun("relocalised through the index", run.record);
    EXPECT_EQ(figures.posed, stretch.size());
    EXPECT_LE(figures.ateMetres, kMaxAteMetres);

    // The tracker's world carried onto the ground truth by its frames before the first loss.
    const Eigen::Isometry3d toTruth = alignmentOf(std::vector<tumpreset::FrameRecord>(
        run.record.frames.begin(), run.record.frames.begin() + std::ptrdiff_t(kLosses[0]) + 1));
    for (const Loss& loss : run.losses) {
        SCOPED_TRACE(loss.frame);
        const tumpreset::FrameRecord& at = run.record.frames[loss.frame];
        ASSERT_TRUE(loss.result.isValid());
        ASSERT_TRUE(at.hasTruth && at.posed);
        const PoseError handed = errorOf(toTruth, loss.result.cameraPose, at);
        const PoseError tracked = errorOf(toTruth, poseOf(at.estimated), at);
        std::printf("lost after frame %zu: relocalised on the keyframe of frame %zu, %.2f cm and %.2f deg off the "
                    "truth (the tracker's own pose there %.2f cm and %.2f deg); the next frame %s\n",
                    loss.frame, loss.keyframeOf, handed.metres * 100, handed.degrees, tracked.metres * 100,
                    tracked.degrees, loss.nextLost ? "lost" : "tracked");
        EXPECT_FALSE(handed.wrong());
        EXPECT_LT(loss.keyframeOf, loss.frame);
        EXPECT_TRUE(loss.noted);
        // The next frame took the handed pose as its prior, and tracking held it there.
        EXPECT_EQ(loss.next.priorSource, 2);
        EXPECT_FALSE(loss.next.priorRejected);
        EXPECT_FALSE(loss.next.relocalisedIntoMap);
        EXPECT_FALSE(loss.nextLost);
    }

    size_t valid = 0, good = 0, wrong = 0;
    for (const Probe& probe : run.probes) {
        if (!probe.result.isValid())
            continue;
        ++valid;
        const PoseError e = errorOf(toTruth, probe.result.cameraPose, run.record.frames[probe.frame]);
        good += e.good();
        wrong += e.wrong();
    }
    std::printf("%zu keyframes; frames %zu to %zu queried on their own features: %zu of %zu relocalised, %zu within "
                "5 cm and 5 deg, %zu wrong (over 10 cm or 10 deg)\n",
                index.keyframeCount(), kLosses[0], stretch.size() - 1, valid, run.probes.size(), good, wrong);
    // Bounds: measured here, 90 of 90 relocalised, 76 within 5 cm and 5 deg (the tracker's own
    // poses are 1 to 7 cm off the truth over these frames), and eight wrong. The index holds six
    // keyframes: frames the local map alone holds along the turns make none with this recovery,
    // and with the seventh such a keyframe gave, three were wrong (frames 205, 211 and 216),
    // 10.2 to 14.0 cm and 1.0 to 3.8 deg off where the tracker's own poses are 5.5 to 6.4 cm off.
    EXPECT_GE(valid * 10, run.probes.size() * 9);
    EXPECT_GE(good * 4, run.probes.size() * 3);
    EXPECT_LE(wrong * 10, valid);

    // Saved as a scene's relocaliser file and loaded fresh, the index answers the same.
    const std::string path = tumplayback::scratchPath("relocalizer.dat");
    {
        bv::FileBuffer file(path);
        ASSERT_TRUE(file.isOpen());
        ASSERT_GT(index.serialize(file), 0u);
        ASSERT_TRUE(file.close());
    }
    const std::string bytes = bv::readWholeFile(path);
    std::remove(path.c_str());
    MultiSessionKeyframeIndex loaded(indexSettings, KeyframeIndex::RelocalizationSettings{});
    ASSERT_EQ(loaded.deserialize(ByteBuffer::view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0),
              bytes.size());
    ASSERT_EQ(loaded.keyframeCount(), index.keyframeCount());
    for (const Probe& probe : run.probes) {
        const bv::RelocalizerResult a = index.runGatheredQuery(probe.features).result;
        const bv::RelocalizerResult b = loaded.runGatheredQuery(probe.features).result;
        ASSERT_EQ(a.isValid(), b.isValid()) << probe.frame;
        if (!a.isValid())
            continue;
        EXPECT_EQ(a.key, b.key) << probe.frame;
        EXPECT_EQ(std::memcmp(a.cameraPose.m, b.cameraPose.m, sizeof(a.cameraPose.m)), 0) << probe.frame;
    }
}

} // namespace keyframe_multi_session_tum_test
