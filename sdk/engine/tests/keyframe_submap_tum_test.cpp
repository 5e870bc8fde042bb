// The keyframe submap's volume operations on a recorded TUM stretch played from its BVR recording,
// at ground-truth poses: the first 30 frames make one submap of 2 cm voxels whose re-fusion,
// previews, compaction and tear-down are checked against the geometry they should give.

#include "KeyframeSubmaps.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/TumStretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {
namespace submaptum {

constexpr float kVoxel = enginetest::kSubmapVoxel;
constexpr size_t kSubmapFrames = 30;

// Vertices hashed by cell for nearest-vertex queries within one cell.
class VertexGrid
{
public:
    VertexGrid(const std::vector<bv::BigMesh::Point3>& points, float cell) : m_cell(cell), m_points(points)
    {
        for (size_t i = 0; i < points.size(); ++i)
            m_cells[key(cellOf(points[i].x), cellOf(points[i].y), cellOf(points[i].z))].push_back(i);
    }
    float nearest(const bv::BigMesh::Point3& p) const
    {
        float best = INFINITY;
        const int64_t cx = cellOf(p.x), cy = cellOf(p.y), cz = cellOf(p.z);
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    auto it = m_cells.find(key(cx + dx, cy + dy, cz + dz));
                    if (it == m_cells.end())
                        continue;
                    for (size_t i : it->second) {
                        const auto& q = m_points[i];
                        best = std::min(best, std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) +
                                                        (p.z - q.z) * (p.z - q.z)));
                    }
                }
        return best;
    }

private:
    int64_t cellOf(float v) const { return int64_t(std::floor(v / m_cell)); }
    static int64_t key(int64_t x, int64_t y, int64_t z) { return (x * 73856093) ^ (y * 19349663) ^ (z * 83492791); }
    float m_cell;
    std::vector<bv::BigMesh::Point3> m_points;
    std::unordered_map<int64_t, std::vector<size_t>> m_cells;
};

// Share of a's vertices within `distance` of one of b's.
double shareWithin(const std::vector<bv::BigMesh::Point3>& a, const std::vector<bv::BigMesh::Point3>& b,
                   float distance)
{
    const VertexGrid grid(b, distance);
    size_t near = 0;
    for (const auto& v : a)
        near += grid.nearest(v) <= distance;
    return a.empty() ? 0.0 : double(near) / double(a.size());
}

std::vector<bv::BigMesh::Point3> verticesOf(SharedMapMesh& mesh)
{
    std::lock_guard<std::recursive_mutex> lock(mesh.lock);
    return mesh.vertices;
}

std::vector<bv::BigMesh::Point3> moved(const std::vector<bv::BigMesh::Point3>& points, const Pose3f& by)
{
    std::vector<bv::BigMesh::Point3> out;
    out.reserve(points.size());
    for (const auto& p : points)
        out.push_back(by * p);
    return out;
}

Pose3f knownCorrection()
{
    const float half = 0.5f * 10.0f * float(M_PI) / 180.0f; // 10 degrees about y
    return Pose3f::fromTranslationAndQuaternion({0.30f, -0.10f, 0.20f}, {0.0f, std::sin(half), 0.0f, std::cos(half)});
}

class KeyframeSubmapTum : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kvtest::TumStretch stretch;
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
            return;
        s_played = std::make_unique<enginetest::PlayedStretch>(enginetest::playAtTruePoses(
            stretch, tumplayback::scratchPath("keyframe_submap_tum.bvr"), 256, kVoxel));
    }
    static void TearDownTestSuite() { s_played.reset(); }

    void SetUp() override
    {
        if (!s_played)
            GTEST_SKIP() << "no recorded TUM stretch at " << kvtest::TumStretch::slowStretchPath();
        ASSERT_GE(s_played->depth.size(), kSubmapFrames);
        if (!gl.ready() || !renderer.initialize(gl.context()))
            GTEST_SKIP() << "no OpenGL on this machine";
    }

    // A submap of frames [first, first + count) at the first frame's pose, each frame a copy of
    // the played one, fused and published.
    std::unique_ptr<LoopClosureKeyframe> makeSubmap(size_t first = 0, size_t count = kSubmapFrames)
    {
        auto keyframe = enginetest::submapOf(*s_played, first, count, &renderer, true);
        for (PosedDepthFrame& frame : keyframe->posedFrames)
            frame.colorFrame = std::make_shared<ColorFrameData>();
        keyframe->refuseAtPose(keyframe->pose);
        return keyframe;
    }

    static std::unique_ptr<enginetest::PlayedStretch> s_played;
    kvgltest::OffscreenGL gl{8, 8};
    bv::MeshRendererVboGLES2 renderer;
};

std::unique_ptr<enginetest::PlayedStretch> KeyframeSubmapTum::s_played;

