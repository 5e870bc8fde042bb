/*
 * Rebuilds a mesh as a hole-free surface and, as a separate step, carries vertex colours over from
 * another mesh. The refinement prepares and reconstructs a working copy and swaps it in only on
 * success, so every early return leaves the input unchanged.
 */
#include "poisson_mesh_filler.h"

#include "point_octree.h"
#include "poisson_driver.h"

#include <ntk/geometry/bounding_box.h>
#include <ntk/mesh/mesh.h>
#include <ntk/thread/physical_cores.h>

#include <algorithm>

namespace marv {

namespace {

// The colour transfer's octree cells: the source's smallest extent over this, at least
// kMinTransferResolution.
constexpr double kTransferCellsPerSide = 256.0;
constexpr double kMinTransferResolution = 0.001;

} // namespace

PoissonMeshFiller::PoissonMeshFiller() = default;

PoissonMeshFiller::~PoissonMeshFiller() = default;

void PoissonMeshFiller::refine(ntk::Mesh& mesh)
{
    m_error.clear();
    if (mesh.vertices.empty())
        return;
    if (!mesh.hasNormals() && mesh.faces.empty())
        return;

    ntk::Mesh work = mesh;
    prepareInput(work);

    minipcl::PoissonMeshFiller filler;
    filler.threads = vortk::allowedCpuCount();
    filler.strategy =
        static_cast<minipcl::PoissonMeshFiller::Strategy>(strategyFor(getParameter("fill_holes_strategy", QString())));
    // Megabytes become bytes: 512 gives 536870912. Negative or non-numeric values become 0, which
    // selects the driver's default limit.
    filler.memoryLimit = std::size_t(std::max(0, getParameter("poisson_memory_limit_mb", 0).toInt())) << 20;
    // The depth is held within 1 to kMaxDepth: 20 becomes 16, and a non-numeric value reads as 0
    // and becomes 1.
    filler.depth = std::max(1, std::min(getParameter("poisson_depth", kDefaultDepth).toInt(), kMaxDepth));

    if (!filler.fill(work)) {
        // A mesh without usable normals is simply left alone; running out of memory is a failure
        // the caller reports.
        if (filler.outOfMemory)
            m_error = QString::fromStdString(filler.error);
        return;
    }
    // The driver returns vertices and faces only, so the normals have to come from the new faces.
    work.computeVertexNormals();
    mesh.swap(work);
}

void PoissonMeshFiller::prepareInput(ntk::Mesh& mesh)
{
    // Normals are computed before merging, while the faces still refer to the vertices as given.
    if (!mesh.hasNormals())
        mesh.computeVertexNormals();
    mesh.removeDuplicateVertices(kMergeTolerance);
    mesh.removeNanVertices();
}

int PoissonMeshFiller::strategyFor(const QVariant& value)
{
    if (value == QVariant(QStringLiteral("closed_hull")))
        return minipcl::PoissonMeshFiller::ClosedHull;
    if (value == QVariant(QStringLiteral("opened_hull")))
        return minipcl::PoissonMeshFiller::OpenedHull;
    return minipcl::PoissonMeshFiller::Compact;
}

void transferNearestVertexColors(const ntk::Mesh& source, ntk::Mesh& target)
{
    if (!source.hasColors() || source.vertices.empty())
        return;
    const ntk::BoundingBox box = ntk::computeBoundingBox(source.vertices);
    const double smallest = std::min({box.box.width, box.box.height, box.box.depth});
    // A smallest extent of 0.512 gives cells of 0.002; a flat source has extent 0, and the lower
    // bound keeps the cell size positive.
    const double resolution = std::max(smallest / kTransferCellsPerSide, kMinTransferResolution);
    const PointOctree octree(source.vertices, &source.colors, resolution);
    target.colors.resize(target.vertices.size(), cv::Vec3b(0, 0, 0));
    for (std::size_t i = 0; i < target.vertices.size(); ++i) {
        const int nearest = octree.nearest(target.vertices[i]);
        // Without a nearest point the vertex keeps the colour it had, or black if its entry is
        // new.
        if (nearest >= 0)
            target.colors[i] = octree.color(nearest);
    }
}

} // namespace marv
