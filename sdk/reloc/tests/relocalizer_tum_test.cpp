// The relocaliser end to end on recorded frames: a forest trained on every fifth frame of the
// first half of the slower TUM fr1/rpy stretch at its ground truth, saved as a scene's
// relocalizer.dat and loaded into a fresh relocaliser, relocalises the second half and the
// faster stretch that follows through the back end's calls (processFrameSet with wait, then
// applyLatestResult). Every pose handed to the tracker must be right; most frames must get one.
// The dense RGB-D tracker, lost on one frame, resumes from the pose handed over, as handed by the
// relocaliser alone and refined against the map of the first half.

#include "reloc/relocalizer/Relocalizer.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/FileBuffer.h"
#include "kvtest/TumStretch.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/TsdfMapper.h"
#include "relocalizer_recorded.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include "tum_dense_tracking.h"

#include "kvgl/OffscreenGL.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

using namespace bv::reloc;
using relocalizer_test::StatusTracker;

constexpr double kGoodTranslation = 0.05; // metres
constexpr double kGoodRotation = 5.0;     // degrees

using relocalizer_test::RecordedFrame;
using relocalizer_test::loadRecordedFrame;
using relocalizer_test::recordedEstimation;

struct Outcome {
    size_t frames = 0, good = 0, reported = 0, wrong = 0;
    double milliseconds = 0;
};

Outcome relocalise(Relocalizer& relocalizer, const kvtest::TumStretch& stretch, size_t first, size_t last)
{
    Outcome o;
    for (size_t i = first; i < last; ++i) {
        RecordedFrame f;
        if (!loadRecordedFrame(stretch, i, f))
            continue;
        StatusTracker tracker(true);
        relocalizer.processFrameSet(tracker, f.frame.frameSet(), {f.up[0], f.up[1], f.up[2]}, true);
        relocalizer.applyLatestResult(tracker);
        double time, ms;
        EXPECT_TRUE(relocalizer.lastQueryTiming(time, ms));
        o.milliseconds += ms;
        ++o.frames;
        if (tracker.samples.empty())
            continue;
        ++o.reported;
        double metres, degrees;
        relocalizer_test::poseError(tracker.samples.front().first.pose, f.pose, metres, degrees);
        EXPECT_DOUBLE_EQ(tracker.samples.front().second, stretch.frame(i).colourTime);
        if (metres < kGoodTranslation && degrees < kGoodRotation)
            ++o.good;
        else {
            ++o.wrong;
            std::printf("frame %zu reported %.3f m, %.2f degrees off\n", i, metres, degrees);
        }
        EXPECT_LT(metres, 2 * kGoodTranslation) << "frame " << i;
        EXPECT_LT(degrees, 2 * kGoodRotation) << "frame " << i;
    }
    return o;
}

// The relocaliser trained on the slow stretch's first half, saved as a scene's relocalizer.dat
// and loaded fresh; made once for the test program.
class RelocalizerOnRecordedFrames : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!s_slow.open(kvtest::TumStretch::slowStretchPath()) || !s_fast.open(kvtest::TumStretch::fastStretchPath()))
            return;
        const std::filesystem::path scene = std::filesystem::path(MARAVEL_TEST_TMP_DIR) /
            ("relocalizer_tum_scene_" + std::to_string(::getpid()));
        std::filesystem::create_directories(scene);
        const std::string file = (scene / "relocalizer.dat").string();
        {
            Relocalizer trainer(relocalizer_test::recordedTraining(), recordedEstimation());
            if (!relocalizer_test::trainOnFirstHalf(trainer, s_slow) || !trainer.forest())
                return;
            double time;
            trainer.lastInsertionTiming(time, s_trainingMs);
            bv::FileBuffer out(file);
            if (trainer.serialize(out) != trainer.serializedSize() || !out.close())
                return;
        }
        // A fixed worker count: the estimates, and the tracker run resumed from one, are the same
        // on every machine.
        s_relocalizer = new Relocalizer(TrainingOptions(), recordedEstimation(), 4);
        ByteBuffer bytes;
        s_loaded = readFileToByteBuffer(file, bytes) && s_relocalizer->deserialize(bytes, 0) == bytes.size();
        std::filesystem::remove_all(scene);
    }
    static void TearDownTestSuite()
    {
        delete s_relocalizer;
        s_relocalizer = nullptr;
    }
    void SetUp() override
    {
        if (s_slow.size() == 0 || s_fast.size() == 0)
            GTEST_SKIP() << "no recorded stretches";
        ASSERT_TRUE(s_loaded);
    }

    static kvtest::TumStretch s_slow, s_fast;
    static Relocalizer* s_relocalizer;
    static bool s_loaded;
    static double s_trainingMs;
};