TEST_F(KeyframeSubmapTum, ReintegrationUnderACorrectionMovesTheMeshByItAndRepublishes)
{
    auto keyframe = makeSubmap();
    const auto before = verticesOf(*keyframe->mesh);
    ASSERT_GT(before.size(), 10000u);
    const Pose3f correction = knownCorrection();
    keyframe->poseUpdated = true;
    keyframe->refuseAtPose(correction * keyframe->pose);
    EXPECT_FALSE(keyframe->poseUpdated);
    EXPECT_EQ(keyframe->posedFrames.size(), kSubmapFrames);
    {
        std::lock_guard<std::recursive_mutex> lock(keyframe->mesh->lock);
        EXPECT_TRUE(keyframe->mesh->changed);
        EXPECT_EQ(keyframe->mesh->updateCount, 1); // one publication of the re-fused volume
    }
    const auto after = verticesOf(*keyframe->mesh);
    const auto expected = moved(before, correction);
    const double share = shareWithin(after, expected, kVoxel);
    std::printf("re-fused submap: %zu vertices, %.4f within a voxel of the moved mesh\n", after.size(), share);
    EXPECT_GE(share, 0.95);
    EXPECT_GE(shareWithin(expected, after, kVoxel), 0.95);
    // Not where it was.
    EXPECT_LT(shareWithin(after, before, kVoxel), 0.5);
}

TEST_F(KeyframeSubmapTum, CompactionKeepsASingleFrameAndDropsTheOldestOfTwo)
{
    auto keyframe = makeSubmap(0, 2);
    const auto second = keyframe->posedFrames[1].depthFrame;
    keyframe->compactPosedFrames(false);
    ASSERT_EQ(keyframe->posedFrames.size(), 1u);
    EXPECT_EQ(keyframe->posedFrames[0].depthFrame, second);
    keyframe->compactPosedFrames(false);
    ASSERT_EQ(keyframe->posedFrames.size(), 1u);

    // Releasing keeps the list's length; the played frames carry no raw depth kind, so their
    // millimetres are their only copy and stay.
    auto three = makeSubmap(0, 3);
    ASSERT_EQ(three->posedFrames[1].depthFrame->kind, nullptr);
    three->compactPosedFrames(true);
    ASSERT_EQ(three->posedFrames.size(), 3u);
    for (const PosedDepthFrame& frame : three->posedFrames)
        EXPECT_TRUE(frame.hasDepthPixels());
}

TEST_F(KeyframeSubmapTum, PresentMillimetresAreFusedAsTheyAre)
{
    // One frame whose millimetre image was pushed 30 cm farther than its raw depth says.
    auto pushed = makeSubmap(0, 1);
    DepthImage& image = pushed->posedFrames[0].depthFrame->millimeterImage;
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            float& mm = image.row(y)[x];
            if (std::isfinite(mm) && mm > 0)
                mm += 300.0f;
        }
    pushed->refuseAtPose(pushed->pose);
    auto plain = makeSubmap(0, 1);
    const Pose3f toCamera = plain->pose.inversed();
    auto meanDepth = [&](LoopClosureKeyframe& k) {
        double sum = 0;
        const auto points = verticesOf(*k.mesh);
        for (const auto& p : points)
            sum += (toCamera * p).z;
        return points.empty() ? NAN : sum / double(points.size());
    };
    // A conversion would have brought the depth back to the plain frame's; the far points that
    // the push takes beyond the mapper's range keep the mean shift below the full 30 cm.
    EXPECT_GT(meanDepth(*pushed) - meanDepth(*plain), 0.15);
}

TEST_F(KeyframeSubmapTum, APreviewSeriesClonesOnceRebuildsFromOneReferenceAndLeavesNone)
{
    auto keyframe = makeSubmap();
    const auto original = verticesOf(*keyframe->mesh);
    const Pose3f start = keyframe->pose;
    const Pose3f corrections[3] = {Pose3f::fromTranslation(0.1f, 0, 0), Pose3f::fromTranslation(0, 0.2f, 0),
                                   knownCorrection()};
    EXPECT_EQ(keyframe->sourceVolume(), nullptr);
    bv::VolumetricMapper* reference = nullptr;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const bool keep = i < 2;
        keyframe->transformVolume(corrections[i] * start, keep);
        if (i == 0)
            reference = keyframe->sourceVolume();
        if (keep) {
            ASSERT_NE(reference, nullptr);
            EXPECT_EQ(keyframe->sourceVolume(), reference) << "one clone for the series";
        } else {
            EXPECT_EQ(keyframe->sourceVolume(), nullptr);
        }
        // Each preview is the reference moved by its own correction, not by the ones before.
        const auto now = verticesOf(*keyframe->mesh);
        EXPECT_GE(shareWithin(now, moved(original, corrections[i]), 1.5f * kVoxel), 0.9);
        EXPECT_EQ(keyframe->integratedPose.m[9], (corrections[i] * start).m[9]);
    }
}

TEST_F(KeyframeSubmapTum, ReleasingFramesAndTearingDownFreeEverything)
{
    auto keyframe = makeSubmap();
    keyframe->releaseColorFrames();
    std::vector<std::weak_ptr<DepthFrameData>> frames;
    for (const PosedDepthFrame& frame : keyframe->posedFrames) {
        EXPECT_EQ(frame.colorFrame, nullptr);
        frames.push_back(frame.depthFrame);
    }
    keyframe->transformVolume(knownCorrection() * keyframe->pose, true);
    ASSERT_NE(keyframe->sourceVolume(), nullptr);
    keyframe->releaseVolume();
    EXPECT_EQ(keyframe->mapper, nullptr);
    EXPECT_EQ(keyframe->sourceVolume(), nullptr);
    EXPECT_EQ(keyframe->mesh, nullptr);
    EXPECT_EQ(keyframe->renderer, nullptr);
    EXPECT_TRUE(keyframe->posedFrames.empty());
    for (const auto& frame : frames)
        EXPECT_TRUE(frame.expired());
}

} // namespace submaptum
} // namespace
