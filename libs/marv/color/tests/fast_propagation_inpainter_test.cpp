// Inpainting of uncoloured face patches by spreading the colours around them.

#include <marv/color/fast_propagation_inpainter.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

namespace {

// Vertices K1..K3 coloured by faces of label 0 around them, U1 and U2 only in faces of label -1.
struct FanMesh
{
    enum { K1, K2, K3, X, U1, U2 };
    FanMesh()
    {
        mesh.vertices = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {1, 2, 0}, {1, 0, 0}, {2, -1, 0}};
        mesh.colors = {{30, 0, 7}, {60, 0, 7}, {90, 0, 7}, {250, 250, 250}, {1, 2, 3}, {4, 5, 6}};
        mesh.faces = {{K1, K2, X}, {K2, K3, X}, {U1, K1, K2}, {U1, K2, K3}, {U1, K3, U2}};
        mesh.faceLabels = {0, 0, -1, -1, -1};
    }
    ntk::Mesh mesh;
};

TEST(FastPropagationInpainter, mostConstrainedVertexFirst)
{
    FanMesh fan;
    marv::FastPropagationInpainter inpainter;
    inpainter.refine(fan.mesh);
    // U1 has three known neighbours and goes first: (30 + 60 + 90) / 3. U2 then averages K3 and
    // U1; the other order would give U2 = 90 and U1 = 67.
    EXPECT_EQ(fan.mesh.colors[FanMesh::U1], cv::Vec3b(60, 0, 7));
    EXPECT_EQ(fan.mesh.colors[FanMesh::U2], cv::Vec3b(75, 0, 7));
    // Known vertices keep their colours.
    EXPECT_EQ(fan.mesh.colors[FanMesh::K1], cv::Vec3b(30, 0, 7));
    EXPECT_EQ(fan.mesh.colors[FanMesh::X], cv::Vec3b(250, 250, 250));
}

TEST(FastPropagationInpainter, truncatesTheMean)
{
    ntk::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    mesh.colors = {{10, 20, 30}, {11, 21, 31}, {0, 0, 0}, {200, 200, 200}};
    mesh.faces = {{0, 1, 3}, {0, 2, 1}};
    mesh.faceLabels = {2, -1};
    marv::FastPropagationInpainter inpainter;
    inpainter.refine(mesh);
    EXPECT_EQ(mesh.colors[2], cv::Vec3b(10, 20, 30));
}

TEST(FastPropagationInpainter, leavesMeshesItCannotWorkOnAndBlackensIsolatedPatches)
{
    struct Case
    {
        const char* name;
        std::vector<int> labels;
        bool withColors;
        cv::Vec3b expectedU1;
    };
    const Case cases[] = {
        {"allLabelsKnown", {0, 0, 1, 1, 1}, true, cv::Vec3b(1, 2, 3)},
        {"noLabels", {}, true, cv::Vec3b(1, 2, 3)},
        {"noColours", {0, 0, -1, -1, -1}, false, cv::Vec3b(0, 0, 0)},
        // The whole mesh is uncoloured: no border to take colours from.
        {"isolatedPatch", {-1, -1, -1, -1, -1}, true, cv::Vec3b(0, 0, 0)},
    };
    for (const Case& c : cases) {
        FanMesh fan;
        fan.mesh.faceLabels = c.labels;
        if (!c.withColors)
            fan.mesh.colors.clear();
        const ntk::Mesh before = fan.mesh;
        marv::FastPropagationInpainter inpainter;
        inpainter.refine(fan.mesh);
        SCOPED_TRACE(c.name);
        if (!c.withColors) {
            EXPECT_TRUE(fan.mesh.colors.empty());
            continue;
        }
        EXPECT_EQ(fan.mesh.colors[FanMesh::U1], c.expectedU1);
        if (std::string(c.name) == "isolatedPatch") {
            for (const cv::Vec3b& color : fan.mesh.colors)
                EXPECT_EQ(color, cv::Vec3b(0, 0, 0));
        } else {
            EXPECT_EQ(fan.mesh.colors, before.colors);
        }
    }
}

TEST(FastPropagationInpainter, singleUncolouredFaceAmongColouredOnesKeepsItsColours)
{
    ntk::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
    mesh.colors = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}};
    mesh.faces = {{0, 1, 2}, {1, 3, 2}, {0, 2, 4}, {0, 5, 1}};
    mesh.faceLabels = {-1, 0, 0, 0};
    const std::vector<cv::Vec3b> before = mesh.colors;
    marv::FastPropagationInpainter inpainter;
    inpainter.refine(mesh);
    EXPECT_EQ(mesh.colors, before);
}

TEST(FastPropagationInpainter, equalCountsGoToTheLowerNodeAndChainsFillOutward)
{
    // Ua and Ub each start with one known neighbour (K0 and K1). Ua, the lower node, goes first
    // and takes K0's colour; Ub then averages K1 and Ua. The other order would give Ub = K1. P,
    // Q and R hang off them and are filled in turn.
    enum { K0, K1, S, Ua, Ub, P, Q, R };
    ntk::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {3, 0, 0}, {1.5f, -1, 0}, {1, 0, 0}, {2, 0, 0}, {0.5f, 1, 0}, {1.5f, 1, 0}, {2.5f, 1, 0}};
    mesh.colors = {{10, 10, 10}, {110, 110, 110}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    mesh.faces = {{K0, K1, S}, {K0, Ua, P}, {Ua, Ub, Q}, {Ub, K1, R}};
    mesh.faceLabels = {0, -1, -1, -1};
    marv::FastPropagationInpainter inpainter;
    inpainter.refine(mesh);
    EXPECT_EQ(mesh.colors[Ua], cv::Vec3b(10, 10, 10));
    EXPECT_EQ(mesh.colors[Ub], cv::Vec3b(60, 60, 60));
    EXPECT_EQ(mesh.colors[P], cv::Vec3b(10, 10, 10));
    // Q joins Ua and Ub once both are filled: (10 + 60) / 2.
    EXPECT_EQ(mesh.colors[Q], cv::Vec3b(35, 35, 35));
    EXPECT_EQ(mesh.colors[R], cv::Vec3b(85, 85, 85));
}

} // namespace
