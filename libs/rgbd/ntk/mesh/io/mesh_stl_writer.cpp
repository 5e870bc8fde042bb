// ASCII STL output of ntk::Mesh.

#include <ntk/mesh/mesh.h>

#include "mesh_file_output.h"

#include <ntk/utils/debug.h>

#include <QString>

namespace ntk {

bool Mesh::saveToStlFile(const QString& path, QString* error) const
{
    FileOutput file;
    if (!file.open(path)) {
        ntk_log_error("Could not write STL file.");
        meshio::report(file.error(), error);
        return false;
    }
    std::ostream& out = file.stream();
    // Held as int so that it compares directly with the signed face indices.
    const int vertexCount = static_cast<int>(vertices.size());
    out << "solid vcg\n";
    for (std::size_t f = 0; f < faces.size(); ++f) {
        // The test below also protects the faceNormal call, which indexes the vertices without
        // checking. Skipped faces leave no trace in the file, so facet numbers can differ from
        // face numbers.
        const Face& face = faces[f];
        // STL repeats the coordinates, so a face that names no vertex cannot be written.
        if (!face.isValid() || face[0] >= vertexCount || face[1] >= vertexCount || face[2] >= vertexCount)
            continue;
        const cv::Point3f n = faceNormal(static_cast<int>(f));
        out << "facet normal " << n.x << ' ' << n.y << ' ' << n.z << '\n' << "outer loop\n";
        for (int corner = 0; corner < 3; ++corner) {
            // Corners are written out for each facet: two triangles sharing an edge give six
            // vertex lines, not four.
            const cv::Point3f& p = vertices[face[corner]];
            out << "vertex " << p.x << ' ' << p.y << ' ' << p.z << '\n';
        }
        out << "endloop\nendfacet\n";
    }
    out << "endsolid vcg\n";
    // Nothing is committed on the earlier return, and a failed commit is both logged and reported
    // to the caller.
    if (!file.commit()) {
        ntk_log_error("%s.", localPath(file.error()).c_str());
        meshio::report(file.error(), error);
        return false;
    }
    return true;
}

} // namespace ntk
