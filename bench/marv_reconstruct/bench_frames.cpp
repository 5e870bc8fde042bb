/*
 * Builds the depth sequences the fusion benchmarks replay, either rendered from a synthetic room
 * or read from a recording. Both builders append to frames, truth and hasTruth together, so one
 * index addresses the same frame in all three, and then set the back end's volume and starting
 * camera to match. Each accessor runs its builder on the first call and returns the same constant
 * object from then on.
 */
#include "bench_frames.h"

#include <testsupport/FusionScenes.h>
#include <testsupport/TumSequence.h>

#include <opencv2/core.hpp>

#include <QDir>

#include <cmath>

namespace bench {

namespace {

constexpr int kSyntheticFrames = 60;
constexpr double kPi = 3.14159265358979323846;

Eigen::Isometry3d cameraToWorld(const ntk::Pose3D& pose)
{
    // Eigen reads the sixteen doubles in column-major order and copies them into t. They map world
    // to camera, hence the inverse below.
    const Eigen::Matrix4d t = Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform);
    return Eigen::Isometry3d(t.inverse());
}

BenchSequence makeSynthetic()
{
    BenchSequence sequence;
    const testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
    const auto calibration = testsupport::vgaCalibration();
    testsupport::RenderOptions options;
    options.depthNoiseStdDev = 0.001;
    options.maxDepth = 4.0;
    for (int i = 0; i < kSyntheticFrames; ++i) {
        // Steps of 1.5 degrees: frame 0 is at 0, frame 59 at 88.5.
        const testsupport::SyntheticCamera camera = testsupport::orbitCamera(90.0 * i / kSyntheticFrames);
        // A different seed per frame keeps the noise independent between frames, yet identical
        // from run to run.
        options.noiseSeed = uint64_t(i + 1);
        sequence.frames.push_back(
            testsupport::processedDepthFrame(scene.render(camera, options).depth, calibration));
        sequence.truth.push_back(camera.cameraToWorld());
        sequence.hasTruth.push_back(true);
    }
    marv::KinectFusion::Params& p = sequence.params;
    p.useCpu = true;
    p.depthRows = 480;
    p.depthCols = 640;
    p.volumeSizeInMeters = {2.56f, 2.56f, 2.56f};
    p.tsdfTruncDist = 0.04f;
    p.cameraPose = testsupport::orbitCamera(0).toPose();
    p.volumePose = ntk::Pose3D();
    // Half the 2.56 m edge on each axis puts the world origin at the cube's centre.
    p.volumePose.applyTransformAfter(cv::Vec3f(1.28f, 1.28f, 1.28f), cv::Vec3f(0, 0, 0));
    return sequence;
}

BenchSequence loadTum(const QString& path)
{
    BenchSequence sequence;
    testsupport::TumSequence tum;
    // A recording that is absent, unreadable or without frames yields an empty sequence, which
    // callers detect with empty().
    if (!QDir(path).exists() || !tum.open(path) || tum.size() == 0)
        return sequence;
    const auto calibration = testsupport::vgaCalibration();
    ntk::Pose3D first;
    for (size_t i = 0; i < tum.size(); ++i) {
        ntk::Pose3D truth;
        const bool known = tum.groundTruthPose(tum.frame(i).depthTimestamp, truth);
        if (i == 0)
            first = truth;
        sequence.frames.push_back(testsupport::processedDepthFrame(tum.loadDepthMeters(i), calibration));
        sequence.truth.push_back(cameraToWorld(truth));
        // A frame without ground truth is still kept, so that indices stay aligned; this flag
        // marks it.
        sequence.hasTruth.push_back(known);
    }
    const float size = 4.0f;
    marv::KinectFusion::Params& p = sequence.params;
    p.useCpu = true;
    p.depthRows = 480;
    p.depthCols = 640;
    p.volumeSizeInMeters = {size, size, size};
    p.tsdfTruncDist = 0.04f;
    p.cameraPose = first;
    p.volumePose = ntk::Pose3D();
    // The volume of the Open3D reference: 4 m wide, from 1 m behind to 3 m in front of the first
    // camera.
    p.volumePose.setCameraTransform(first);
    // The first camera lands at (2, 2, 3) in the cube and looks towards z = 0. The shift builds on
    // the camera transform set just above, so that call must come first.
    p.volumePose.applyTransformBefore(cv::Vec3f(size / 2, size / 2, 3.0f), cv::Vec3f(0, 0, 0));
    return sequence;
}

} // namespace

const BenchSequence& syntheticSequence()
{
    // The object's address stays fixed for the whole process, so callers may keep references to it
    // or use it as a key.
    static const BenchSequence sequence = makeSynthetic();
    return sequence;
}

const BenchSequence& tumSequence()
{
    // An empty result is kept too: a missing recording is not looked for again.
    static const BenchSequence sequence = loadTum(testsupport::TumSequence::sharedExcerptPath());
    return sequence;
}

const BenchSequence& tumFastSequence()
{
    static const BenchSequence sequence = loadTum(testsupport::TumSequence::fastExcerptPath());
    return sequence;
}

} // namespace bench
