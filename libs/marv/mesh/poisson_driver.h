#pragma once

// minipcl::PoissonMeshFiller: feeds a mesh's oriented vertices to the screened Poisson kit
// (platform/poisson) and turns the extracted surface back into the mesh.

#include <cstddef>
#include <string>

namespace ntk {
class Mesh;
}

namespace minipcl {
namespace poisson {
class CoredMeshData;
}

class PoissonMeshFiller
{
public:
    enum Strategy
    {
        ClosedHull = 0, // Dirichlet boundary, no screening
        OpenedHull = 1, // Neumann boundary, screening 4
        Compact = 2,    // Dirichlet boundary, screening 4
    };

    // Fixed values of the reconstruction.
    static constexpr int kMinDepth = 5;
    static constexpr int kSplatDepthBelowMax = 2;
    static constexpr float kSamplesPerNode = 1.f;
    static constexpr float kScaleFactor = 1.1f;
    static constexpr float kScreeningWeight = 4.f;
    static constexpr int kMinIterations = 12;
    static constexpr float kAccuracy = 1e-3f;

    virtual ~PoissonMeshFiller();

    // Replaces the mesh by the surface rebuilt from its vertices and vertex normals (one each):
    // vertices and faces only. Returns false and leaves the mesh as it was when the mesh has no
    // vertex with a usable normal, or when the reconstruction needs more than `memoryLimit`.
    virtual bool fill(ntk::Mesh& mesh);

    static bool isDirichlet(Strategy strategy) { return strategy != OpenedHull; }
    static float screeningWeight(Strategy strategy) { return strategy == ClosedHull ? 0.f : kScreeningWeight; }
    static int splatDepth(int depth) { return depth - kSplatDepthBelowMax; }

    // The kit's output as a mesh: in-core points, then out-of-core points in the order handed
    // out; a reference to out-of-core point k becomes vertex (in-core count + k). Triangles with
    // a repeated vertex are dropped; polygons that are not triangles are skipped.
    static void assembleMesh(poisson::CoredMeshData& data, ntk::Mesh& out);

    int depth = 8;
    Strategy strategy = Compact;
    int threads = 1;
    std::size_t memoryLimit = 0; // bytes; 0: half of the physical memory
    std::string error;           // why the last fill failed
    bool outOfMemory = false;    // the last fill failed for want of memory
    std::size_t peakMemory = 0;  // bytes the kit held at most during the last fill
};

} // namespace minipcl
