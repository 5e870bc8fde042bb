// The cleaner's passes on small hand-made meshes, and the way the refine task runs refiners.

#include <marv/mesh/connected_components_filter.h>
#include <marv/mesh/mesh_cleaner.h>
#include <marv/mesh/mesh_quadric_decimator.h>

#include <ntk/geometry/pose_3d.h>
#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

namespace {

struct CleanerCase
{
    const char* name;
    std::vector<cv::Point3f> vertices;
    std::vector<ntk::Face> faces;
    int expectedVertices;
    std::vector<ntk::Face> expectedFaces; // after the cleaner (rotated, sorted)
};

void PrintTo(const CleanerCase& c, std::ostream* out) { *out << c.name; }

class MeshCleanerCases : public ::testing::TestWithParam<CleanerCase>
{
};

TEST_P(MeshCleanerCases, leavesTheExpectedFaces)
{
    const CleanerCase& c = GetParam();
    ntk::Mesh mesh;
    mesh.vertices = c.vertices;
    mesh.faces = c.faces;
    marv::MeshCleaner cleaner;
    cleaner.refine(mesh);
    EXPECT_EQ(static_cast<int>(mesh.vertices.size()), c.expectedVertices);
    ASSERT_EQ(mesh.faces.size(), c.expectedFaces.size());
    for (std::size_t i = 0; i < mesh.faces.size(); ++i)
        EXPECT_EQ(mesh.faces[i], c.expectedFaces[i]) << "face " << i;
    for (const cv::Point3f& v : mesh.vertices)
        EXPECT_FALSE(std::isnan(v.x));
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::vector<cv::Point3f> kQuad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshCleanerCases,
    ::testing::Values(
        CleanerCase{"sameWindingOtherStart", kQuad, {{0, 1, 2}, {1, 2, 0}}, 4, {{0, 1, 2}}},
        CleanerCase{"oppositeWindings", kQuad, {{0, 1, 2}, {0, 2, 1}}, 4, {{0, 1, 2}, {0, 2, 1}}},
        // Edge 0-1 carries three faces; the smallest (towards the near vertex 4) goes.
        CleanerCase{"threeFacesOnAnEdge",
                    {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, 0}, {0.5f, 0.05f, 0.05f}},
                    {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}},
                    5,
                    {{0, 1, 2}, {0, 3, 1}}},
        // A copied face beside a smaller genuine neighbour: the copy goes, the neighbour stays.
        CleanerCase{"copyBeforeNonManifold",
                    {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -0.5f, 0}},
                    {{0, 1, 2}, {1, 0, 3}, {1, 2, 0}},
                    4,
                    {{0, 1, 2}, {0, 3, 1}}},
        CleanerCase{"duplicateVerticesMerge",
                    {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1.000001f, 1, 0}, {0, 1, 0}},
                    {{0, 1, 2}, {0, 3, 4}},
                    4,
                    {{0, 1, 2}, {0, 2, 3}}},
        CleanerCase{"invalidIndicesGo", kQuad, {{0, 1, 1}, {0, 1, 9}, {-1, 1, 2}, {0, 2, 3}}, 4, {{0, 2, 3}}},
        CleanerCase{"noFaces", {{0, 0, 0}, {0, 0, 0}, {kNaN, 0, 0}, {1, 0, 0}}, {}, 2, {}}));

