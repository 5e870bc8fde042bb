#pragma once

// marv::OptimizedPoseVertexColoring: the vertex colouring that corrects the keyframe poses while
// it colours. On a random subset of the subdivided mesh's vertices it alternates one grey
// intensity per vertex (from every keyframe that sees it) with one Gauss-Newton step per keyframe
// pose, until the intensities settle; then it colours every vertex with the refined poses and
// labels vertices and faces with the keyframe that coloured them.

#include <marv/color/texture_mapper.h>

namespace marv {

class DepthMapSource;

// Parameters: "min_resolution" (metres, default 0.005), the longest edge after subdivision;
// "face_mode" (default false): keyframe 0 keeps its pose and dominates inside its trusted region.
// With no usable keyframe it logs "No keyframes, cannot colorize." and leaves the mesh untouched.
// The parallel stages run on a worker pool named "Colorizer"; results do not depend on its size.
// Runs on the task thread; the offscreen renderer needs the GUI thread's event loop running.
class OptimizedPoseVertexColoring : public TextureMapper
{
public:
    static constexpr float kDefaultMinResolution = 0.005f;
    static constexpr int kMaxFaces = 2000000;
    static constexpr int kMaxIterations = 50;
    static constexpr int kVisibilityPeriod = 5;

    OptimizedPoseVertexColoring();
    ~OptimizedPoseVertexColoring() override;

    void apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh) override;

    // Worker threads of the pool (0: its default); for tests and benchmarks.
    void setThreadCount(int threads) { m_threads = threads; }
    // Colour-camera poses (toolkit convention, mesh frame) after the last apply, one per usable
    // keyframe in list order, and how many iterations it ran.
    const std::vector<ntk::Pose3D>& refinedPoses() const { return m_refinedPoses; }
    int lastIterationCount() const { return m_iterations; }

private:
    int m_threads = 0;
    DepthMapSource* m_depthSource = nullptr;
    std::vector<ntk::Pose3D> m_refinedPoses;
    int m_iterations = 0;
};

} // namespace marv
