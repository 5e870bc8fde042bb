// The live intensity tracker over the two recorded TUM stretches (freiburg1_rpy, a handheld
// Kinect turned over a desk), tracked from the intensity images alone against a model mesh of the
// stretch made from its depth frames at their ground-truth poses, with keyframes seeded from
// recorded frames of the same stretch. Prints the absolute trajectory error after rigid alignment
// and the time per frame beside Open3D's frame-to-frame RGB-D odometry on the same frames
// (../shared/tools/open3d_reference.py tum DIR: about 25 cm and 3.0 cm, 0.4 s a frame). Skipped
// when the shared data are absent.

#include "IntensityTrackerFixtures.h"

#include "kvtest/TumStretch.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace intensitytest {

namespace {

// Replays a recorded stretch through the tracker and measures how far the estimated camera path
// strays from the recorded one. trackStretch passes over the frames twice: first to build the
// model mesh and keyframes, then to track. MeshScene takes over the finished mesh and must outlive
// the tracker, which holds pointers into it. checkStretch turns missing data or missing OpenGL
// into a skip and judges the resulting TumRun.
constexpr size_t kMeshFrameStep = 20;    // depth frames triangulated into the model
// Divides kMeshFrameStep, so each mesh frame is a keyframe too: frames 0 and 20 serve both, 10 and
// 30 only as keyframes.
constexpr size_t kKeyframeStep = 10;     // recorded frames seeded as keyframes
constexpr int32_t kMeshPixelStep = 8;    // grid of the triangulated depth
constexpr float kMaxDepthJump = 0.05f;   // relative depth step that breaks the surface

struct TumFrame {
    DepthFrameData depth;
    // Allocated once and refilled in place by loadFrame, which dereferences it without a check.
    std::shared_ptr<CameraImage> intensity = std::make_shared<CameraImage>();
    Pose3f truth;
    double time = 0;
};

// On false, out may already be partly overwritten. The true pose is looked up at the colour
// image's time, while out.time carries the depth image's.
bool loadFrame(const kvtest::TumStretch& stretch, size_t i, TumFrame& out)
{
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    const kvtest::TumFrameFiles& files = stretch.frame(i);
    out.depth.reset();
    if (!stretch.loadDepth(i, out.depth.millimeterImage) || !stretch.loadIntensity(i, *out.intensity) ||
        !stretch.groundTruthPose(files.colourTime, out.truth))
        return false;
    DepthImageMetadata& metadata = out.depth.millimeterImage.metadata;
    metadata.timestamp = metadata.recordedTimestamp = files.depthTime;
    metadata.exposureDuration = metadata.recordedExposureDuration = 0.0;
    metadata.recordedIntrinsics = kvtest::TumStretch::intrinsics();
    metadata.depthSource = kDepthSourceShiftRecorded;
    metadata.setReference(0, identity, true);
    // Copied only once all fields above are set, so that the frame and its millimetre image carry
    // the same metadata.
    out.depth.metadata = metadata;
    out.intensity->metadata.intrinsics = kvtest::TumStretch::intrinsics();
    out.intensity->metadata.timestamp = files.colourTime;
    out.intensity->metadata.exposureDuration = 0.0;
    out.intensity->metadata.cameraKind = 0;
    out.time = files.depthTime;
    return true;
}

// Appends the depth image's surface (a grid of kMeshPixelStep pixels, world coordinates).
void appendDepthSurface(bv::BigMesh& mesh, const DepthImage& depth, const Pose3f& cameraToWorld)
{
    const KV::Intrinsics& in = kvtest::TumStretch::intrinsics();
    // Integer division drops an incomplete last cell; a 640 x 480 image gives 80 x 60 grid points.
    const int32_t columns = depth.width / kMeshPixelStep, rows = depth.height / kMeshPixelStep;
    // -1 marks a grid point without depth; joined tests it before reading z.
    std::vector<int32_t> index(size_t(columns) * size_t(rows), -1);
    std::vector<float> z(index.size(), NAN);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            const int32_t x = c * kMeshPixelStep, y = r * kMeshPixelStep;
            const float d = depth.row(y)[x] * 0.001f;
            // Written as a negation so that NaN is rejected along with zero and negative depth.
            if (!(d > 0.0f))
                continue;
            // Pinhole back-projection through the pixel's centre, hence the 0.5, then moved from
            // camera to world coordinates.
            const BVVector3<float> p = cameraToWorld * BVVector3<float>{(float(x) + 0.5f - in.cx) / in.fx * d,
                                                                       (float(y) + 0.5f - in.cy) / in.fy * d, d};
            // Taken before the push, the count is the new vertex's index. It runs on from earlier
            // frames, so several surfaces can share one mesh.
            index[size_t(r) * size_t(columns) + size_t(c)] = mesh.vertexCount();
            z[size_t(r) * size_t(columns) + size_t(c)] = d;
            mesh.vertices.push_back(p);
        }
    auto joined = [&](size_t a, size_t b, size_t c) {
        if (index[a] < 0 || index[b] < 0 || index[c] < 0)
            return false;
        const float lo = std::min({z[a], z[b], z[c]}), hi = std::max({z[a], z[b], z[c]});
        // The limit grows with distance: corners at 2.00, 2.05 and 2.08 m differ by 0.08, under
        // 0.10, and join; a corner at 2.12 m would break the triangle.
        return hi - lo < kMaxDepthJump * lo;
    };
    for (int32_t r = 0; r + 1 < rows; ++r)
        for (int32_t c = 0; c + 1 < columns; ++c) {
            // Corners of one cell: a and b on the upper row, d and e below them. With 80 columns,
            // r = 1 and c = 2 give 82, 83, 162 and 163.
            const size_t a = size_t(r) * size_t(columns) + size_t(c), b = a + 1, d = a + size_t(columns), e = d + 1;
            if (joined(a, d, b))
                mesh.faces.push_back({index[a], index[d], index[b]});
            // Shares the diagonal b-d with the first triangle and winds the same way. Each is
            // tested alone, so a missing e still leaves the other half.
            if (joined(b, d, e))
                mesh.faces.push_back({index[b], index[d], index[e]});
        }
}

