#pragma once

// The optimised-pose colouring's working state: keyframe records, options, the per-keyframe and
// per-sample tables, and the steps of one run (visibility, sampling, the alternation of sample
// intensities and keyframe poses, the final colouring). Internal to the colouring module.
//
// Working frame: the mesh's coordinates with y and z negated. Poses are 4x4 world-to-camera
// transforms of the colour cameras, x right, y down, z forward; pixel (i, j) has its centre at
// (i + 0.5, j + 0.5). Per-sample arithmetic is single precision; normal equations and pose
// updates double.

#include <marv/color/frame_cameras.h>
#include <marv/color/image_grid.h>
#include <marv/color/keyframe_image.h>

#include <ntk/thread/worker_thread_pool.h>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace ntk {
class Mesh;
class MeshRenderer;
}

namespace marv {

struct ColorMapOptions
{
    int maxIterations = 300;
    bool fixFirstPose = false; // keyframe 0's pose never changes
    float sampleRatio = 1.f;   // probability that a vertex becomes a sample
    float viewPower = 0.f;     // exponent of the view cosine in the sample weights
    int visibilityPeriod = 1;  // iterations between visibility tests
    bool faceMode = false;     // keyframe 0 is favoured
};

struct ColorKeyframe
{
    std::shared_ptr<KeyframeImage> image;
    Eigen::Matrix4f initialCameraToWorld = Eigen::Matrix4f::Identity();
    FrameCameras cameras; // colour camera with cx, cy + 0.5
    int label = 0;        // position in the mapper's keyframe list
};

// Draws the run's input mesh into a depth map (depth along the optical axis, 0 where nothing is
// drawn) for a working pose and half-resolution intrinsics. The default draws with the offscreen
// renderer; tests may give their own.
class DepthMapSource
{
public:
    virtual ~DepthMapSource();
    virtual void render(const Eigen::Matrix4d& pose, const CameraIntrinsics& intrinsics, ImageGrid& depth) = 0;
};

class ColorMapOptimizerState
{
public:
    using Poses = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;
    using Visibility = std::vector<std::vector<float>>;

    // `threads` 0: the pool's default count.
    explicit ColorMapOptimizerState(int threads = 0);
    ~ColorMapOptimizerState();

    // The whole optimisation and the final colouring of `subdivided`; `input` is the mesh drawn
    // for visibility. Both are in the working frame with vertex normals. `depthSource` null: the
    // offscreen renderer (throws ntk::exception when OpenGL cannot be set up).
    void run(ntk::Mesh& subdivided, const ntk::Mesh& input, const std::vector<ColorKeyframe>& keyframes,
             ColorMapOptions& options, DepthMapSource* depthSource = nullptr);

    // The poses after the last run (working frame).
    const Poses& poses() const { return m_poses; }
    const Poses& initialPoses() const { return m_initialPoses; }
    int iterations() const { return iteration; }

    // Tables (see the kernels for who writes what).
    std::vector<int> samples;
    Visibility visibility;
    std::vector<std::vector<double>> errorHistory;
    std::vector<double> colorChange;
    std::vector<std::vector<float>> residuals;
    std::vector<std::vector<float>> weights;
    std::vector<float> scales;
    std::vector<std::vector<Eigen::Vector3f>> imageCoords;
    std::vector<std::vector<int>> validSamples;
    int iteration = 0;
    double previousError = 0;
    float currentError = 0;
    ColorMapOptions* options = nullptr;
    std::vector<ImageGrid> depthMaps;

private:
    struct Context;
    void visibilityTest(Visibility& out, bool allVertices, const ntk::Mesh& mesh, int erosionPasses,
                        ImageGrid* firstKeyframeMask);
    void optimize(const ntk::Mesh& mesh, const std::vector<ImageGrid>& intensity, const std::vector<ImageGrid>& blurred);
    void computeImageCoordinates(const ntk::Mesh& mesh);
    void optimizeColor(std::vector<float>& C, const std::vector<ImageGrid>& intensity, const ntk::Mesh& mesh);
    void optimizePose(const std::vector<ImageGrid>& gx, const std::vector<ImageGrid>& gy, const ntk::Mesh& mesh);
    void colorizeVertices(ntk::Mesh& mesh, const Visibility& visibilityOfAll, const ImageGrid& firstMask);
    float intrinsicMatrixEntry(int k, int row, int column) const;

    vortk::WorkerThreadPool m_pool;
    const std::vector<ColorKeyframe>* m_keyframes = nullptr;
    Poses m_poses;
    Poses m_initialPoses;
    std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> m_intrinsics; // K_k
    DepthMapSource* m_depthSource = nullptr;
    std::unique_ptr<DepthMapSource> m_ownDepthSource;
    int m_width = 0, m_height = 0;
};

} // namespace marv
