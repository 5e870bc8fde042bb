/*
 * Works on two meshes side by side: the input, whose texture, labels and coordinates stay
 * readable, and a subdivided copy that receives the colours. The faces of the copy are traced back
 * to input faces through the subdivision's origin map, which gives them their label and decides
 * where their colours come from. Face corners add samples to per-vertex sums and counts, and a
 * last loop turns these into means. The input is overwritten at the very end, because the samples
 * are read from it.
 */
#include "vertex_colorizer.h"

#include <marv/mesh/bilinear_color.h>
#include <marv/mesh/mesh_subdivision.h>

#include <ntk/mesh/mesh.h>

#include <cmath>

namespace marv {

namespace {

// The area is unsigned, so a corner weight built from it is never negative; the three weights add
// up to 1 as long as p lies within the face.
float triangleArea(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c)
{
    return 0.5f * float(cv::norm((b - a).cross(c - a)));
}

// Blend of the parent face's vertex colours at `p`: each corner weighs the area of the triangle
// that p forms with the other two corners, over the face's area.
cv::Vec3f barycentricColor(const ntk::Mesh& source, const ntk::Face& face, const cv::Point3f& p)
{
    const cv::Point3f& a = source.vertices[face.indices[0]];
    const cv::Point3f& b = source.vertices[face.indices[1]];
    const cv::Point3f& c = source.vertices[face.indices[2]];
    const float area = triangleArea(a, b, c);
    // A face without area would divide by zero, so its corners share equally. Otherwise a p midway
    // between a and b gets the weights 0.5, 0.5 and 0.
    float w[3] = {1.f / 3, 1.f / 3, 1.f / 3};
    if (area > 0) {
        w[0] = triangleArea(p, b, c) / area;
        w[1] = triangleArea(a, p, c) / area;
        w[2] = triangleArea(a, b, p) / area;
    }
    cv::Vec3f color(0, 0, 0);
    for (int k = 0; k < 3; ++k) {
        const int v = face.indices[k];
        const cv::Vec3b old = v < int(source.colors.size()) ? source.colors[size_t(v)] : cv::Vec3b(0, 0, 0);
        color += w[k] * cv::Vec3f(old[0], old[1], old[2]);
    }
    return color;
}

} // namespace

VertexColorizer::VertexColorizer() = default;

VertexColorizer::~VertexColorizer() = default;

void VertexColorizer::apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh)
{
    if (!mesh.hasFaceLabels())
        return;
    mesh.removeNonManifoldFaces();

    // The copy is taken after the removal, so that both meshes start with the same face numbering;
    // the parent lookup below relies on it.
    ntk::Mesh fine(mesh);
    MeshSubdivision subdivision;
    subdivision.maxEdgeLength = kMaxEdgeLength;
    subdivision.splitAllEdges = true;
    subdivision.faceBudget = 0;
    subdivision(fine);

    fine.faceTexcoords.clear();
    fine.texcoords.clear();
    fine.normals.clear();
    fine.faceNormals.clear();
    fine.texture = cv::Mat3b();
    fine.faceLabels.assign(fine.faces.size(), -1);
    // Colours already present stay, because a vertex that gathers no sample below keeps the value
    // it has here.
    fine.colors.resize(fine.vertices.size(), cv::Vec3b(0, 0, 0));

    const bool textured = !mesh.texture.empty() && mesh.hasFaceTexcoords();
    const int columns = mesh.texture.cols;
    const int rows = mesh.texture.rows;
    // The texture coordinates were made from the keyframes' colour cameras.
    std::vector<ntk::Pose3D> poses(keyframes.size());
    for (size_t i = 0; i < keyframes.size(); ++i)
        if (!keyframeColorPose(keyframes[i], poses[i]))
            poses[i] = keyframes[i].pose;
    std::vector<cv::Vec3f> sums(fine.vertices.size(), cv::Vec3f(0, 0, 0));
    std::vector<float> counts(fine.vertices.size(), 0.f);

    for (size_t f = 0; f < fine.faces.size(); ++f) {
        const auto origin = subdivision.faceOrigins.find(int(f));
        // A face without an entry in the map counts as its own parent.
        const int parent = origin == subdivision.faceOrigins.end() ? int(f) : origin->second;
        const ntk::Face& parentFace = mesh.faces[size_t(parent)];
        const int label = mesh.faceLabels[size_t(parent)];
        fine.faceLabels[f] = label;
        const ntk::Face& face = fine.faces[f];
        if (textured && label >= 0 && label < int(keyframes.size())) {
            const ntk::Pose3D& pose = poses[size_t(label)];
            const ntk::FaceTexcoords& uv = mesh.faceTexcoords[size_t(parent)];
            // The face's texture patch is its keyframe's image shifted so that the first corner
            // lands on its texture coordinates.
            const cv::Point3f first = pose.projectToImage(mesh.vertices[parentFace.indices[0]]);
            // With first.x = 210, 100 columns and u = 0.1 the shift is 200, so a corner that
            // projects to 215.7 reads column 15.
            const float shiftX = first.x - columns * uv.u[0];
            const float shiftY = first.y - rows * uv.v[0];
            for (int k = 0; k < 3; ++k) {
                const int v = face.indices[k];
                const cv::Point3f p = pose.projectToImage(fine.vertices[size_t(v)]);
                const float tx = std::trunc(p.x - shiftX);
                const float ty = std::trunc(p.y - shiftY);
                // The negated form refuses NaN coordinates too. A refused corner adds no sample,
                // but other faces at the vertex may still colour it.
                if (!(tx >= 0 && ty >= 0 && tx < columns && ty < rows))
                    continue;
                const cv::Vec3b bgr = bilinearColorAt(mesh.texture, ty, tx);
                sums[size_t(v)] += cv::Vec3f(bgr[2], bgr[1], bgr[0]);
                counts[size_t(v)] += 1.f;
            }
        } else {
            for (int k = 0; k < 3; ++k) {
                const int v = face.indices[k];
                sums[size_t(v)] += barycentricColor(mesh, parentFace, fine.vertices[size_t(v)]);
                counts[size_t(v)] += 1.f;
            }
        }
    }
    for (size_t v = 0; v < fine.vertices.size(); ++v) {
        if (counts[v] <= 0)
            continue;
        const cv::Vec3f mean = sums[v] / counts[v];
        for (int c = 0; c < 3; ++c)
            fine.colors[v][c] = cv::saturate_cast<uchar>(mean[c]);
    }
    fine.computeVertexNormals();
    mesh = fine;
}

} // namespace marv
