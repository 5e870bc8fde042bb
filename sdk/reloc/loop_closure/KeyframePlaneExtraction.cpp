// Keyframe planes: the model seen from a keyframe's pose, segmented into planar regions, of which
// the large ones become the keyframe's detected planes (the ground constraints of the final pass
// pick theirs among them).
#include "reloc/loop_closure/LoopCloser.h"

#include "frames/camera/CameraModel.h"
#include "frames/camera/UndistortionMapCache.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/planes/PlaneSegmenter.h"

#include <cmath>

namespace {

// Largest depth (metres) of the keyframe's model render.
constexpr float kPlaneRenderRange = 5.0f;
// Regions of at most this many pixels are not kept.
constexpr int32_t kMinPlanePixels = 5000;
// A plane faces up when its normal's dot product with gravity is below this.
constexpr float kHorizontalDot = -0.75f;

PlaneSegmenterConfig keyframePlaneSegmentation()
{
    PlaneSegmenterConfig config;
    config.cellSize = 20;
    config.minPlanePixels = 400;
    config.distanceThreshold = double(0.005f); // the single-precision 5 mm, widened
    config.noiseQuadratic = 0.0075;
    config.noiseLinear = 0.0;
    config.noiseConstant = 0.0;
    config.windowCellsX = 8;
    config.windowCellsY = 6;
    return config;
}

KV::Intrinsics undistortedIntrinsics(const CameraModel& model)
{
    return KV::Intrinsics(model.width, model.height, model.fx, model.fy, model.cx, model.cy, 0, 0, 0, 0, 0);
}

} // namespace

void LoopCloser::extractKeyframePlanes(LoopClosureKeyframe& keyframe, bv::MeshRendererVboGLES2& renderer)
{
    if (!keyframe.detectedPlanes.empty() || keyframe.modelDepth.width > 0)
        return;
    if (!keyframe.depthCamera || keyframe.depthCamera->width <= 0 || keyframe.pose.hasNaN())
        return;
    const KV::Intrinsics intrinsics = undistortedIntrinsics(*keyframe.depthCamera);
    {
        bv::ScopedGLContext bound(renderer.context());
        if (!bound.bound())
            return;
        DepthImageMetadata metadata;
        metadata.intrinsics = intrinsics;
        const DepthImage description = DepthImage::createSized(intrinsics.width, intrinsics.height, metadata);
        bv::RenderTarget target;
        if (target.create(intrinsics.width, intrinsics.height))
            renderer.renderDepthFromPose(&target, description, intrinsics, keyframe.pose, kPlaneRenderRange,
                                         keyframe.modelDepth);
        target.releaseGL();
    }
    // Not rendered: the keyframe is tried again next time.
    if (keyframe.modelDepth.width <= 0 || keyframe.modelDepth.height <= 0)
        return;

    PointImage points;
    bv::unprojectDepthMillimetersToPoints(keyframe.modelDepth, intrinsics, points, {});
    PlaneSegmentation segmentation;
    PlaneSegmenterFlags flags;
    flags.extended = true;
    segmentPlanes(keyframePlaneSegmentation(), points, segmentation, flags);
    collectPlaneDetections(points, segmentation, keyframe.gravity, keyframe.detectedPlanes);
}

void LoopCloser::collectPlaneDetections(const PointImage& points, const PlaneSegmentation& segmentation,
                                        const float gravity[3], std::vector<KeyframePlaneDetection>& out)
{
    const int64_t pixels = int64_t(points.width) * points.height;
    if (int64_t(segmentation.labels.size()) < pixels || int64_t(points.xyz.size()) < pixels * 3)
        return;
    for (const int32_t label : segmentation.centralPlanes) {
        if (label < 0 || size_t(label) >= segmentation.planes.size() || size_t(label) >= segmentation.pixelCounts.size())
            continue;
        const std::array<float, 4>& plane = segmentation.planes[size_t(label)];
        KeyframePlaneDetection detection;
        detection.horizontal = plane[0] * gravity[0] + plane[1] * gravity[1] + plane[2] * gravity[2] < kHorizontalDot;
        if (segmentation.pixelCounts[size_t(label)] <= kMinPlanePixels)
            continue;
        for (int k = 0; k < 4; ++k)
            detection.plane[size_t(k)] = double(plane[size_t(k)]);
        for (int64_t i = 0; i < pixels; ++i) {
            if (segmentation.labels[size_t(i)] != uint8_t(label))
                continue;
            const float* p = points.xyz.data() + i * 3;
            detection.points.push_back({{p[0], p[1], p[2]}});
        }
        if (detection.points.empty())
            continue;

        const float length = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
        float unit[3] = {plane[0] / length, plane[1] / length, plane[2] / length};
        const std::array<float, 3>& first = detection.points.front();
        if (unit[0] * first[0] + unit[1] * first[1] + unit[2] * first[2] > 0) {
            for (double& value : detection.plane)
                value = -value;
            for (float& value : unit)
                value = -value;
        }

        float centroid[3] = {0, 0, 0};
        for (const std::array<float, 3>& p : detection.points)
            for (int k = 0; k < 3; ++k)
                centroid[k] += p[size_t(k)];
        const float count = float(detection.points.size());
        for (float& value : centroid)
            value /= count;
        const double* n = detection.plane.data();
        const double t = -(n[0] * centroid[0] + n[1] * centroid[1] + n[2] * centroid[2] + n[3]) /
                         (unit[0] * n[0] + unit[1] * n[1] + unit[2] * n[2]);
        for (int k = 0; k < 3; ++k)
            detection.anchor[size_t(k)] = float(centroid[k] + t * unit[k]);
        out.push_back(std::move(detection));
    }
}

void LoopCloser::extractFinishedKeyframePlanes(LoopClosureKeyframe& keyframe)
{
    bv::MeshRendererVboGLES2* renderer = m_detectorRenderer.get();
    if (!renderer || !m_detectorContext || !keyframe.mesh || !renderer->gpuMesh())
        return;
    bv::ScopedGLContext bound(m_detectorContext);
    if (!bound.bound())
        return;
    uploadMesh(*keyframe.mesh, renderer, m_detectorContext);
    if (renderer->gpuMesh()->front().hasContent(bv::GLMeshBuffers::kUploadedTriangles))
        extractKeyframePlanes(keyframe, *renderer);
}