kvtest::TumStretch RelocalizerOnRecordedFrames::s_slow;
kvtest::TumStretch RelocalizerOnRecordedFrames::s_fast;
Relocalizer* RelocalizerOnRecordedFrames::s_relocalizer = nullptr;
bool RelocalizerOnRecordedFrames::s_loaded = false;
double RelocalizerOnRecordedFrames::s_trainingMs = NAN;

TEST_F(RelocalizerOnRecordedFrames, TrainedOnTheSlowStretchRelocalisesTheRest)
{
    const size_t half = s_slow.size() / 2;
    std::printf("training on every %zu. frame of %zu: %.0f ms\n", relocalizer_test::kTrainingStride, half,
                s_trainingMs);
    const Outcome rest = relocalise(*s_relocalizer, s_slow, half, s_slow.size());
    const Outcome after = relocalise(*s_relocalizer, s_fast, 0, s_fast.size());
    for (const auto& [name, o] : {std::pair{"second half of the slow stretch", rest},
                                   std::pair{"fast stretch", after}}) {
        std::printf("%s: %zu of %zu frames within %.0f cm and %.0f degrees, %zu reported, "
                    "%zu reported outside, %.1f ms per estimate\n",
                    name, o.good, o.frames, kGoodTranslation * 100, kGoodRotation, o.reported, o.wrong,
                    o.milliseconds / double(o.frames));
    }
    EXPECT_GT(double(rest.good) / double(rest.frames), 0.5);
    EXPECT_GT(double(after.good) / double(after.frames), 0.5);
}

// The dense RGB-D tracker over the slow stretch from its ground truth at the first frame. When
// lostAt is a frame, the tracker is reset there (the frame is lost) and the relocaliser's pose
// for that frame, handed over as the back end does, is where it resumes on the next one. The
// lost frame is left out of both trajectories.
struct DenseRun {
    std::vector<Eigen::Vector3d> estimated, truth;
    size_t handedOver = 0;
    double handedMetres = NAN, handedDegrees = NAN; // error of the handed pose
};

// Root-mean-square distance of the positions from index `from` on, without any alignment.
double unalignedError(const DenseRun& run, size_t from)
{
    double sum = 0;
    for (size_t i = from; i < run.estimated.size(); ++i)
        sum += (run.estimated[i] - run.truth[i]).squaredNorm();
    return std::sqrt(sum / double(run.estimated.size() - from));
}