struct MeshScene {
    kvgltest::OffscreenGL gl{4, 4};
    bv::BigMesh mesh;
    std::unique_ptr<bv::MeshRendererVboGLES2> renderer;

    explicit MeshScene(bv::BigMesh model) : mesh(std::move(model))
    {
        // A null renderer is the sign that OpenGL is unavailable; trackStretch reads it after
        // construction.
        if (!gl.ready())
            return;
        renderer = std::make_unique<bv::MeshRendererVboGLES2>();
        if (!renderer->initialize(gl.context())) {
            renderer.reset();
            return;
        }
        renderer->uploadMesh(mesh, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles);
        mesh.setReady(true); // uploaded as the tracker's scene mesh
    }
    ~MeshScene()
    {
        // GL objects are deleted in whichever context is current, so the scene's own is selected
        // before the renderer goes.
        if (renderer)
            bv::makeGLContextCurrent(gl.context());
        renderer.reset();
    }
};

// Errors are in metres. Everything stays zero when there is no OpenGL.
struct TumRun {
    size_t frames = 0;
    int32_t tracked = 0;
    double ate = 0;
    double stillAte = 0;
    double msPerFrame = 0;
};

TumRun trackStretch(const kvtest::TumStretch& stretch, bool& glReady)
{
    TumRun run;
    bv::BigMesh model;
    auto keyframes = std::make_shared<bv::RelocalizationKeyframeSet>();
    TumFrame frame;
    for (size_t i = 0; i < stretch.size(); ++i) {
        if (i % kMeshFrameStep != 0 && i % kKeyframeStep != 0)
            continue;
        // A frame that fails to load here only thins the model or the keyframes; in the tracking
        // pass it lowers run.frames, which checkStretch catches.
        if (!loadFrame(stretch, i, frame))
            continue;
        if (i % kMeshFrameStep == 0)
            appendDepthSurface(model, frame.depth.millimeterImage, frame.truth);
        if (i % kKeyframeStep == 0)
            keyframes->frames.push_back(recordedKeyframeOf(frame.depth, *frame.intensity, frame.truth));
    }
    MeshScene scene(std::move(model));
    glReady = scene.renderer != nullptr;
    if (!glReady)
        return run;
    // Declared after scene, so it is destroyed first, while the mesh and renderer still exist.
    auto tracker = std::make_unique<bv::LiveIntensityTracker>(&scene.mesh, scene.renderer.get(),
                                                              bv::LiveIntensityTrackerConfig());
    tracker->configure(false, false, 0, true, false);
    tracker->setOptionModeB(1);
    tracker->setOptionModeA(0);
    tracker->setOptionFlagD(true);
    tracker->setSynchronousImuIntake(true); // lock-step: independent of the machine's load
    tracker->setRelocalizationKeyframes(keyframes);

    std::vector<Eigen::Vector3d> estimated, truth;
    double seconds = 0;
    for (size_t i = 0; i < stretch.size(); ++i) {
        if (!loadFrame(stretch, i, frame))
            continue;
        // Only the first loaded frame hands the tracker its true pose as a sample; estimated fills
        // from then on.
        if (estimated.empty())
            tracker->applyPoseSample(poseSample(frame.truth), frame.time);
        Pose3f pose;
        // The clock starts after loading, so disk and decoding time stay out of msPerFrame.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(tracker->trackDepthFrame(frame.depth, frame.intensity, pose));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.tracked += tracker->lastStatus() >= bv::kDepthTrackingDegraded ? 1 : 0;
        // Added whatever the status, so poorly tracked frames count in the error too. Both lists
        // grow together, keeping estimate and truth paired by index.
        estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
        truth.emplace_back(frame.truth.m[9], frame.truth.m[10], frame.truth.m[11]);
    }
    run.frames = estimated.size();
    if (!estimated.empty()) {
        run.ate = scenemath::absoluteTrajectoryError(estimated, truth);
        // Identical points can only be aligned to a single position, so this error measures the
        // truth's spread about its mean: the score of a tracker that never moves.
        const std::vector<Eigen::Vector3d> still(estimated.size(), Eigen::Vector3d::Zero());
        run.stillAte = scenemath::absoluteTrajectoryError(still, truth);
        run.msPerFrame = seconds * 1000.0 / double(estimated.size());
    }
    return run;
}

} // namespace

