#include "poisson_mesh_filler.h"

#include "poisson_surface.h"

#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

bool finite(const cv::Point3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

} // namespace

PoissonMeshFiller::PoissonMeshFiller() = default;
PoissonMeshFiller::~PoissonMeshFiller() = default;

void PoissonMeshFiller::refine(ntk::Mesh& mesh)
{
    const QString strategy = getParameter("fill_holes_strategy", QString()).toString();
    const int depth = std::max(2, std::min(getParameter("poisson_depth", kDefaultDepth).toInt(), 16));

    std::vector<cv::Point3f> points, normals;
    if (mesh.hasNormals()) {
        points.reserve(mesh.vertices.size());
        normals.reserve(mesh.vertices.size());
        for (size_t i = 0; i < mesh.vertices.size(); ++i) {
            const cv::Point3f& n = mesh.normals[i];
            const float length = std::sqrt(n.dot(n));
            if (!finite(mesh.vertices[i]) || !finite(n) || !(length > 0.0f))
                continue;
            points.push_back(mesh.vertices[i]);
            normals.push_back(n * (1.0f / length));
        }
    }

    PoissonOptions options;
    options.resolution = std::min(1 << depth, kMaxGridResolution);
    options.closedBoundary = strategy != QLatin1String("opened_hull");
    ntk::Mesh surface;
    if (!reconstructPoissonSurface(points, normals, options, surface)) {
        ntk_log_warning("PoissonMeshFiller: %d usable oriented vertices, the mesh is left as it is.",
                        int(points.size()));
        return;
    }
    mesh.swap(surface);
}

} // namespace marv
