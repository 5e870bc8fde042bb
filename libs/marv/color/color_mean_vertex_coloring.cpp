/*
 * Subdivides the mesh, then blends the keyframes' colours into its vertices, one keyframe after
 * another. For each usable keyframe the mesh is rendered from that camera's pose; the depth
 * buffer, and the mask derived from it, decide which faces count as seen, while the rendered
 * colours are not read back. A face contributes all three corners or none. A vertex colour and its
 * summed weight together form the running mean, so no final division is needed.
 */
#include "color_mean_vertex_coloring.h"

#include <marv/mesh/bilinear_color.h>
#include <marv/mesh/mesh_renderer.h>
#include <marv/mesh/mesh_subdivision.h>

#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace marv {

namespace {

// Faces seen at exactly 90 degrees or beyond are refused: cos(pi / 2) in double is about 6e-17.
const float kVertexFacingThreshold = float(std::cos(M_PI / 2));

} // namespace

ColorMeanVertexColoring::ColorMeanVertexColoring() = default;

ColorMeanVertexColoring::~ColorMeanVertexColoring() = default;

void ColorMeanVertexColoring::apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh)
{
    MeshSubdivision subdivision;
    subdivision.maxEdgeLength = getParameter("min_resolution", double(kDefaultMinResolution)).toFloat();
    subdivision.splitAllEdges = true;
    subdivision.faceBudget = kMaxFaces;
    subdivision(mesh);

    // Sized only here because subdivision changes the vertex and face counts. A starting weight of
    // zero makes the first blend drop the grey placeholder entirely.
    std::vector<float> weights(mesh.vertices.size(), 0.f);
    mesh.colors.assign(mesh.vertices.size(), cv::Vec3b(kUnseenGrey, kUnseenGrey, kUnseenGrey));
    mesh.faceTexcoords.resize(mesh.faces.size());
    mesh.computeVertexNormals();
    mesh.faceLabels.assign(mesh.faces.size(), -1);

    const UsableKeyframes usable = selectUsableKeyframes(keyframes);
    // With no usable keyframe or no face, no renderer is created and the mesh leaves grey with its
    // labels at -1.
    if (usable.count > 0 && !mesh.faces.empty()) {
        const float background[4] = {1.f, 0.f, 0.f, 1.f};
        ntk::MeshRenderer renderer(usable.imageSize.width, usable.imageSize.height, 1.f, background);
        if (!renderer.isValid())
            throw ntk::exception("Could not colorize: " + renderer.error().toStdString());
        renderer.setMesh(mesh);
        for (size_t i = 0; i < keyframes.size(); ++i) {
            if (!usable.usable[i])
                continue;
            mesh.texture = keyframeColorImage(keyframes[i]).clone();
            const ntk::Pose3D& pose = usable.poses[i];
            const cv::Vec3f direction = cameraViewingDirection(pose);

            cv::Mat4b rendered;
            cv::cvtColor(mesh.texture, rendered, cv::COLOR_BGR2BGRA);
            renderer.setPose(pose);
            renderer.renderToImage(rendered, 0);
            const cv::Mat1f& depth = renderer.depthBuffer();
            const cv::Mat1b mask = coveredSurfaceMask(depth, kMaskCloseSteps, kMaskExtraErosions);

            cv::Point3f projected[3];
            float cornerWeight[3];
            for (size_t f = 0; f < mesh.faces.size(); ++f) {
                const ntk::Face& face = mesh.faces[f];
                bool seen = true;
                for (int k = 0; k < 3 && seen; ++k) {
                    const int v = face.indices[k];
                    const cv::Point3f p = pose.projectToImage(mesh.vertices[size_t(v)]);
                    // Rounds to a pixel and tests the range while still in float, so NaN or huge
                    // coordinates are refused before the cast to int. With 640 columns, x = 639.6
                    // gives 640 and fails.
                    const float c = std::trunc(p.x + 0.5f);
                    const float r = std::trunc(p.y + 0.5f);
                    seen = c >= 0 && r >= 0 && c < depth.cols && r < depth.rows;
                    if (!seen)
                        break;
                    const int ci = int(c);
                    const int ri = int(r);
                    const cv::Point3f& n = mesh.normals[size_t(v)];
                    const float facing = -(n.x * direction[0] + n.y * direction[1] + n.z * direction[2]);
                    seen = mask(ri, ci) != 0 && std::abs(p.z - depth(ri, ci)) <= kDepthTolerance
                           && facing >= kVertexFacingThreshold;
                    // Read only once all three corners have passed; after an early exit these may
                    // still hold an earlier face's values.
                    projected[k] = p;
                    cornerWeight[k] = facing * facing;
                }
                if (!seen)
                    continue;
                mesh.faceLabels[f] = int(i);
                // A vertex shared by several seen faces is blended once for each of them, its
                // total weight growing each time.
                for (int k = 0; k < 3; ++k) {
                    const size_t v = size_t(face.indices[k]);
                    const cv::Vec3b bgr = bilinearColorAt(mesh.texture, projected[k].y, projected[k].x);
                    const float w = cornerWeight[k];
                    const float total = weights[v];
                    if (!(w + total > 0))
                        continue; // grazing view of an unseen vertex: nothing to blend
                    cv::Vec3b& color = mesh.colors[v];
                    // The channel order is reversed between the BGR image and the vertex colours.
                    // A channel at 100 with total 1, meeting 200 at facing 0.5 (w = 0.25), becomes
                    // (100 + 50) / 1.25 = 120.
                    for (int c = 0; c < 3; ++c)
                        color[c] = cv::saturate_cast<uchar>((color[c] * total + bgr[2 - c] * w) / (w + total));
                    weights[v] = total + w;
                }
            }
        }
    }
    mesh.texture = cv::Mat3b();
}

} // namespace marv
