// Face labelling for texturing (best views, favouring, normalisation, MRF nodes and the graph
// cut) and the atlas packer's placements, splits and growth.

#include <marv/color/mrf_labelling.h>
#include <marv/color/seamless_montage_texture_mapper.h>
#include <marv/color/texture_atlas_packer.h>

#include <testsupport/LogCapture.h>

#include <ntk/geometry/bounding_box.h>
#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A strip of faces 0..n-1, each the neighbour of the next, facing +z, with the given views.
std::vector<marv::FaceInfo> strip(const std::vector<std::vector<marv::ViewScore>>& views)
{
    std::vector<marv::FaceInfo> faces(views.size());
    for (size_t f = 0; f < views.size(); ++f) {
        faces[f].views = views[f];
        faces[f].normal = cv::Point3f(0, 0, 1);
        if (f > 0)
            faces[f].neighbours.push_back(int(f) - 1);
        if (f + 1 < views.size())
            faces[f].neighbours.push_back(int(f) + 1);
    }
    return faces;
}

TEST(MrfLabelling, bestViewsFavouringAndNormalisation)
{
    std::vector<marv::FaceInfo> faces = strip({
        {{5, true}, {5, true}},            // tie: keyframe 0
        {{1, false}, {3, true}},           // only keyframe 1 sees it
        {{0, false}, {0, false}},          // unseen: stays -1
        {{8, true}, {2, true}, {4, true}}, // best 0, others become 0.1 after favouring
        {{0, true}, {0, true}},            // all scores 0: normalised to 0
    });
    marv::selectBestViews(faces);
    EXPECT_EQ(faces[0].label, 0);
    EXPECT_EQ(faces[1].label, 1);
    EXPECT_EQ(faces[2].label, -1);
    EXPECT_EQ(faces[3].label, 0);
    marv::favorKeyframe(faces, 0);
    EXPECT_FLOAT_EQ(faces[3].views[1].score, 0.1f);
    EXPECT_FLOAT_EQ(faces[3].views[2].score, 0.1f);
    EXPECT_FLOAT_EQ(faces[1].views[1].score, 3.f); // best seen by another keyframe: unchanged
    marv::normalizeScores(faces);
    EXPECT_FLOAT_EQ(faces[3].views[0].score, 1.f);
    EXPECT_FLOAT_EQ(faces[3].views[1].score, 0.1f / 8);
    EXPECT_FLOAT_EQ(faces[1].views[0].score, 1.f); // invisible views are left alone
    EXPECT_FLOAT_EQ(faces[4].views[0].score, 0.f);

    // The all-zero face still becomes a node, with cost 1 per visible keyframe.
    std::vector<marv::MrfNode> nodes;
    std::vector<int> faceToNode;
    marv::computeMRFNodes(faces, nodes, faceToNode);
    EXPECT_EQ(faceToNode[2], -1);
    ASSERT_GE(faceToNode[4], 0);
    EXPECT_FLOAT_EQ(nodes[size_t(faceToNode[4])].cost[0].score, 1.f);
}

TEST(MrfLabelling, nodesGroupAlikeFacesOnly)
{
    const std::vector<marv::ViewScore> both = {{1, true}, {0.5f, true}};
    const std::vector<marv::ViewScore> first = {{1, true}, {0, false}};
    std::vector<marv::FaceInfo> faces = strip({both, both, first, both, both});
    for (auto& f : faces)
        f.label = 0;
    // Face 4 turns by 40 degrees from face 3: a node of its own.
    faces[4].normal = cv::Point3f(std::sin(0.698f), 0, std::cos(0.698f));
    std::vector<marv::MrfNode> nodes;
    std::vector<int> faceToNode;
    marv::computeMRFNodes(faces, nodes, faceToNode);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(faceToNode, (std::vector<int>{0, 0, 1, 2, 3}));
    EXPECT_EQ(nodes[0].faces.size(), 2u);
    EXPECT_FLOAT_EQ(nodes[0].cost[1].score, 1.f); // (1 - 0.5) twice
    EXPECT_EQ(nodes[0].neighbours.at(1), 1);
    EXPECT_EQ(nodes[2].neighbours.at(1), 1);
    EXPECT_EQ(nodes[2].neighbours.at(3), 1);
    EXPECT_EQ(nodes[1].label, 0);

    // No labelled face: no node.
    std::vector<marv::FaceInfo> unseen = strip({{{0, false}}, {{0, false}}});
    marv::computeMRFNodes(unseen, nodes, faceToNode);
    EXPECT_TRUE(nodes.empty());
}

