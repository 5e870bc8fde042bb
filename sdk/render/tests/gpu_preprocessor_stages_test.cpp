// The preprocessor's GPU stages: the GL rectifier behind the preprocessor on a fisheye rig
// against the CPU warp, the choice of rectifier with and without a GL context, and the feature
// stage's corners.

#include "render/processing/GLFeatureStage.h"
#include "render/processing/GpuImageRectifier.h"

#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

FisheyeIntrinsics fisheyeCamera(float fx, float cx, float cy)
{
    FisheyeIntrinsics f;
    f.fx = fx;
    // The two focal lengths differ a little, 125 against 125.25 for the first camera, so the axes
    // are not interchangeable.
    f.fy = fx * 1.002f;
    f.cx = cx;
    f.cy = cy;
    f.k1 = 0.02f;
    f.k2 = -0.01f;
    f.k3 = 0.003f;
    f.k4 = -0.0005f;
    f.width = 320;
    f.height = 240;
    return f;
}

// A smooth grey pattern over the fisheye image (the warps are compared, not the scene).
std::shared_ptr<ColorFrameData> fisheyePayload(const FisheyeIntrinsics& f, const float pose[7], int seed)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(f.width, f.height);
    ImageMetadata metadata;
    // The plain intrinsics carry zero distortion; the fisheye coefficients travel separately in
    // kannalaBrandt.
    metadata.intrinsics = KV::Intrinsics(f.width, f.height, f.fx, f.fy, f.cx, f.cy, 0, 0, 0, 0, 0);
    metadata.kannalaBrandt = f;
    std::copy(pose, pose + 7, metadata.cameraPose);
    payload->setMetadata(metadata);
    CameraImage& luma = payload->planes->luma;
    for (int v = 0; v < f.height; ++v)
        for (int u = 0; u < f.width; ++u)
            luma.pixels.data()[v * luma.stride + u] = uint8_t(
                std::lround(128.0 + 90.0 * std::sin(0.07 * u + seed) * std::cos(0.05 * v - 0.3 * seed)));
    return payload;
}

std::shared_ptr<bv::MultiCameraColorFrame> fisheyeRig()
{
    const float pose0[7] = {0, 0, 0, 0, 0, 0, 1};
    // The second camera sits 0.1 along the first axis and is turned by about 4 degrees: 2 ·
    // asin(0.0349). The last four entries form a unit quaternion with the real part at the end.
    const float pose1[7] = {0.1f, 0.0f, 0.0f, 0.0f, 0.0349f, 0.0f, 0.99939f};
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    frame->addCamera(fisheyePayload(fisheyeCamera(125.0f, 160.0f, 120.0f), pose0, 0));
    frame->addCamera(fisheyePayload(fisheyeCamera(123.0f, 158.0f, 121.0f), pose1, 1));
    return frame;
}

PreprocessorConfig rectifyingConfig()
{
    PreprocessorConfig config;
    config.fisheyeRectification = true;
    config.focalScale = 0.7f;
    return config;
}

struct StagesFixture : ::testing::Test
{
    kvgltest::OffscreenGL gl{4, 4};
    void SetUp() override
    {
        if (!gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        // Comes after the skip, so the stages are registered only where a context exists.
        bv::registerGpuPreprocessorStages();
    }
    void TearDown() override
    {
        // The factories are static and would otherwise stay in place for later tests in the same
        // process. TearDown runs after a skipped SetUp too, where resetting them does no harm.
        FramePreprocessor::setRectifierFactory(nullptr);
        FramePreprocessor::setFeatureStageFactory(nullptr);
    }
};

using GpuPreprocessorStages = StagesFixture;

} // namespace

TEST_F(GpuPreprocessorStages, FisheyeRigThroughThePreprocessorMatchesTheCpuWarp)
{
    const auto frame = fisheyeRig();
    MultiCameraFramePreprocessor preprocessor(rectifyingConfig());
    preprocessor.processFrame(frame, 1);
    const GpuRectifier::Output& gpu = preprocessor.rectifierOutput();
    ASSERT_EQ(gpu.size(), 2u);

    GpuRectifierParameters parameters;
    // Uses the camera models and prepared images of the preprocessor that just ran, so the two
    // outputs differ in the warp alone. It must therefore come after processFrame.
    WarpGridRectifier cpuRectifier(preprocessor.cameraModels(), parameters);
    const GpuRectifier::Output cpu = cpuRectifier.process(*frame, preprocessor.preparedImages());
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(gpu[i] && cpu[i]);
        // The CPU warp fills its pixels directly and sets no hook, so a hook proves which
        // rectifier ran. Without this check the test could compare the CPU warp with itself.
        ASSERT_TRUE(gpu[i]->preReadCallback) << "the GL rectifier was not used";
        gpu[i]->preReadCallback();
        ASSERT_EQ(gpu[i]->width, cpu[i]->width);
        ASSERT_EQ(gpu[i]->height, cpu[i]->height);
        EXPECT_EQ(gpu[i]->metadata.intrinsics, cpu[i]->metadata.intrinsics);
        // Compared where the CPU warp and its neighbours read inside the source (the GPU blends
        // towards its transparent border over the last half texel).
        const int w = cpu[i]->width, h = cpu[i]->height;
        auto at = [](const CameraImage& image, int x, int y) { return int(image.pixels.data()[y * image.stride + x]); };
        int compared = 0, worst = 0;
        for (int y = 1; y + 1 < h; ++y)
            for (int x = 1; x + 1 < w; ++x) {
                // A pixel counts only if its whole 3 × 3 neighbourhood is non-zero in the CPU
                // result. The loops leave out the outermost rows and columns, so the neighbours
                // always exist.
                bool inside = true;
                for (int dy = -1; dy <= 1 && inside; ++dy)
                    for (int dx = -1; dx <= 1 && inside; ++dx)
                        inside = at(*cpu[i], x + dx, y + dy) != 0;
                if (!inside)
                    continue;
                ++compared;
                worst = std::max(worst, std::abs(at(*gpu[i], x, y) - at(*cpu[i], x, y)));
            }
        // Without a minimum number of compared pixels, worst could stay 0 because nothing was
        // compared.
        EXPECT_GT(compared, w * h / 2);
        // One grey level is allowed, as the two warps may round their interpolated values
        // differently.
        EXPECT_LE(worst, 1);
    }
}