TEST(MeshRefinerParameters, defaultsHoldUntilTheTaskOverridesThem)
{
    // A target of 10000 leaves a 20-face mesh alone; the task's target of 4 simplifies it.
    marv::MeshQuadricDecimator decimator;
    EXPECT_EQ(decimator.getParameter("mesh_decimator_target_num_faces").toInt(), 10000);
    ntk::Mesh grid = testsupport::flatGrid(3, 0.1f);
    ntk::Mesh result;
    ntk::ParameterSet task;
    ASSERT_TRUE(marv::refineScanMesh(decimator, grid, nullptr, ntk::Pose3D(), task, result));
    EXPECT_EQ(result.faces.size(), grid.faces.size());

    task.setParameter("mesh_decimator_target_num_faces", 4);
    ASSERT_TRUE(marv::refineScanMesh(decimator, grid, nullptr, ntk::Pose3D(), task, result));
    EXPECT_LE(result.faces.size(), 4u);

    // Parameters not set on the task keep the refiner's defaults (ratio 0.1, at least 10 faces):
    // a 2-face speck beside the grid goes although the task only sets an unrelated key.
    marv::ConnectedComponentsFilter filter;
    ntk::Mesh withSpeck = testsupport::flatGrid(4, 0.1f);
    const int first = static_cast<int>(withSpeck.vertices.size());
    withSpeck.vertices.insert(withSpeck.vertices.end(), {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}, {6, 6, 5}});
    withSpeck.faces.emplace_back(first, first + 1, first + 2);
    withSpeck.faces.emplace_back(first + 1, first + 3, first + 2);
    ntk::ParameterSet other;
    other.setParameter("unrelated", 1);
    ASSERT_TRUE(marv::refineScanMesh(filter, withSpeck, nullptr, ntk::Pose3D(), other, result));
    EXPECT_EQ(result.faces.size(), 32u);
    other.setParameter("connected_components_min_faces", 1);
    other.setParameter("connected_components_min_size_ratio", 0.0);
    ASSERT_TRUE(marv::refineScanMesh(filter, withSpeck, nullptr, ntk::Pose3D(), other, result));
    EXPECT_EQ(result.faces.size(), 34u);
}

// Records what the task hands to the refiner.
class RecordingRefiner : public marv::MeshRefiner
{
public:
    RecordingRefiner(bool reference, bool processedFrame) : m_reference(reference), m_processedFrame(processedFrame)
    {
    }
    void refine(ntk::Mesh& mesh) override
    {
        ++refineCalls;
        seenFirstVertex = mesh.vertices.front();
        // Moves the mesh in the frame it works in, to show the move survives the way back.
        for (cv::Point3f& v : mesh.vertices)
            v.y += 1.f;
    }
    bool needsReferenceMesh() const override { return m_reference; }
    void setReferenceMesh(const ntk::Ptr<ntk::Mesh>& mesh) override { reference = mesh; }
    bool needsProcessedFrame() const override { return m_processedFrame; }

    int refineCalls = 0;
    cv::Point3f seenFirstVertex;
    ntk::Ptr<ntk::Mesh> reference;

private:
    bool m_reference;
    bool m_processedFrame;
};

TEST(RefineScanMesh, refusesWithoutReferenceAndWorksInTheProcessedFrame)
{
    ntk::Mesh processed;
    processed.vertices = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    processed.faces = {{0, 1, 2}};
    ntk::ParameterSet task;
    ntk::Pose3D shift;
    shift.applyTransformBefore(cv::Vec3f(10, 0, 0), cv::Vec3f(0, 0, 0));

    RecordingRefiner needsReference(true, false);
    ntk::Mesh result;
    QString error;
    EXPECT_FALSE(marv::refineScanMesh(needsReference, processed, nullptr, shift, task, result, &error));
    EXPECT_EQ(error, "No reconstructed mesh to use as a reference.");
    EXPECT_EQ(needsReference.refineCalls, 0);

    ntk::Ptr<ntk::Mesh> reconstructed(new ntk::Mesh(processed));
    EXPECT_TRUE(marv::refineScanMesh(needsReference, processed, reconstructed, shift, task, result, &error));
    EXPECT_EQ(needsReference.reference.get(), reconstructed.get());
    EXPECT_FLOAT_EQ(needsReference.seenFirstVertex.x, 1.f); // scan frame

    RecordingRefiner aligned(false, true);
    EXPECT_TRUE(marv::refineScanMesh(aligned, processed, nullptr, shift, task, result));
    EXPECT_NEAR(aligned.seenFirstVertex.x, 11.f, 1e-5); // processed frame
    EXPECT_NEAR(result.vertices[0].x, 1.f, 1e-5);       // moved back
    EXPECT_NEAR(result.vertices[0].y, 1.f, 1e-5);       // with the refiner's change
}

} // namespace
