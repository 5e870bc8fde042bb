// The multi-camera frame preprocessor: sharing and halving, the camera limit, the stage modes and
// what reaches a recording feature stage.

#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

namespace {

struct StageLog
{
    int created = 0;
    GpuFeatureStageParameters parameters;
    std::uint8_t flags[2] = {9, 9};
    std::vector<int> imageWidths;
    int flushes = 0;
};
StageLog g_log;

class RecordingStage : public GpuFeatureStage
{
public:
    void setFlags(std::uint8_t first, std::uint8_t second) override
    {
        g_log.flags[0] = first;
        g_log.flags[1] = second;
    }
    void processImage(const std::shared_ptr<CameraImage>& image, const Results& results) override
    {
        EXPECT_TRUE(results && results->empty());
        g_log.imageWidths.push_back(image ? image->width : -1);
    }
    void flush() override { ++g_log.flushes; }
};

std::unique_ptr<GpuFeatureStage> makeRecordingStage(const GpuFeatureStageParameters& parameters)
{
    ++g_log.created;
    g_log.parameters = parameters;
    return std::make_unique<RecordingStage>();
}

std::shared_ptr<bv::MultiCameraColorFrame> frameOf(const std::vector<int>& widths)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    for (int width : widths) {
        auto camera = ColorFrameData::create();
        camera->allocatePlanes(width, 480);
        frame->addCamera(camera);
    }
    return frame;
}

TEST(FramePreprocessor, FactoryKinds)
{
    for (int kind : {0, 1}) {
        PreprocessorConfig config;
        config.implementationKind = kind;
        EXPECT_NE(FramePreprocessor::create(config), nullptr) << kind;
    }
    PreprocessorConfig other;
    other.implementationKind = 2;
    EXPECT_EQ(FramePreprocessor::create(other), nullptr);
}

TEST(FramePreprocessor, WideImagesAreHalvedOthersShared)
{
    struct Case
    {
        bool downscale;
        int maxWidth;
        int width;
        int preparedWidth;
        bool shared;
    };
    const Case cases[] = {{true, 960, 1280, 640, false},
                          {true, 960, 960, 960, true},
                          {false, 960, 1280, 1280, true},
                          {true, 640, 1280, 640, false}};
    for (const Case& c : cases) {
        PreprocessorConfig config;
        config.downscaleWideImages = c.downscale;
        config.maxImageWidth = c.maxWidth;
        MultiCameraFramePreprocessor preprocessor(config);
        const auto frame = frameOf({c.width});
        for (int round = 0; round < 2; ++round) { // the halved image is reused
            preprocessor.processFrame(frame, 1);
            ASSERT_EQ(preprocessor.preparedImages().size(), 1u);
            const auto& prepared = preprocessor.preparedImages()[0];
            EXPECT_EQ(prepared->width, c.preparedWidth) << c.width;
            EXPECT_EQ(prepared == frame->cameraAt(0)->sharedImage(), c.shared) << c.width;
        }
        EXPECT_EQ(preprocessor.lastMode(), 1);
    }
}

TEST(FramePreprocessor, CameraLimitAndStageModes)
{
    FramePreprocessor::setFeatureStageFactory(&makeRecordingStage);
    const auto frame = frameOf({640, 640, 320, 160});
    {
        // Without the feature stage, mode 2 does nothing.
        g_log = StageLog();
        PreprocessorConfig config;
        config.atMostTwoCameras = true;
        MultiCameraFramePreprocessor preprocessor(config);
        preprocessor.processFrame(frame, 1);
        EXPECT_EQ(preprocessor.preparedImages().size(), 2u);
        preprocessor.processFrame(frame, 2);
        EXPECT_EQ(g_log.created, 0);
        EXPECT_TRUE(g_log.imageWidths.empty());
        EXPECT_EQ(g_log.flushes, 0);
        EXPECT_EQ(preprocessor.lastMode(), 2);
    }
    {
        g_log = StageLog();
        PreprocessorConfig config;
        config.gpuFeatureStage = true;
        config.gpuStageParameter = 11;
        config.gpuStageFlagD = 1;
        MultiCameraFramePreprocessor preprocessor(config);
        EXPECT_EQ(g_log.created, 1);
        EXPECT_EQ(g_log.parameters.parameter, 11);
        EXPECT_EQ(g_log.flags[0], 0);
        EXPECT_EQ(g_log.flags[1], 1);
        struct Step
        {
            int mode;
            size_t images;
            int flushes;
        };
        // Camera 1 is never submitted; modes 3 and 4 split submission and flush.
        const Step steps[] = {{1, 0, 0}, {2, 3, 1}, {3, 6, 1}, {4, 6, 2}, {0, 9, 3}, {7, 9, 3}};
        for (const Step& s : steps) {
            preprocessor.processFrame(frame, s.mode);
            EXPECT_EQ(g_log.imageWidths.size(), s.images) << s.mode;
            EXPECT_EQ(g_log.flushes, s.flushes) << s.mode;
        }
        EXPECT_EQ(g_log.imageWidths[0], 640);
        EXPECT_EQ(g_log.imageWidths[1], 320);
        EXPECT_EQ(g_log.imageWidths[2], 160);
    }
    FramePreprocessor::setFeatureStageFactory(nullptr);
}

} // namespace
