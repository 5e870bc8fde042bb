// The loop closer's submaps on recorded data (TUM freiburg1_rpy, 240 frames of a handheld Kinect
// over a desk) at the ground-truth poses, a keyframe every 30 frames: every stored frame composes
// back to its world pose, and the global mesh lies on the mesh of one plain TSDF mapper fed the
// same frames. Skipped when the shared data or OpenGL are absent.
#include "loop_closer_scene.h"
#include "tum_dense_tracking.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/geometry/PoseGeometry.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/scene/SharedMapMesh.h"

#include "kvtest/TumStretch.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <unordered_map>

namespace {

constexpr size_t kFramesPerKeyframe = 30;

using kvloop::PosedFrame;

// Vertices of a mesh bucketed by voxel cell.
class VertexGrid
{
public:
    VertexGrid(const bv::BigMesh& mesh, float cell) : m_cell(cell)
    {
        for (const auto& v : mesh.vertices)
            m_cells[key(cellOf(v.x), cellOf(v.y), cellOf(v.z))].push_back(v);
    }
    // The distance from p to the nearest vertex within one cell around it (infinite when none).
    float nearest(const BVVector3<float>& p) const
    {
        float best = INFINITY;
        const int cx = cellOf(p.x), cy = cellOf(p.y), cz = cellOf(p.z);
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const auto found = m_cells.find(key(cx + dx, cy + dy, cz + dz));
                    if (found == m_cells.end())
                        continue;
                    for (const auto& q : found->second)
                        best = std::min(best, std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) +
                                                        (p.z - q.z) * (p.z - q.z)));
                }
        return best;
    }

private:
    int cellOf(float v) const { return int(std::floor(v / m_cell)); }
    static int64_t key(int x, int y, int z)
    {
        return (int64_t(x & 0x1fffff) << 42) | (int64_t(y & 0x1fffff) << 21) | int64_t(z & 0x1fffff);
    }
    float m_cell;
    std::unordered_map<int64_t, std::vector<BVVector3<float>>> m_cells;
};

// Share of a's vertices within `distance` of one of b's.
double shareWithin(const bv::BigMesh& a, const bv::BigMesh& b, float distance)
{
    const VertexGrid grid(b, distance);
    size_t near = 0;
    for (const auto& v : a.vertices)
        near += grid.nearest(v) <= distance;
    return a.vertices.empty() ? 0.0 : double(near) / double(a.vertices.size());
}

// The stretch, a loop closer in mode 2 on an engine renderer that shows no model (the map is all
// there is to render), and one plain TSDF mapper to compare with.
class LoopCloserTum : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
            GTEST_SKIP() << "no recorded TUM stretch at " << kvtest::TumStretch::slowStretchPath();
        if (!f.engine.ready)
            GTEST_SKIP() << "no OpenGL on this machine";
        ASSERT_TRUE(f.ready);
        ASSERT_EQ(stretch.size(), 240u);
    }

    kvtest::TumStretch stretch;
    kvloop::SceneCloser f{2, false};
    SharedMapMesh referenceMesh;
    bv::TsdfMapper16 reference{nullptr, &referenceMesh, nullptr, kvloop::submapMapperOptions(), bv::TsdfOptions()};
};

} // namespace

