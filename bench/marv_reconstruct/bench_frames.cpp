#include "bench_frames.h"

#include <testsupport/SyntheticCamera.h>
#include <testsupport/SyntheticScene.h>

#include <cmath>

namespace bench {

namespace {

constexpr int kSyntheticFrames = 60;
constexpr double kPi = 3.14159265358979323846;

BenchSequence makeSynthetic()
{
    BenchSequence sequence;
    testsupport::SyntheticScene scene;
    scene.addBox({-1.2, -1.2, -1.2}, {1.2, 1.2, 1.2}, testsupport::Material());
    scene.addSphere({0, 0, 0}, 0.5, testsupport::Material());
    testsupport::RenderOptions options;
    options.depthNoiseStdDev = 0.001;
    options.maxDepth = 4.0;
    for (int i = 0; i < kSyntheticFrames; ++i) {
        const double a = 0.5 * kPi * i / kSyntheticFrames;
        const Eigen::Vector3d eye(std::sin(a), 0.2, -std::cos(a));
        const testsupport::SyntheticCamera camera = testsupport::SyntheticCamera::lookAt(
            testsupport::CameraIntrinsics::vga(), eye, Eigen::Vector3d::Zero());
        options.noiseSeed = uint64_t(i + 1);
        BenchFrame frame;
        frame.depth = scene.render(camera, options).depth;
        frame.cameraToWorld = camera.cameraToWorld();
        sequence.frames.push_back(frame);
    }
    return sequence;
}

} // namespace

const BenchSequence& syntheticSequence()
{
    static const BenchSequence sequence = makeSynthetic();
    return sequence;
}

} // namespace bench
