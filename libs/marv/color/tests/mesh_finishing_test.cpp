// The finishing chain on a scanned-looking model: cleaning, colour inpainting, removal of loose
// parts and simplification, as the processing actions run them one after the other.

#include <marv/color/fast_propagation_inpainter.h>
#include <marv/mesh/connected_components_filter.h>
#include <marv/mesh/mesh_cleaner.h>
#include <marv/mesh/mesh_quadric_decimator.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

constexpr float kRadius = 0.1f;
const cv::Point3f kPatchCentre(kRadius, 0, 0);
constexpr float kPatchRadius = 0.02f;

// A noisy coloured sphere of about 200k faces with the defects of a raw scan: split vertices
// along a seam, a copied face, a fin, three specks and an uncoloured (black, label -1) patch.
ntk::Mesh scannedSphere()
{
    ntk::Mesh mesh = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 250, 400, true);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.0002f, 0.0002f);
    for (cv::Point3f& v : mesh.vertices)
        v *= 1.f + noise(random) / kRadius;

    // Split the vertices of the first rows of faces: each face gets its own copies.
    for (int f = 0; f < 2000; ++f) {
        for (int k = 0; k < 3; ++k) {
            const int v = mesh.faces[f][k];
            mesh.vertices.push_back(mesh.vertices[v]);
            mesh.colors.push_back(mesh.colors[v]);
            mesh.faces[f][k] = static_cast<int>(mesh.vertices.size()) - 1;
        }
    }
    mesh.faces.push_back(mesh.faces[5000]);
    // A fin: a third, thin face sticking out of an edge of face 6000.
    const ntk::Face host = mesh.faces[6000];
    mesh.vertices.push_back((mesh.vertices[host[0]] + mesh.vertices[host[1]]) * 0.5f * 1.002f);
    mesh.colors.push_back(cv::Vec3b(1, 1, 1));
    mesh.faces.emplace_back(host[0], host[1], static_cast<int>(mesh.vertices.size()) - 1);
    // Three specks of two faces each, well away from the sphere.
    for (int s = 0; s < 3; ++s) {
        const int first = static_cast<int>(mesh.vertices.size());
        const cv::Point3f at(0.3f + 0.1f * float(s), 0.3f, 0.f);
        for (const cv::Point3f& d : {cv::Point3f(0, 0, 0), cv::Point3f(0.01f, 0, 0), cv::Point3f(0, 0.01f, 0),
                                     cv::Point3f(0.01f, 0.01f, 0)}) {
            mesh.vertices.push_back(at + d);
            mesh.colors.push_back(cv::Vec3b(9, 9, 9));
        }
        mesh.faces.emplace_back(first, first + 1, first + 2);
        mesh.faces.emplace_back(first + 1, first + 3, first + 2);
    }

    // The uncoloured patch: faces near kPatchCentre, their vertices painted black except where
    // a coloured face uses them too.
    mesh.faceLabels.assign(mesh.faces.size(), 0);
    std::vector<char> inColoured(mesh.vertices.size(), 0);
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const ntk::Face& face = mesh.faces[f];
        const cv::Point3f c = (mesh.vertices[face[0]] + mesh.vertices[face[1]] + mesh.vertices[face[2]]) / 3;
        if (cv::norm(c - kPatchCentre) < kPatchRadius)
            mesh.faceLabels[f] = -1;
        else
            for (int k = 0; k < 3; ++k)
                inColoured[face[k]] = 1;
    }
    for (std::size_t f = 0; f < mesh.faces.size(); ++f)
        if (mesh.faceLabels[f] < 0)
            for (int k = 0; k < 3; ++k)
                if (!inColoured[mesh.faces[f][k]])
                    mesh.colors[mesh.faces[f][k]] = cv::Vec3b(0, 0, 0);
    return mesh;
}

TEST(MeshFinishing, cleanInpaintFilterAndSimplifyAScannedSphere)
{
    ntk::Mesh mesh = scannedSphere();
    ASSERT_GT(mesh.faces.size(), 195000u);
    ASSERT_EQ(testsupport::maxFacesPerEdge(mesh), 3); // the copied face, and the fin

    marv::MeshCleaner cleaner;
    cleaner.refine(mesh);
    EXPECT_EQ(testsupport::maxFacesPerEdge(mesh), 2);
    ASSERT_TRUE(mesh.hasFaceLabels());

    // Inpainting, before the component filter resets the labels.
    marv::FastPropagationInpainter inpainter;
    inpainter.refine(mesh);
    std::set<int> patch, border;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f)
        for (int k = 0; k < 3; ++k)
            (mesh.faceLabels[f] < 0 ? patch : border).insert(mesh.faces[f][k]);
    cv::Vec3b low(255, 255, 255), high(0, 0, 0);
    int patchOnly = 0;
    for (int v : patch) {
        if (!border.count(v))
            continue;
        for (int c = 0; c < 3; ++c) {
            low[c] = std::min(low[c], mesh.colors[v][c]);
            high[c] = std::max(high[c], mesh.colors[v][c]);
        }
    }
    for (int v : patch) {
        if (border.count(v))
            continue;
        ++patchOnly;
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(mesh.colors[v][c], low[c]);
            EXPECT_LE(mesh.colors[v][c], high[c]);
        }
    }
    EXPECT_GT(patchOnly, 100);
    EXPECT_GT(int(low[0]), 0); // the border is coloured, so black cannot be in range

    marv::ConnectedComponentsFilter filter;
    filter.refine(mesh);
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k)
            ASSERT_LT(cv::norm(mesh.vertices[f[k]]), 0.2) << "a speck is left";

    const ntk::Mesh input = mesh;
    marv::MeshQuadricDecimator decimator;
    decimator.setParameter("mesh_decimator_target_num_faces", 10000);
    decimator.refine(mesh);
    EXPECT_LE(mesh.faces.size(), 10000u);
    EXPECT_GE(mesh.faces.size(), 9999u);
    // The split seam was merged and the fin removed: the sphere is closed again.
    for (const auto& edge : testsupport::edgeFaceCounts(mesh))
        ASSERT_EQ(edge.second, 2);
    // Vertices of dropped parts stay unused; the used ones lie on the sphere.
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(cv::norm(mesh.vertices[f[k]]), kRadius, 0.005);

    std::vector<int> owner(input.vertices.size(), 0);
    for (const auto& list : decimator.mergedVertices())
        for (int v : list)
            ++owner[v];
    EXPECT_TRUE(std::all_of(owner.begin(), owner.end(), [](int n) { return n == 1; }));
    std::vector<std::set<int>> sources;
    decimator.sourceFacesOfVertices(sources);
    std::vector<char> covered(input.faces.size(), 0);
    for (const auto& set : sources)
        for (int f : set)
            covered[f] = 1;
    EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](char c) { return c == 1; }));
}

} // namespace