TEST_F(LoopCloserTum, StoredFramesComposeBackAndTheGlobalMeshMatchesOneMapper)
{
    LoopCloser& closer = *f.closer;
    std::vector<Pose3f> poses;
    for (size_t i = 0; i < stretch.size(); ++i) {
        const PosedFrame frame = kvloop::tumShiftFrame(stretch, i);
        ASSERT_NE(frame.depth, nullptr) << "frame " << i;
        poses.push_back(frame.pose);
        TrackedFrameResult result;
        result.status = 4;
        result.pose.pose = frame.pose;
        result.pose.frameId = 0;
        result.depthFrame = frame.depth;
        ASSERT_TRUE(closer.enqueueFrameTask([&closer, result, i] {
            if (i % kFramesPerKeyframe == 0) {
                kvloop::changeKeyframe(closer, result);
            }
            closer.integrateFrame(result);
        }));
        reference.integrateDepthFrame(*frame.depth, frame.pose, false);
    }
    closer.waitForTasks(2);

    // The global volume saw every frame: its mesh lies within a voxel of the plain mapper's.
    bv::BigMesh global, single;
    f.onWorkQueue([&] {
        bv::VolumetricMapper& volume = *closer.globalModel()->volume;
        volume.remeshBlocks(true);
        volume.buildMesh(global, nullptr);
    });
    reference.remeshBlocks(true);
    reference.buildMesh(single, nullptr);
    ASSERT_GT(single.vertices.size(), 50000u);
    const double globalOnSingle = shareWithin(global, single, kvloop::kVoxelSize);
    const double singleOnGlobal = shareWithin(single, global, kvloop::kVoxelSize);
    std::printf("global mesh %zu vertices, single mapper %zu; within a voxel: %.4f and %.4f; within two: "
                "%.4f and %.4f\n",
                global.vertices.size(), single.vertices.size(), globalOnSingle, singleOnGlobal,
                shareWithin(global, single, 2 * kvloop::kVoxelSize), shareWithin(single, global, 2 * kvloop::kVoxelSize));
    // The global volume takes each frame as the increment of the current keyframe's volume (so that
    // it stays the sum of the submaps the volume algebra adds and withdraws), which a fresh
    // keyframe volume makes differ from one running volume at the edges of what it saw: the plain
    // mapper's surface lies on the global one, and the global one on the plain one but for a
    // fringe of at most a few per cent a voxel or two away. One keyframe for all the frames gives
    // identical meshes.
    EXPECT_GE(singleOnGlobal, 0.98);
    EXPECT_GE(globalOnSingle, 0.93);
    EXPECT_GE(shareWithin(global, single, 2 * kvloop::kVoxelSize), 0.98);

    // Every stored frame, composed with its keyframe's pose, is back at its world pose.
    const auto& keyframes = closer.poseGraph()->keyframes();
    ASSERT_EQ(keyframes.size(), 8u);
    ASSERT_EQ(closer.poseGraph()->edges().size(), 7u);
    float worst = 0.0f;
    for (size_t k = 0; k < keyframes.size(); ++k) {
        const LoopClosureKeyframe& keyframe = *keyframes[k];
        ASSERT_EQ(keyframe.posedFrames.size(), kFramesPerKeyframe) << "keyframe " << k;
        for (size_t j = 0; j < keyframe.posedFrames.size(); ++j) {
            const Pose3f back = keyframe.pose * keyframe.posedFrames[j].relativePose;
            const Pose3f& truth = poses[k * kFramesPerKeyframe + j];
            for (int e = 0; e < 12; ++e)
                worst = std::max(worst, std::fabs(back.m[e] - truth.m[e]));
        }
    }
    std::printf("largest difference of a stored frame's composed pose from its world pose: %.3g\n", double(worst));
    EXPECT_LE(worst, 1e-5f);
    // The finished keyframes kept the pixels of their first frame only.
    EXPECT_EQ(f.host.records().size(), 7u);
    EXPECT_TRUE(keyframes[0]->posedFrames[0].hasDepthPixels());
    EXPECT_FALSE(keyframes[0]->posedFrames[5].hasDepthPixels());

}

namespace {

// A colour payload holding a luma image (camera kind 0, its intrinsics and time).
std::shared_ptr<ColorFrameData> colourOf(const CameraImage& luma)
{
    auto colour = ColorFrameData::create();
    colour->allocatePlanes(luma.width, luma.height);
    CameraImage& plane = *colour->sharedImage();
    for (int32_t y = 0; y < luma.height; ++y)
        std::copy(luma.pixels.data() + y * luma.stride, luma.pixels.data() + y * luma.stride + luma.width,
                  plane.pixels.data() + y * plane.stride);
    ImageMetadata metadata;
    metadata.intrinsics = luma.metadata.intrinsics;
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    metadata.timestamp = luma.metadata.timestamp;
    colour->setMetadata(metadata);
    return colour;
}

double rotationDegrees(const Pose3f& a, const Pose3f& b)
{
    const PoseDifference d = poseDifference(a, b);
    return std::acos(std::max(-1.0, std::min(1.0, double(d.cosAngle)))) * 180.0 / M_PI;
}

} // namespace

