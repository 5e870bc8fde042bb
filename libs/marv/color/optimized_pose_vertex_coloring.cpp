/*
 * Colours a mesh from keyframes while refining their poses, and leaves the finer, coloured mesh in
 * place of the one given. The keyframes become compact records and the mesh is flipped into the
 * working frame, where a subdivided copy goes through the optimiser together with the original.
 * The result is flipped back and the poses are converted to the toolkit convention. Records, their
 * toolkit poses and the optimiser's poses share one index, so they have to grow in step.
 */
#include "optimized_pose_vertex_coloring.h"

#include <marv/color/color_map_optimizer.h>
#include <marv/mesh/mesh_subdivision.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <Eigen/Core>

namespace marv {

namespace {

// Negates y and z: mesh frame <-> working frame.
void flipYZ(ntk::Mesh& mesh)
{
    // The flip is its own inverse, so the same function leads into the working frame and out of
    // it.
    for (cv::Point3f& p : mesh.vertices) {
        p.y = -p.y;
        p.z = -p.z;
    }
}

// Working-frame world-to-camera pose of a toolkit pose: F M F with F = diag(1, -1, -1, 1).
Eigen::Matrix4d workingPose(const ntk::Pose3D& pose)
{
    const cv::Mat m = pose.cameraTransformMatDouble();
    Eigen::Matrix4d out;
    // An entry changes sign when exactly one of its row and column is 1 or 2: (0, 1) and (1, 3)
    // are negated, (1, 2) is kept.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out(r, c) = m.at<double>(r, c) * ((r == 1 || r == 2) ? -1 : 1) * ((c == 1 || c == 2) ? -1 : 1);
    return out;
}

} // namespace

OptimizedPoseVertexColoring::OptimizedPoseVertexColoring() = default;

OptimizedPoseVertexColoring::~OptimizedPoseVertexColoring() = default;

void OptimizedPoseVertexColoring::apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh)
{
    // Cleared before the early return below, so that a run without usable keyframes does not
    // report the results of the previous one.
    m_refinedPoses.clear();
    m_iterations = 0;
    const UsableKeyframes usable = selectUsableKeyframes(keyframes);
    std::vector<ColorKeyframe> records;
    std::vector<ntk::Pose3D> colorPoses;
    for (size_t i = 0; i < keyframes.size(); ++i) {
        if (!usable.usable[i])
            continue;
        const cv::Mat3b image = keyframeColorImage(keyframes[i]);
        ColorKeyframe record;
        if (!FrameCameras::fromFrameInfo(keyframes[i].frame->info(), image.size(), record.cameras))
            continue;
        const Eigen::Matrix4d pose = workingPose(usable.poses[i]);
        Eigen::Matrix4f inverse = Eigen::Matrix4f::Identity();
        const Eigen::Matrix3f r = pose.topLeftCorner<3, 3>().cast<float>();
        // A rigid transform is inverted without a general solve: the rotation is transposed and
        // the translation becomes -R^T t.
        inverse.topLeftCorner<3, 3>() = r.transpose();
        inverse.topRightCorner<3, 1>() = -r.transpose() * pose.topRightCorner<3, 1>().cast<float>();
        record.initialCameraToWorld = inverse;
        record.image = std::make_shared<KeyframeImage>();
        // fromColorImage takes a bare pointer without a row stride, so an image with padded rows
        // is first copied into a packed one.
        const cv::Mat3b continuous = image.isContinuous() ? image : image.clone();
        record.image->fromColorImage(continuous.cols, continuous.rows, continuous.ptr<unsigned char>());
        // The label is the position in the caller's list, which differs from the record index as
        // soon as a keyframe is skipped.
        record.label = int(i);
        records.push_back(record);
        colorPoses.push_back(usable.poses[i]);
    }
    if (records.empty()) {
        ntk_log_error("No keyframes, cannot colorize.");
        return;
    }

    ColorMapOptimizerState state(m_threads);
    flipYZ(mesh);
    ntk::hub::setStatusAndProgress("Increasing vertex resolution...", 0.1);
    ntk::Mesh subdivided(mesh);
    MeshSubdivision subdivision;
    subdivision.maxEdgeLength = getParameter("min_resolution", double(kDefaultMinResolution)).toFloat();
    subdivision.splitAllEdges = true;
    subdivision.faceBudget = kMaxFaces;
    subdivision(subdivided);
    ntk::hub::setStatusAndProgress("Computing colors...", 0.3);
    mesh.computeVertexNormals();
    subdivided.computeVertexNormals();
    mesh.colors.clear();
    subdivided.colors.clear();

    ColorMapOptions options;
    options.maxIterations = kMaxIterations;
    options.viewPower = 1.f;
    options.visibilityPeriod = kVisibilityPeriod;
    options.faceMode = getParameter("face_mode", false).toBool();
    options.fixFirstPose = options.faceMode;
    try {
        state.run(subdivided, mesh, records, options, m_depthSource);
    } catch (...) {
        // Brings the caller's vertices back to their own frame before the exception travels on.
        flipYZ(mesh);
        throw;
    }
    ntk::hub::setStatusAndProgress("Computing colors...", 0.7);

    mesh = subdivided;
    flipYZ(mesh);
    // The normals were computed in the working frame and have to follow the flipped vertices.
    mesh.computeVertexNormals();
    mesh.texture = cv::Mat3b();
    mesh.faceTexcoords.clear();
    mesh.texcoords.clear();

    m_iterations = state.iterations();
    for (size_t k = 0; k < records.size(); ++k) {
        const Eigen::Matrix4d& t = state.poses()[k];
        if (t == state.initialPoses()[k]) {
            m_refinedPoses.push_back(colorPoses[k]); // untouched: exactly the pose given
            continue;
        }
        cv::Mat m(4, 4, CV_64F);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m.at<double>(r, c) = t(r, c) * ((r == 1 || r == 2) ? -1 : 1) * ((c == 1 || c == 2) ? -1 : 1);
        ntk::Pose3D pose = colorPoses[k];
        pose.setCameraTransformFromMat(m);
        m_refinedPoses.push_back(pose);
    }
}

} // namespace marv
