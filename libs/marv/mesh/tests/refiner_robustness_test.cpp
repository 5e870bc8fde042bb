// Refiners on meshes as a damaged file could leave them: random faces with negative, repeated
// and out-of-range indices, NaN vertices, attribute lists of the wrong size. None may crash or
// leave a face pointing outside the vertices.

#include <marv/mesh/connected_components_filter.h>
#include <marv/mesh/extrapolation_decimator.h>
#include <marv/mesh/mesh_cleaner.h>
#include <marv/mesh/mesh_quadric_decimator.h>
#include <marv/mesh/plane_cut.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <limits>
#include <random>

namespace {

// Feeds random, partly broken meshes to five refiners and checks that the faces they leave refer
// to existing vertices. One seeded generator drives all rounds, so a failing round can be repeated
// with the same standard library. In a round, the refiners start from equal copies of one
// generated mesh, and the trace names the round and the refiner's place in the list.
ntk::Mesh randomMesh(std::mt19937& random)
{
    std::uniform_int_distribution<int> count(0, 60);
    std::uniform_real_distribution<float> coordinate(-1.f, 1.f);
    // There are at most 60 vertices, so 60 to 70 is out of range in any mesh, as are the negative
    // values.
    std::uniform_int_distribution<int> index(-3, 70);
    std::uniform_int_distribution<int> percent(0, 99);
    ntk::Mesh mesh;
    const int vertices = count(random);
    for (int i = 0; i < vertices; ++i) {
        const bool nan = percent(random) < 5;
        mesh.vertices.emplace_back(nan ? std::numeric_limits<float>::quiet_NaN() : coordinate(random),
                                   coordinate(random), coordinate(random));
    }
    const int faces = count(random) * 2;
    for (int f = 0; f < faces; ++f) {
        // Mostly valid faces, so that the refiners get past their first checks.
        if (vertices > 0 && percent(random) < 80) {
            // The distribution needs a range that is not empty, which is why the branch first asks
            // for at least one vertex. The three corners are drawn independently and may repeat.
            std::uniform_int_distribution<int> valid(0, vertices - 1);
            mesh.faces.emplace_back(valid(random), valid(random), valid(random));
        } else {
            mesh.faces.emplace_back(index(random), index(random), index(random));
        }
    }
    // About a fifth of the colour lists are one entry too long for the vertices.
    if (percent(random) < 50)
        mesh.colors.assign(mesh.vertices.size() + (percent(random) < 20 ? 1 : 0), cv::Vec3b(1, 2, 3));
    if (percent(random) < 30)
        mesh.faceLabels.assign(mesh.faces.size(), percent(random) < 50 ? -1 : 0);
    return mesh;
}

void expectFacesInRange(const ntk::Mesh& mesh)
{
    // With no vertices left, n is 0 and a single remaining face fails the check.
    const int n = static_cast<int>(mesh.vertices.size());
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k)
            ASSERT_TRUE(f[k] >= 0 && f[k] < n);
}

TEST(RefinerRobustness, damagedMeshesNeverCrashTheRefiners)
{
    std::mt19937 random(17);
    ntk::Ptr<ntk::Mesh> reference(new ntk::Mesh);
    reference->vertices = {{0, 0, 0}, {0.5f, 0.5f, 0.5f}};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const ntk::Mesh input = randomMesh(random);
        const std::function<void(ntk::Mesh&)> refiners[] = {
            [](ntk::Mesh& m) { marv::MeshCleaner().refine(m); },
            [](ntk::Mesh& m) {
                marv::MeshQuadricDecimator decimator;
                decimator.setParameter("mesh_decimator_target_num_faces", 5);
                decimator.refine(m);
            },
            [](ntk::Mesh& m) { marv::ConnectedComponentsFilter().refine(m); },
            [](ntk::Mesh& m) { marv::PlaneCut().refine(m); },
            [&reference](ntk::Mesh& m) {
                // The reference has to be set before refining; the filter is created anew for each
                // call, so nothing carries over between rounds.
                marv::ExtrapolationDecimator filter;
                filter.setReferenceMesh(reference);
                filter.refine(m);
            },
        };
        for (std::size_t r = 0; r < std::size(refiners); ++r) {
            SCOPED_TRACE(r);
            const auto& refine = refiners[r];
            ntk::Mesh mesh = input;
            refine(mesh);
            // A failed assertion in the helper returns only from the helper, so the remaining
            // refiners and rounds still run.
            expectFacesInRange(mesh);
        }
    }
}

} // namespace
