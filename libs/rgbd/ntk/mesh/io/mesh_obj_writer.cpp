// Wavefront OBJ output of ntk::Mesh, with a material file and a PNG texture for textured meshes.

#include <ntk/mesh/mesh.h>

#include "mesh_file_output.h"

#include <ntk/utils/debug.h>

#include <QFileInfo>
#include <QString>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace ntk {

namespace {

const char* const kMaterialName = "material_0";

// Orders texture pairs by u, then by v, with NaN after every number so that the map stays
// well-ordered whatever the coordinates hold.
struct TexturePairLess
{
    static bool before(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
    bool operator()(const std::pair<float, float>& a, const std::pair<float, float>& b) const
    {
        if (before(a.first, b.first))
            return true;
        if (before(b.first, a.first))
            return false;
        return before(a.second, b.second);
    }
};

// Opaque as the format says it: "d 1" (dissolve). "Tr" is read as transparency by many viewers,
// so "Tr 1" would show the model invisible there.
void writeMaterial(std::ostream& out, const QString& textureFileName)
{
    out << "newmtl " << kMaterialName << "\n"
        << "Ka 0.200000 0.200000 0.200000\n"
        << "Kd 1.000000 1.000000 1.000000\n"
        << "Ks 1.000000 1.000000 1.000000\n"
        << "d 1.000000\n"
        << "illum 2\n"
        << "Ns 0.000000\n"
        << "map_Kd " << textureFileName.toStdString() << "\n";
}

} // namespace

bool Mesh::saveToObjFile(const QString& path, QString* error) const
{
    const bool textured = !texture.empty() && texture.total() > 0 && hasFaceTexcoords();
    const QFileInfo info(path);
    const QString base = info.completeBaseName().replace(' ', '_');

    FileOutput file;
    if (!file.open(path)) {
        ntk_log_error("Could not write OBJ file.");
        meshio::report(file.error(), error);
        return false;
    }
    std::ostream& out = file.stream();

    out << "# Generated.\n";
    if (textured)
        out << "mtllib ./" << base.toStdString() << ".mtl\n";
    const bool vertexColors = hasColors() && !textured;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const cv::Point3f& p = vertices[i];
        out << "v " << p.x << ' ' << p.y << ' ' << p.z;
        if (vertexColors) {
            const cv::Vec3b& c = colors[i];
            out << ' ' << c[0] / 255.0 << ' ' << c[1] / 255.0 << ' ' << c[2] / 255.0;
        }
        out << '\n';
    }
    out << '\n';

    if (textured) {
        out << "usemtl " << kMaterialName << '\n';
        std::map<std::pair<float, float>, int, TexturePairLess> pairIndex;
        char line[128];
        for (std::size_t f = 0; f < faces.size(); ++f) {
            int textureIndex[3];
            for (int corner = 0; corner < 3; ++corner) {
                const std::pair<float, float> uv(faceTexcoords[f].u[corner], 1.f - faceTexcoords[f].v[corner]);
                const auto found = pairIndex.find(uv);
                if (found != pairIndex.end()) {
                    textureIndex[corner] = found->second;
                    continue;
                }
                textureIndex[corner] = static_cast<int>(pairIndex.size()) + 1;
                pairIndex.emplace(uv, textureIndex[corner]);
                std::snprintf(line, sizeof line, "vt %.6f %.6f\n", uv.first, uv.second);
                out << line;
            }
            const Face& face = faces[f];
            std::snprintf(line, sizeof line, "f %d/%d %d/%d %d/%d\n", face[0] + 1, textureIndex[0], face[1] + 1,
                          textureIndex[1], face[2] + 1, textureIndex[2]);
            out << line;
        }
    } else {
        for (const Face& face : faces)
            out << "f " << face[0] + 1 << ' ' << face[1] + 1 << ' ' << face[2] + 1 << '\n';
    }
    out << "# End of file.\n";

    // The three files are written whole before any replaces an earlier one: a failure leaves the
    // earlier set as it was.
    const auto failed = [error](const QString& why) {
        ntk_log_error("%s.", localPath(why).c_str());
        meshio::report(why, error);
        return false;
    };
    if (!file.finish())
        return failed(file.error());
    FileOutput material;
    FileOutput image;
    if (textured) {
        const QString directory = info.path();
        if (!material.open(directory + "/" + base + ".mtl"))
            return failed(material.error());
        writeMaterial(material.stream(), base + ".png");
        if (!material.finish())
            return failed(material.error());
        QString why;
        if (!meshio::writePngFile(image, directory + "/" + base + ".png", texture, why))
            return failed(why);
        if (!material.commit())
            return failed(material.error());
        if (!image.commit())
            return failed(image.error());
    }
    if (!file.commit())
        return failed(file.error());
    return true;
}

} // namespace ntk
