// The connected-component filter: which loose parts stay beside the largest one.

#include <marv/mesh/connected_components_filter.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Appends a strip of `faces` triangles at height `y` (vertex-connected, separate from the rest).
void addStrip(ntk::Mesh& mesh, int faces, float y)
{
    const int first = static_cast<int>(mesh.vertices.size());
    for (int i = 0; i < faces + 2; ++i)
        mesh.vertices.emplace_back(0.01f * float(i), y + 0.01f * float(i % 2), 0.f);
    for (int i = 0; i < faces; ++i)
        mesh.faces.emplace_back(first + i, first + i + 1, first + i + 2);
}

struct ComponentCase
{
    const char* name;
    std::vector<int> parts; // faces per part, in face order
    float ratio;            // < 0: the default
    int minFaces;           // < 0: the default
    std::vector<int> kept;  // faces per kept part, in face order
};

void PrintTo(const ComponentCase& c, std::ostream* out) { *out << c.name; }

class ConnectedComponentsCases : public ::testing::TestWithParam<ComponentCase>
{
};

TEST_P(ConnectedComponentsCases, keepsTheExpectedParts)
{
    const ComponentCase& c = GetParam();
    ntk::Mesh mesh;
    for (std::size_t p = 0; p < c.parts.size(); ++p)
        addStrip(mesh, c.parts[p], float(p));
    const std::size_t vertexCount = mesh.vertices.size();
    mesh.faceLabels.assign(mesh.faces.size(), -4); // earlier labels are lost
    marv::ConnectedComponentsFilter filter;
    if (c.ratio >= 0)
        filter.setParameter("connected_components_min_size_ratio", c.ratio);
    if (c.minFaces >= 0)
        filter.setParameter("connected_components_min_faces", c.minFaces);
    filter.refine(mesh);

    EXPECT_EQ(mesh.vertices.size(), vertexCount); // dropped parts leave their vertices
    std::vector<int> kept;
    float lastY = -1;
    for (const ntk::Face& f : mesh.faces) {
        const float y = std::floor(mesh.vertices[f[0]].y);
        if (kept.empty() || y != lastY)
            kept.push_back(0);
        ++kept.back();
        lastY = y;
    }
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(mesh.faceLabels.size(), mesh.faces.size());
    for (int label : mesh.faceLabels)
        EXPECT_EQ(label, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectedComponentsCases,
    ::testing::Values(ComponentCase{"tenBeside99Stays", {99, 10}, -1, -1, {99, 10}},
                      ComponentCase{"tenBeside100Goes", {100, 10}, -1, -1, {100}},
                      ComponentCase{"largestStaysBelowTheMinimum", {3, 2}, -1, -1, {3}},
                      ComponentCase{"ratioZeroKeepsAllAtTheMinimum", {100, 10, 9, 1}, 0.f, -1, {100, 10}},
                      // Equal largest parts: the first is the largest, the second is judged.
                      ComponentCase{"tieSecondJudged", {5, 5}, -1, -1, {5}},
                      ComponentCase{"tieSecondPasses", {5, 5}, 0.5f, 1, {5, 5}},
                      ComponentCase{"noFaces", {}, -1, -1, {}}));

TEST(ConnectedComponentsFilter, partsTouchingAtOneVertexAreOne)
{
    ntk::Mesh mesh;
    addStrip(mesh, 100, 0.f);
    // Ten faces hanging off the strip's last vertex.
    const int shared = static_cast<int>(mesh.vertices.size()) - 1;
    const int first = static_cast<int>(mesh.vertices.size());
    for (int i = 0; i < 11; ++i)
        mesh.vertices.emplace_back(2.f + 0.01f * float(i), 0.01f * float(i % 2), 1.f);
    mesh.faces.emplace_back(shared, first, first + 1);
    for (int i = 0; i < 9; ++i)
        mesh.faces.emplace_back(first + i, first + i + 1, first + i + 2);
    marv::ConnectedComponentsFilter filter;
    filter.refine(mesh);
    EXPECT_EQ(mesh.faces.size(), 110u);
}

} // namespace