DenseRun trackWithLoss(const kvtest::TumStretch& stretch, Relocalizer* relocalizer, size_t lostAt)
{
    const std::unique_ptr<bv::DenseDepthTracker> made = kvtum::lockStepDenseTracker();
    bv::DenseDepthTracker& tracker = *made;
    const Pose3f worldFromScene = relocalizer_test::sceneFromWorld().inversed();
    DenseRun run;
    for (size_t i = 0; i < stretch.size(); ++i) {
        RecordedFrame f;
        if (!loadRecordedFrame(stretch, i, f))
            continue;
        const Pose3f truth = worldFromScene * f.pose;
        DepthFrameData depth;
        depth.copyFrom(*f.frame.depth);
        depth.metadata.depthSource = depth.millimeterImage.metadata.depthSource = kDepthSourceShiftRecorded;
        depth.metadata.recordedIntrinsics = depth.millimeterImage.metadata.recordedIntrinsics =
            kvtest::TumStretch::intrinsics();
        auto intensity = std::make_shared<CameraImage>(f.frame.grey);
        if (i == lostAt) {
            tracker.reset();
            StatusTracker lost(true);
            relocalizer->processFrameSet(lost, f.frame.frameSet(), {f.up[0], f.up[1], f.up[2]}, true);
            relocalizer->applyLatestResult(lost);
            for (auto& [sample, time] : lost.samples) {
                relocalizer_test::poseError(sample.pose, f.pose, run.handedMetres, run.handedDegrees);
                sample.pose = worldFromScene * sample.pose;
                tracker.applyPoseSample(sample, time);
                ++run.handedOver;
            }
            continue;
        }
        if (i == 0) {
            // The start at ground truth goes the same way as the relocaliser's pose.
            bv::ReferencedPose start;
            start.pose = truth;
            start.frameId = 0;
            tracker.applyPoseSample(start, stretch.frame(i).colourTime);
        }
        Pose3f pose;
        if (!tracker.trackDepthFrame(depth, intensity, pose))
            continue;
        run.estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
        run.truth.emplace_back(truth.m[9], truth.m[10], truth.m[11]);
    }
    return run;
}

// The map of the slow stretch's first half in the scene frame: its depth fused at the ground
// truth into 2 cm voxels and meshed.
bv::BigMesh firstHalfMap(const kvtest::TumStretch& slow)
{
    bv::MapperOptions options;
    options.voxelSize = 0.02f;
    options.depthNoiseCoefficient = 0.012f;
    options.truncationVoxels = 2.5f;
    options.volumeBoundsInVoxels[0] = options.volumeBoundsInVoxels[1] = options.volumeBoundsInVoxels[2] = -1;
    SharedMapMesh published;
    bv::TsdfMapper16 mapper(nullptr, &published, nullptr, options, bv::TsdfOptions());
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    for (size_t i = 0; i < slow.size() / 2; ++i) {
        DepthFrameData loaded;
        CameraImage intensity;
        Pose3f world;
        if (!slow.loadTrackingFrame(i, loaded, intensity) || !slow.groundTruthPose(slow.frame(i).depthTime, world))
            continue;
        DepthFrameData shifts;
        shifts.buildShiftFromMillimeters(loaded.millimeterImage, true, 0, identity);
        mapper.integrateDepthFrame(shifts, relocalizer_test::sceneFromWorld() * world, false);
    }
    mapper.remeshBlocks(true);
    bv::BigMesh mesh;
    mapper.buildMesh(mesh, nullptr);
    return mesh;
}

// The resumed run beside the whole one (metres): both ATEs, and the resumed run's excess in ATE
// and in unaligned distance from the truth after the loss.
struct ResumeFigures {
    double resumedAte = NAN, wholeAte = NAN, ate = NAN, later = NAN;
};

ResumeFigures compareWithTheWholeRun(const DenseRun& whole, const DenseRun& resumed, size_t lostAt)
{
    // The same frames on both runs: the lost frame is missing from the run without the loss too.
    std::vector<Eigen::Vector3d> wholeEstimated = whole.estimated, wholeTruth = whole.truth;
    wholeEstimated.erase(wholeEstimated.begin() + std::ptrdiff_t(lostAt));
    wholeTruth.erase(wholeTruth.begin() + std::ptrdiff_t(lostAt));
    ResumeFigures f;
    if (resumed.estimated.size() != wholeEstimated.size())
        return f;
    f.resumedAte = scenemath::absoluteTrajectoryError(resumed.estimated, resumed.truth);
    f.wholeAte = scenemath::absoluteTrajectoryError(wholeEstimated, wholeTruth);
    f.ate = f.resumedAte - f.wholeAte;
    // Both runs start at ground truth: after the loss, the distance from the truth without any
    // alignment.
    const DenseRun wholeAfter{wholeEstimated, wholeTruth, 0};
    f.later = unalignedError(resumed, lostAt) - unalignedError(wholeAfter, lostAt);
    return f;
}

