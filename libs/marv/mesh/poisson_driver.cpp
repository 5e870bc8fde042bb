/*
 * Runs one screened Poisson reconstruction and joins its output into a single mesh. Vertices and
 * normals are copied into the kit's arrays, then the tree is built, the system solved and the
 * surface extracted, in that order on one object that gets its memory limit, threads and B-spline
 * data first. The caller's mesh is written only after the last stage, so a failed run leaves it as
 * it was and reports through error and outOfMemory.
 */
#include "poisson_driver.h"

#include <ntk/mesh/mesh.h>

#include <poisson/octree_reconstruction.h>

#include <new>

namespace minipcl {

PoissonMeshFiller::~PoissonMeshFiller() = default;

bool PoissonMeshFiller::fill(ntk::Mesh& mesh)
{
    error.clear();
    outOfMemory = false;
    if (mesh.vertices.empty() || !mesh.hasNormals()) {
        error = "The mesh has no vertices with normals.";
        return false;
    }
    try {
        poisson::OctreeReconstruction reconstruction;
        reconstruction.setMemoryLimit(memoryLimit);
        reconstruction.setThreads(threads);
        reconstruction.setBSplineData(poisson::BSplineData(
            depth, isDirichlet(strategy) ? poisson::BoundaryType::Dirichlet : poisson::BoundaryType::Neumann));

        std::vector<poisson::Point3D> points(mesh.vertices.size()), normals(mesh.vertices.size());
        for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
            points[i][0] = mesh.vertices[i].x;
            points[i][1] = mesh.vertices[i].y;
            points[i][2] = mesh.vertices[i].z;
            normals[i][0] = mesh.normals[i].x;
            normals[i][1] = mesh.normals[i].y;
            normals[i][2] = mesh.normals[i].z;
        }
        // The default depth 8 gives a splat depth of 6, and the default strategy Compact a
        // screening weight of 4.
        poisson::TreeParameters tree;
        tree.minDepth = kMinDepth;
        tree.splatDepth = splatDepth(depth);
        tree.samplesPerNode = kSamplesPerNode;
        tree.scaleFactor = kScaleFactor;
        tree.screeningWeight = screeningWeight(strategy);
        // The check at the top only sees that normals exist; zero here means that none of them was
        // usable.
        if (reconstruction.setTree(points, normals, tree) == 0) {
            error = "The mesh has no vertices with normals.";
            return false;
        }
        poisson::SolverParameters solver;
        solver.minIterations = kMinIterations;
        solver.accuracy = kAccuracy;
        reconstruction.solve(solver);
        poisson::CoredVectorMeshData output;
        reconstruction.extract(reconstruction.isoValue(), output);
        peakMemory = reconstruction.peakMemory();
        // Assembly allocates too, so it fills a separate mesh and running out of memory there
        // still spares the caller's mesh.
        ntk::Mesh result;
        assembleMesh(output, result);
        mesh = result;
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
        error = "Not enough memory to fill the holes at depth " + std::to_string(depth) + ".";
        return false;
    }
    return true;
}

void PoissonMeshFiller::assembleMesh(poisson::CoredMeshData& data, ntk::Mesh& out)
{
    out = ntk::Mesh();
    const int inCore = static_cast<int>(data.inCorePoints.size());
    const int total = inCore + data.outOfCorePointCount();
    out.vertices.reserve(total);
    for (const poisson::Point3D& p : data.inCorePoints)
        out.vertices.emplace_back(p[0], p[1], p[2]);
    // Out-of-core points must be appended from the first one on, because the faces below find them
    // by their position in this sequence.
    data.resetIterator();
    poisson::Point3D p;
    while (data.nextOutOfCorePoint(p))
        out.vertices.emplace_back(p[0], p[1], p[2]);
    out.faces.reserve(data.polygonCount());
    std::vector<poisson::CoredVertexIndex> polygon;
    while (data.nextPolygon(polygon)) {
        if (polygon.size() != 3)
            continue;
        // With 100 in-core points, in-core index 5 stays vertex 5 and out-of-core index 5 becomes
        // vertex 105.
        ntk::Face face;
        for (int c = 0; c < 3; ++c)
            face[c] = polygon[c].inCore ? polygon[c].index : polygon[c].index + inCore;
        out.faces.push_back(face);
    }
    // Drops repeated corners and references outside the points.
    out.removeInvalidFaces();
}

} // namespace minipcl