TEST(MrfLabelling, graphCutRemovesASmallSeamIsland)
{
    // A run of faces best seen by keyframe 0, with one face in the middle slightly better in
    // keyframe 1 and at a different angle (its own node): its seams cost more than the gain.
    std::vector<std::vector<marv::ViewScore>> views(7, {{1.f, true}, {0.9f, true}});
    views[3] = {{0.95f, true}, {1.f, true}};
    std::vector<marv::FaceInfo> faces = strip(views);
    faces[3].normal = cv::Point3f(0, std::sin(0.7f), std::cos(0.7f));
    faces.push_back(marv::FaceInfo());
    faces.back().views = {{0, false}, {0, false}};
    marv::selectBestViews(faces);
    EXPECT_EQ(faces[3].label, 1);
    marv::refineLabelsWithMrf(faces, 2);
    for (size_t f = 0; f < 7; ++f)
        EXPECT_EQ(faces[f].label, 0) << "face " << f;
    EXPECT_EQ(faces[7].label, -1);

    // One keyframe: the best-view labels stay.
    std::vector<marv::FaceInfo> single = strip({{{1, true}}, {{1, true}}});
    marv::selectBestViews(single);
    marv::refineLabelsWithMrf(single, 1);
    EXPECT_EQ(single[0].label, 0);
}

TEST(TextureAtlasPacker, placementsAndSplits)
{
    marv::TextureAtlasPacker packer(2048);
    cv::Point corner;
    ASSERT_TRUE(packer.place(100, 50, corner));
    EXPECT_EQ(corner, cv::Point(0, 0));
    EXPECT_EQ(packer.freeRectangles(), (std::vector<cv::Rect>{{0, 50, 2048, 1998}, {100, 0, 1948, 50}}));
    // The next split goes the other way: a below strip as wide as the patch.
    ASSERT_TRUE(packer.place(1948, 50, corner)); // exact fit of the right strip
    EXPECT_EQ(corner, cv::Point(100, 0));
    EXPECT_EQ(packer.freeRectangles(), (std::vector<cv::Rect>{{0, 50, 2048, 1998}}));
    EXPECT_FALSE(packer.place(2049, 1, corner));

    marv::TextureAtlasPacker exact(64);
    ASSERT_TRUE(exact.place(64, 64, corner));
    EXPECT_TRUE(exact.freeRectangles().empty());
}