TEST_F(GpuPreprocessorStages, WithoutAContextTheCpuWarpStays)
{
    const auto frame = fisheyeRig();
    // Released before the preprocessor is constructed and kept so through processFrame, so no
    // context is current at any point where the rectifier could be chosen.
    ASSERT_TRUE(bv::makeGLContextCurrent(nullptr));
    MultiCameraFramePreprocessor preprocessor(rectifyingConfig());
    preprocessor.processFrame(frame, 1);
    // Restored before the first fatal assertion that could leave the test, so the fixture is torn
    // down with its context current again.
    ASSERT_TRUE(bv::makeGLContextCurrent(gl.context()));
    ASSERT_EQ(preprocessor.rectifierOutput().size(), 2u);
    ASSERT_TRUE(preprocessor.rectifierOutput()[0]);
    EXPECT_FALSE(preprocessor.rectifierOutput()[0]->preReadCallback); // the CPU warp's pixels are there
    EXPECT_GT(preprocessor.rectifierOutput()[0]->pixels.size(), 0u);
}

TEST_F(GpuPreprocessorStages, FeatureStageFindsTheCornersOfASquareAndFillsBatches)
{
    // The square covers columns 20 to 43 and rows 14 to 33; the end values 44 and 34 are
    // exclusive. The expected corners use them as they stand, which the tolerance of 3 pixels
    // absorbs.
    constexpr int kWidth = 64, kHeight = 48, kX0 = 20, kY0 = 14, kX1 = 44, kY1 = 34;
    auto square = std::make_shared<CameraImage>();
    square->allocate8bit(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            square->pixels.data()[y * square->stride + x] = (x >= kX0 && x < kX1 && y >= kY0 && y < kY1) ? 220 : 30;
    GpuFeatureStageParameters parameters;
    parameters.parameter = 20;
    bv::GLFeatureStage stage(parameters);
    // Shared with the stage, which fills it later; the caller keeps its own pointer to read the
    // features after the flush.
    auto results = std::make_shared<std::vector<float>>();
    stage.processImage(square, results);
    auto batch = std::make_unique<GpuImageBatch>();
    batch->count = 2;
    batch->images[0] = square;
    batch->images[1] = square;
    // The batch is handed over here and comes back through takeFinishedBatches, so the local
    // pointer is empty from now on.
    stage.submitBatch(std::move(batch));
    EXPECT_TRUE(results->empty()); // queued until the flush
    stage.flush();

    // Each feature is three floats: x, y and score.
    ASSERT_EQ(results->size() % 3, 0u);
    const float corners[4][2] = {{kX0, kY0}, {kX1, kY0}, {kX0, kY1}, {kX1, kY1}};
    auto nearCorner = [&](float x, float y) {
        for (const auto& c : corners)
            if (std::fabs(x - c[0]) <= 3.0f && std::fabs(y - c[1]) <= 3.0f)
                return true;
        return false;
    };
    // Counts features per corner. Together with the check that each feature lies near some corner,
    // this rules out both missed corners and stray detections along the edges.
    int found[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < results->size(); k += 3) {
        const float x = (*results)[k], y = (*results)[k + 1], score = (*results)[k + 2];
        EXPECT_TRUE(nearCorner(x, y)) << x << ", " << y;
        EXPECT_GT(score, 0.0f);
        for (int c = 0; c < 4; ++c)
            found[c] += std::fabs(x - corners[c][0]) <= 3.0f && std::fabs(y - corners[c][1]) <= 3.0f;
    }
    for (int c = 0; c < 4; ++c)
        EXPECT_GE(found[c], 1) << "corner " << c;

    auto finished = stage.takeFinishedBatches();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]->index, 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(finished[0]->results[i]);
        // The batch holds the same image twice, so both results must equal those of the single
        // image exactly, order and scores included.
        EXPECT_EQ(*finished[0]->results[i], *results);
    }
}
