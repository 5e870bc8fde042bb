// VRML 2.0 output of ntk::Mesh: one indexed face set with per-vertex colours.

#include <ntk/mesh/mesh.h>

#include "mesh_file_output.h"

#include <ntk/utils/debug.h>

#include <QString>

#include <iomanip>

namespace ntk {

namespace {

// Digits after the point, since the stream is set to fixed: 1.5 is written as 1.500000.
constexpr int kCoordinateDecimals = 6;
// Neighbouring byte values lie about 0.0039 apart, so four decimals keep all 256 levels distinct:
// 1 gives 0.0039 and 2 gives 0.0078.
constexpr int kColorDecimals = 4;

// `level` indentation units of four blanks.
std::string indent(int level)
{
    return std::string(4 * static_cast<std::size_t>(level), ' ');
}

} // namespace

// The nesting is written by hand: each bracket opened in one block is closed in a later one at the
// same indent level, so the blocks must be changed together.
bool Mesh::saveToVrmlFile(const QString& path, QString* error) const
{
    FileOutput file;
    if (!file.open(path)) {
        ntk_log_error("Could not write VRML file.");
        meshio::report(file.error(), error);
        return false;
    }
    std::ostream& out = file.stream();
    out << "#VRML V2.0 utf8\n"
        << "NavigationInfo {\n"
        << indent(1) << "type [ \"EXAMINE\", \"ANY\" ]\n"
        << "}\n"
        << "Transform {\n"
        << indent(1) << "scale 1 1 1\n"
        << indent(1) << "translation 0 0 0\n"
        << indent(1) << "children [\n"
        << indent(2) << "Shape {\n"
        << indent(3) << "geometry IndexedFaceSet {\n"
        << indent(4) << "creaseAngle .5\n"
        << indent(4) << "solid FALSE\n"
        << indent(4) << "coord Coordinate {\n"
        << indent(5) << "point [\n";

    // Saved because std::fixed and the precision stick to the stream; they are put back after each
    // number list.
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out << std::fixed << std::setprecision(kCoordinateDecimals);
    // Every vertex is written, in order, because coordIndex below refers to points by their
    // position in this list.
    for (const cv::Point3f& p : vertices)
        out << indent(6) << p.x << ' ' << p.y << ' ' << p.z << ",\n";
    out.flags(flags);
    out.precision(precision);

    out << indent(5) << "]\n" << indent(4) << "}\n" << indent(4) << "coordIndex [\n";
    // The -1 ends each polygon, so face (0, 1, 2) becomes "0, 1, 2, -1,". Indices are written as
    // stored, without a range check.
    for (const Face& face : faces)
        out << indent(5) << face[0] << ", " << face[1] << ", " << face[2] << ", -1,\n";
    out << indent(4) << "]\n"
        << indent(4) << "solid FALSE\n"
        << indent(4) << "colorPerVertex TRUE\n"
        << indent(4) << "color Color {\n"
        << indent(5) << "color [\n";

    out << std::fixed << std::setprecision(kColorDecimals);
    // Dividing by 255.0 avoids integer division and maps bytes to the range 0 to 1: 128 becomes
    // 0.5020. Colours follow vertex order, as they are matched to points by index.
    for (const cv::Vec3b& c : colors)
        out << indent(6) << c[0] / 255.0 << ' ' << c[1] / 255.0 << ' ' << c[2] / 255.0 << " ,\n";
    out.flags(flags);
    out.precision(precision);

    out << indent(5) << "]\n"
        << indent(4) << "}\n"
        << indent(3) << "}\n"
        << indent(3) << "appearance Appearance {\n"
        << indent(4) << "material Material {\n"
        << indent(5) << "ambientIntensity 0.2\n"
        << indent(5) << "diffuseColor 0.9 0.9 0.9\n"
        << indent(5) << "specularColor .1 .1 .1\n"
        << indent(5) << "shininess .5\n"
        << indent(4) << "}\n"
        << indent(3) << "}\n"
        << indent(2) << "}\n"
        << indent(1) << "]\n"
        << "}\n";
    if (!file.commit()) {
        ntk_log_error("%s.", localPath(file.error()).c_str());
        meshio::report(file.error(), error);
        return false;
    }
    return true;
}

} // namespace ntk