TEST_F(RelocalizerOnRecordedFrames, DenseTrackerResumesFromTheHandedPose)
{
    constexpr size_t kLostAt = 160;
    const DenseRun whole = trackWithLoss(s_slow, s_relocalizer, kLostAt + s_slow.size());
    const DenseRun resumed = trackWithLoss(s_slow, s_relocalizer, kLostAt);
    ASSERT_EQ(resumed.handedOver, 1u);
    const ResumeFigures plain = compareWithTheWholeRun(whole, resumed, kLostAt);
    ASSERT_FALSE(std::isnan(plain.ate));
    std::printf("dense tracker over the slow stretch, lost at frame %zu, handed a pose %.1f cm and %.2f degrees "
                "off: ATE %.3f cm (%.3f cm without the loss: %.3f cm worse), %.2f cm farther from the truth after it\n",
                kLostAt, resumed.handedMetres * 100, resumed.handedDegrees, plain.resumedAte * 100,
                plain.wholeAte * 100, plain.ate * 100, plain.later * 100);
    EXPECT_LT(resumed.handedMetres, kGoodTranslation);
    EXPECT_LT(resumed.handedDegrees, kGoodRotation);
    // The resumed run re-anchors on the relocalised pose; the whole-run alignment, fitted to the
    // drift before the loss, charges that jump to it.
    EXPECT_LT(plain.ate, 0.015);
    EXPECT_LT(plain.later, 0.01);

    // The same with the relocaliser's pose refined against the map of the first half.
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 scene;
    if (!gl.ready() || !scene.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";
    const bv::BigMesh map = firstHalfMap(s_slow);
    ASSERT_GT(map.faces.size(), 10000u);
    scene.uploadMesh(map, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles | bv::GLMeshBuffers::kNormals);
    EstimationOptions refining = recordedEstimation();
    refining.refineWithMap = true;
    refining.maxRefineTranslation = 0.1f;
    refining.maxRefineRotation = 5.0f;
    Relocalizer refiner(TrainingOptions(), refining, 4);
    bv::MemoryBlockBuffer form;
    ASSERT_EQ(s_relocalizer->serialize(form), s_relocalizer->serializedSize());
    ASSERT_EQ(refiner.deserialize(ByteBuffer::view(form.block().data(), form.block().size()), 0),
              form.block().size());
    refiner.setRenderContext(&scene);
    ASSERT_TRUE(refiner.hasMapRenderer());
    const DenseRun refinedRun = trackWithLoss(s_slow, &refiner, kLostAt);
    ASSERT_EQ(refinedRun.handedOver, 1u);
    const ResumeFigures refined = compareWithTheWholeRun(whole, refinedRun, kLostAt);
    ASSERT_FALSE(std::isnan(refined.ate));
    std::printf("refined against the map (%zu faces): handed a pose %.1f cm and %.2f degrees off: ATE %.3f cm "
                "(%.3f cm worse), %.2f cm farther from the truth after it\n",
                map.faces.size(), refinedRun.handedMetres * 100, refinedRun.handedDegrees, refined.resumedAte * 100,
                refined.ate * 100, refined.later * 100);
    // On these frames the depth aligned onto the fused map settles 1 to 4 cm from the ground truth
    // even where the frame helped build the map, so the refined pose is no nearer the truth than
    // the forest's; the resumed run stays within the same bounds.
    EXPECT_LT(refinedRun.handedMetres, kGoodTranslation);
    EXPECT_LT(refinedRun.handedDegrees, kGoodRotation);
    EXPECT_LT(refined.ate, 0.015);
    EXPECT_LT(refined.later, 0.01);
}

} // namespace