// One stretch per test, so that each has its own time limit.
void checkStretch(const char* name, const std::string& path, double open3dAte)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(path))
        GTEST_SKIP() << "the TUM stretch is not in " << path;
    ASSERT_TRUE(stretch.hasGroundTruth()) << name;
    bool glReady = false;
    const TumRun run = trackStretch(stretch, glReady);
    // Must precede the frame count check, which would fail on the zero frames of a run without
    // OpenGL.
    if (!glReady)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_EQ(run.frames, stretch.size()) << name;
    std::printf("%s, live intensity tracker: %zu frames, %d tracked, ATE %.1f cm, %.1f ms a frame (Open3D "
                "frame-to-frame RGB-D odometry: %.1f cm, about 400 ms a frame; a camera taken to stand still: "
                "%.1f cm)\n",
                name, run.frames, run.tracked, run.ate * 100, run.msPerFrame, open3dAte * 100, run.stillAte * 100);
    // The bound is the motionless camera; the Open3D figure is only printed.
    EXPECT_LT(run.ate, run.stillAte) << name << ": follows the camera better than standing still";
}

TEST(LiveIntensityTrackerOnRecordedData, SlowStretchAgainstItsModel)
{
    // In metres, printed as 25.0 cm.
    checkStretch("tum_fr1_rpy", kvtest::TumStretch::slowStretchPath(), 0.25);
}

TEST(LiveIntensityTrackerOnRecordedData, FastStretchAgainstItsModel)
{
    checkStretch("tum_fr1_rpy_fast", kvtest::TumStretch::fastStretchPath(), 0.030);
}

} // namespace intensitytest