TEST(TextureAtlasPacker, policiesGrowTheAtlas)
{
    // Policy A: the offset maps source pixels to the atlas; pixels outside the image repeat the
    // border; too much area doubles the side.
    cv::Mat3b image(10, 10, cv::Vec3b(1, 2, 3));
    image(0, 0) = cv::Vec3b(9, 9, 9);
    std::vector<marv::PackedPatch> patches(1);
    patches[0].source = cv::Rect(-2, -2, 5, 5);
    patches[0].sortArea = 25;
    cv::Mat3b atlas = marv::packPatchesDoubling(patches, {image});
    EXPECT_EQ(atlas.rows, 2048);
    EXPECT_EQ(patches[0].offset, cv::Point(2, 2));
    EXPECT_EQ(atlas(0, 0), cv::Vec3b(9, 9, 9)); // clamped to the corner pixel
    EXPECT_EQ(atlas(2, 2), cv::Vec3b(9, 9, 9));
    EXPECT_EQ(atlas(3, 3), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(atlas(10, 10), cv::Vec3b(0, 0, 0));

    std::vector<marv::PackedPatch> big(5);
    for (auto& p : big) {
        p.source = cv::Rect(0, 0, 1100, 1100);
        p.sortArea = 1100 * 1100;
    }
    atlas = marv::packPatchesDoubling(big, std::vector<cv::Mat3b>(5));
    EXPECT_EQ(atlas.rows, 4096);
    try {
        marv::packPatchesInto(big, std::vector<cv::Mat3b>(5), 2048);
        ADD_FAILURE() << "no error";
    } catch (const ntk::exception& error) {
        EXPECT_NE(std::string(error.what()).find("Could not pack patch: rectangle [0 0 1100 1100] is too big!"),
                  std::string::npos);
    }

    // Policy B: 1024, then 1126, 1238, 1361 ..., rounded up to a power of two.
    struct Case
    {
        int size;
        int expectedSide;
    };
    for (const Case c : {Case{1000, 1024}, Case{1100, 2048}, Case{1300, 2048}, Case{1361, 2048}}) {
        std::vector<marv::PackedPatch> one(1);
        one[0].source = cv::Rect(0, 0, c.size, c.size);
        EXPECT_EQ(marv::packPatchesGrowing(one), c.expectedSide) << c.size;
    }
    marv::TextureAtlasPacker growing(1024);
    for (int side : {1126, 1238, 1361}) {
        growing.grow();
        EXPECT_EQ(growing.side(), side);
    }
    // Growth makes room even when every free rectangle was used up exactly.
    marv::TextureAtlasPacker full(100);
    cv::Point corner;
    ASSERT_TRUE(full.place(100, 100, corner));
    full.grow();
    EXPECT_TRUE(full.place(10, 10, corner));
}

TEST(TextureAtlasPacker, discBoxesGrowFromAPoint)
{
    // The box that measures a disc of unseen faces.
    ntk::Box3f box;
    ASSERT_TRUE(box.isEmpty());
    box.extend(cv::Point3f(1, 2, 3));
    EXPECT_EQ(cv::Point3f(box.x, box.y, box.z), cv::Point3f(1, 2, 3));
    EXPECT_FLOAT_EQ(box.width, 1e-5f);
    EXPECT_FLOAT_EQ(box.depth, 1e-5f);
    box.extend(cv::Point3f(0, 2, 5));
    EXPECT_EQ(cv::Point3f(box.x, box.y, box.z), cv::Point3f(0, 2, 3));
    EXPECT_NEAR(box.width, 1.00001f, 1e-6f);
    EXPECT_NEAR(box.height, 1e-5f, 1e-7f); // 2.00001 - 2 in single precision
    EXPECT_FLOAT_EQ(box.depth, 2.f);
}

TEST(SeamLevelling, offsetsWeighInverseFifthPowers)
{
    using Mapper = marv::SeamlessMontageTextureMapper;
    // Seams at distance 1 and 1.2: weights 1 and 1 / 1.2^5.
    const std::vector<cv::Point3f> seams = {{1, 0, 0}, {0, 1.2f, 0}};
    const std::vector<cv::Vec3f> offsets = {{33, 0, 0}, {0, 33, 0}};
    const cv::Vec3f at = Mapper::interpolatedOffset(cv::Point3f(0, 0, 0), seams, offsets);
    const float w = 1.f / std::pow(1.2f, 5.f);
    EXPECT_NEAR(at[0], 33.f / (1 + w), 1e-3f);
    EXPECT_NEAR(at[1], 33.f * w / (1 + w), 1e-3f);
    // A seam far beyond the nearest one (more than 4 times its fifth power) is skipped.
    const cv::Vec3f far = Mapper::interpolatedOffset(cv::Point3f(0, 0, 0), {{1, 0, 0}, {0, 3, 0}}, offsets);
    EXPECT_NEAR(far[0], 33.f, 1e-4f);
    EXPECT_EQ(far[1], 0.f);
    // No seam: no offset.
    EXPECT_EQ(Mapper::interpolatedOffset(cv::Point3f(0, 0, 0), {}, {}), cv::Vec3f(0, 0, 0));
}

} // namespace