// The live path over the stretch: keyframes on 15 degrees of full rotation, the relocaliser
// keyframes of keyframe 0 in the index as the back end adds them; frame 235 (a few degrees and
// centimetres from frame 0) handed over as lost relocalises near its ground truth and makes
// keyframe 0 current again.
TEST_F(LoopCloserTum, ALostFrameNearTheStartRelocalisesIntoTheFirstKeyframe)
{
    f.host.options.keyframeHeadingOnly = false;
    f.host.options.keyframeRelocalizationSettings.inputMode = 1;
    ASSERT_TRUE(f.closer->setUp(kvloop::tsdfFactory(), &f.engine.renderer));
    LoopCloser& closer = *f.closer;
    int indexed = 0;
    for (size_t i = 0; i < stretch.size(); ++i) {
        const PosedFrame frame = kvloop::tumShiftFrame(stretch, i);
        ASSERT_NE(frame.depth, nullptr) << "frame " << i;
        DepthFrameData unused;
        CameraImage luma;
        ASSERT_TRUE(stretch.loadTrackingFrame(i, unused, luma));
        TrackedFrameResult result;
        result.status = 4;
        result.pose.pose = frame.pose;
        result.pose.frameId = 0;
        result.depthFrame = frame.depth;
        result.colorFrame = colourOf(luma);
        ASSERT_TRUE(closer.addResult(result, false));
        reference.integrateDepthFrame(*frame.depth, frame.pose, false);
        closer.waitForTasks(2);
        // The back end's relocaliser-keyframe task: every fifth frame of keyframe 0.
        LoopClosureKeyframe* current = closer.currentKeyframe();
        float down[3];
        if (current && current->index == 0 && i % 5 == 0 && stretch.gravityInCameraAt(luma.metadata.timestamp, down)) {
            DepthImage& depth = frame.depth->millimeterImage;
            depth.metadata = frame.depth->metadata;
            auto grey = std::make_shared<CameraImage>();
            result.colorFrame->copyPixelsTo(*grey);
            if (closer.keyframeIndex()->insertKeyframe(int64_t(i), depth, grey, {down[0], down[1], down[2]},
                                                       frame.pose, nullptr, true)) {
                ASSERT_TRUE(closer.addRelocalizerTrainingImage(int64_t(i), frame.pose));
                ++indexed;
            }
        }
    }
    const size_t keyframes = closer.poseGraph()->keyframes().size();
    std::printf("%zu keyframes, %d relocaliser keyframes of keyframe 0\n", keyframes, indexed);
    ASSERT_GT(keyframes, 3u);
    ASSERT_GT(indexed, 2);
    ASSERT_NE(closer.currentKeyframe()->index, 0);

    // The published mesh: the global volume's, which holds the keyframes around the current one.
    bv::BigMesh global, single;
    f.onWorkQueue([&] {
        std::lock_guard<std::recursive_mutex> lock(closer.globalModel()->mesh->lock);
        global = *closer.globalModel()->mesh;
    });
    {
        std::lock_guard<std::recursive_mutex> lock(f.host.publishedMesh.lock);
        std::lock_guard<std::recursive_mutex> globalLock(closer.globalModel()->mesh->lock);
        EXPECT_EQ(f.host.publishedMesh.updateCount, closer.globalModel()->mesh->updateCount);
    }
    reference.remeshBlocks(true);
    reference.buildMesh(single, nullptr);
    const double globalOnSingle = shareWithin(global, single, kvloop::kVoxelSize);
    std::printf("published mesh %zu vertices, single mapper %zu; within a voxel of it: %.4f, within two: %.4f\n",
                global.vertices.size(), single.vertices.size(), globalOnSingle,
                shareWithin(global, single, 2 * kvloop::kVoxelSize));
    // Seventeen keyframes, each fused as the increment of a fresh keyframe volume and withdrawn
    // again once out of range, leave a wider fringe than one keyframe switch every 30 frames.
    EXPECT_GT(global.vertices.size(), 10000u);
    EXPECT_GE(globalOnSingle, 0.8);
    EXPECT_GE(shareWithin(global, single, 2 * kvloop::kVoxelSize), 0.95);

    // Frame 235 as lost.
    const size_t lostIndex = 235;
    const PosedFrame lost = kvloop::tumShiftFrame(stretch, lostIndex);
    DepthFrameData unused;
    CameraImage luma;
    ASSERT_TRUE(stretch.loadTrackingFrame(lostIndex, unused, luma));
    float down[3];
    ASSERT_TRUE(stretch.gravityInCameraAt(luma.metadata.timestamp, down));
    lost.depth->millimeterImage.metadata = lost.depth->metadata;
    ASSERT_TRUE(closer.relocalize(*lost.depth, lost.depth.get(), colourOf(luma), down));
    closer.waitForTasks(2);
    const Relocalization found = closer.relocalization();
    ASSERT_TRUE(found.isValid());
    const float dx = found.cameraPose.m[9] - lost.pose.m[9], dy = found.cameraPose.m[10] - lost.pose.m[10],
                dz = found.cameraPose.m[11] - lost.pose.m[11];
    const double distance = std::sqrt(double(dx * dx + dy * dy + dz * dz));
    const double angle = rotationDegrees(found.cameraPose, lost.pose);
    std::printf("frame 235 relocalised %.4f m and %.3f degrees from its ground truth, entry %lld\n", distance, angle,
                static_cast<long long>(found.key));
    EXPECT_LT(distance, 0.05);
    EXPECT_LT(angle, 5.0);
    EXPECT_EQ(closer.keyframeOfRelocalizerKey(found.key), 0);
    EXPECT_EQ(closer.currentKeyframe()->index, 0);
}

namespace {

std::vector<Eigen::Vector3d> positionsOf(const std::vector<Pose3f>& poses)
{
    std::vector<Eigen::Vector3d> out;
    for (const Pose3f& pose : poses)
        out.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
    return out;
}

} // namespace

// The stretch's return: keyframes on 15 degrees of full rotation, fed either at the ground-truth
// poses moved by a drift that grows evenly to 10 cm (sideways) and 5 degrees (about the world's
// up) by the last frame, or at the landed dense depth tracker's poses. The views that come back to
// the start are closed against keyframe 0 and the keyframe ATE falls. Each loop edge's distance
// from the ground truth's relative pose is printed: with the drift the edges miss it by about 1.5
// degrees, which is why the ATE keeps about 40 % of the drift's.
class LoopCloserTumReturn : public LoopCloserTum, public ::testing::WithParamInterface<bool>
{
};

INSTANTIATE_TEST_SUITE_P(Poses, LoopCloserTumReturn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "DenseTracker" : "DriftedTruth");
                         });

TEST_P(LoopCloserTumReturn, TheReturnClosesAgainstTheFirstKeyframe)
{
    const bool tracked = GetParam();
    f.host.options.keyframeHeadingOnly = false;
    ASSERT_TRUE(f.closer->setUp(kvloop::tsdfFactory(), &f.engine.renderer));
    LoopCloser& closer = *f.closer;
    // The world's up from the first frame's gravity.
    DepthFrameData unused;
    CameraImage luma;
    ASSERT_TRUE(stretch.loadTrackingFrame(0, unused, luma));
    const PosedFrame first = kvloop::tumShiftFrame(stretch, 0);
    float down[3];
    ASSERT_TRUE(stretch.gravityInCameraAt(luma.metadata.timestamp, down));
    BVVector3<float> up{0, 0, 0};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            (&up.x)[r] -= first.pose.r(r, c) * down[c];
    const float upLength = std::sqrt(up.x * up.x + up.y * up.y + up.z * up.z);
    ASSERT_GT(upLength, 0.5f);
    // Frame index → the dense tracker's pose.
    std::unordered_map<size_t, Pose3f> trackedPoses;
    if (tracked) {
        for (const kvtum::TrackedFrame& frame : kvtum::trackStretch(stretch))
            trackedPoses[frame.index] = frame.tracked;
        ASSERT_GT(trackedPoses.size(), stretch.size() * 9 / 10);
    }

    std::vector<Pose3f> truths, fed;
    const size_t last = stretch.size() - 1;
    for (size_t i = 0; i < stretch.size(); ++i) {
        const PosedFrame frame = kvloop::tumShiftFrame(stretch, i);
        ASSERT_NE(frame.depth, nullptr) << "frame " << i;
        ASSERT_TRUE(stretch.loadTrackingFrame(i, unused, luma));
        Pose3f pose;
        if (tracked) {
            const auto found = trackedPoses.find(i);
            if (found == trackedPoses.end())
                continue;
            pose = found->second;
        } else {
            const double share = double(i) / double(last);
            const float half = float(5.0 * share * M_PI / 360.0);
            const float s = std::sin(half) / upLength;
            const Pose3f drift = Pose3f::fromTranslationAndQuaternion({float(0.1 * share), 0.0f, 0.0f},
                                                                      {up.x * s, up.y * s, up.z * s, std::cos(half)});
            pose = drift * frame.pose;
        }
        TrackedFrameResult result;
        result.status = 4;
        result.pose.pose = pose;
        result.pose.frameId = 0;
        result.depthFrame = frame.depth;
        result.colorFrame = colourOf(luma);
        if (stretch.gravityInCameraAt(luma.metadata.timestamp, down))
            std::copy(down, down + 3, result.gravity);
        const size_t before = closer.poseGraph()->keyframes().size();
        f.host.frames = int32_t(i) + 1;
        ASSERT_TRUE(closer.addResult(result, false));
        closer.waitForTasks(2);
        if (closer.poseGraph()->keyframes().size() > before) {
            truths.push_back(frame.pose);
            fed.push_back(pose);
        }
    }
    const PoseGraph& graph = *closer.poseGraph();
    ASSERT_EQ(graph.keyframes().size(), truths.size());
    std::vector<Pose3f> corrected;
    for (const auto& keyframe : graph.keyframes())
        corrected.push_back(keyframe->pose);
    size_t loops = 0, loopsToFirst = 0;
    for (const auto& edge : graph.edges()) {
        if (edge.type != PoseGraph::kLoopClosureEdge)
            continue;
        ++loops;
        loopsToFirst += edge.from == 0 || edge.to == 0;
        const Pose3f truth = truths[size_t(edge.from)].inversed() * truths[size_t(edge.to)];
        const Pose3f error = truth.inversed() * edge.relativePose;
        std::printf("loop %d -> %d: %.2f cm, %.2f degrees off the truth\n", edge.from, edge.to,
                    100.0 * std::sqrt(double(error.m[9]) * error.m[9] + double(error.m[10]) * error.m[10] +
                                      double(error.m[11]) * error.m[11]),
                    rotationDegrees(error, Pose3f::identity()));
    }
    const double before = scenemath::absoluteTrajectoryError(positionsOf(fed), positionsOf(truths));
    const double after = scenemath::absoluteTrajectoryError(positionsOf(corrected), positionsOf(truths));
    std::printf("TUM return (%s): %zu keyframes, %zu loop edges (%zu to keyframe 0), %d graph updates; keyframe ATE "
                "%.2f cm -> %.2f cm\n",
                tracked ? "dense tracker" : "drifted truth", truths.size(), loops, loopsToFirst, f.host.graphUpdates,
                before * 100.0, after * 100.0);
    EXPECT_GE(loopsToFirst, 1u);
    // The tracker's own error is partly in the frames the keyframes' submaps are made of, and some
    // of its loops are measured a few degrees off: the ATE falls, but less.
    EXPECT_LT(after, tracked ? before : before / 2.0);
}
