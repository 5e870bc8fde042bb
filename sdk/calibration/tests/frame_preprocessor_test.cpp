// The multi-camera frame preprocessor: sharing and halving, the camera limit, the stage modes and
// what reaches a recording feature stage.

#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

namespace {

struct StageLog
{
    int created = 0;
    GpuFeatureStageParameters parameters;
    // Starts at 9, a value no test expects, so that reading 0 and 1 after construction proves that
    // setFlags ran.
    std::uint8_t flags[2] = {9, 9};
    std::vector<int> imageWidths;
    std::vector<int> batchCounts;
    int flushes = 0;
};
// Global because the stage is handed away as soon as the factory has made it, so a test keeps no
// pointer to ask. It outlives each test, and a test that reads it must first assign a fresh
// StageLog.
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
        // A null image is logged as width -1 instead of being dereferenced, so it shows up as a
        // wrong width in the test that checks the list.
        g_log.imageWidths.push_back(image ? image->width : -1);
    }
    void submitBatch(std::unique_ptr<GpuImageBatch> batch) override
    {
        // The fatal form returns from this method on a null batch, which keeps the lines below
        // from dereferencing it.
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->index, -1);
        for (int i = 0; i < batch->count; ++i) {
            EXPECT_TRUE(batch->images[i]);
            EXPECT_TRUE(batch->results[i] && batch->results[i]->empty());
        }
        // Batches are logged apart from single images, so a test can tell which of the two ways
        // the preprocessor took.
        g_log.batchCounts.push_back(batch->count);
    }
    void flush() override { ++g_log.flushes; }
};

// Counts the builds and keeps the parameters of the latest one only. The new stage writes to the
// same global log as any stage before it.
std::unique_ptr<GpuFeatureStage> makeRecordingStage(const GpuFeatureStageParameters& parameters)
{
    ++g_log.created;
    g_log.parameters = parameters;
    return std::make_unique<RecordingStage>();
}

// Builds one camera per width, in order and 480 high, without setting any metadata. Tests that
// need calibrations use fisheyeFrame instead.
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
    // Kinds 0 and 1 both give a preprocessor. The unknown kind 2 below is answered with a null
    // pointer, not an exception, so callers have to check the result.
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
    // The limit is exclusive: 1280 is over 960 and is halved to 640, while 960 is not over 960 and
    // stays as it is. With downscaling off the limit has no effect, so 1280 passes unchanged.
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
            // Fatal, since the next line indexes element 0.
            ASSERT_EQ(preprocessor.preparedImages().size(), 1u);
            const auto& prepared = preprocessor.preparedImages()[0];
            EXPECT_EQ(prepared->width, c.preparedWidth) << c.width;
            // Compares pointers, not pixels: a shared image must be the very object the camera
            // holds, and a halved one must be another object.
            EXPECT_EQ(prepared == frame->cameraAt(0)->sharedImage(), c.shared) << c.width;
        }
        EXPECT_EQ(preprocessor.lastMode(), 1);
    }
}

TEST(FramePreprocessor, CameraLimitAndStageModes)
{
    // Has to come before the preprocessors below are constructed, because the stage is made in the
    // constructor: created is already 1 before any frame is processed.
    FramePreprocessor::setFeatureStageFactory(&makeRecordingStage);
    // Cameras 2 and 3 have widths of their own, so the logged widths tell that both were submitted
    // and in which order.
    const auto frame = frameOf({640, 640, 320, 160});
    {
        // Without the feature stage, mode 2 does nothing.
        g_log = StageLog();
        PreprocessorConfig config;
        config.atMostTwoCameras = true;
        MultiCameraFramePreprocessor preprocessor(config);
        preprocessor.processFrame(frame, 1);
        // Four cameras go in and two are prepared: the limit cuts the list short and does not
        // reject the frame.
        EXPECT_EQ(preprocessor.preparedImages().size(), 2u);
        preprocessor.processFrame(frame, 2);
        EXPECT_EQ(g_log.created, 0);
        EXPECT_TRUE(g_log.imageWidths.empty());
        EXPECT_EQ(g_log.flushes, 0);
        // The mode is remembered even when it led to no work.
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
        // Both initial 9s are gone: the first flag arrives as 0, and gpuStageFlagD arrives as the
        // second, 1.
        EXPECT_EQ(g_log.flags[0], 0);
        EXPECT_EQ(g_log.flags[1], 1);
        // The expected numbers are running totals since the log was reset, not counts per step, so
        // the order of the steps matters.
        struct Step
        {
            int mode;
            size_t images;
            int flushes;
        };
        // Camera 1 is never submitted; modes 3 and 4 split submission and flush.
        const Step steps[] = {{1, 0, 0}, {2, 3, 1}, {3, 6, 1}, {4, 6, 2}, {0, 9, 3}, {7, 9, 3}};
        // Each full submission adds three images. Mode 1 only prepares (0 images, 0 flushes), mode
        // 2 submits and flushes (3, 1), mode 3 submits without a flush (6, 1), mode 4 only flushes
        // (6, 2), mode 0 does both again (9, 3), and the unknown mode 7 changes neither total.
        for (const Step& s : steps) {
            preprocessor.processFrame(frame, s.mode);
            EXPECT_EQ(g_log.imageWidths.size(), s.images) << s.mode;
            EXPECT_EQ(g_log.flushes, s.flushes) << s.mode;
        }
        EXPECT_EQ(g_log.imageWidths[0], 640);
        EXPECT_EQ(g_log.imageWidths[1], 320);
        EXPECT_EQ(g_log.imageWidths[2], 160);
    }
    // The factory is static state shared by the preprocessors of the whole process, so it is put
    // back to null for the tests that follow.
    FramePreprocessor::setFeatureStageFactory(nullptr);
}

// What rigs were built: the models and parameters each rectifier was made with, and the frames
// each one processed.
struct RectifierLog
{
    int created = 0;
    int processed = 0;
    size_t models = 0;
    GpuRectifierParameters parameters;
};
RectifierLog g_rectifiers;

// Stands in for the GPU work by handing its sources back as the output, which lets the tests check
// counts and sizes without a real rectification.
class RecordingRectifier : public GpuRectifier
{
public:
    Output process(const bv::MultiCameraColorFrame&,
                   const std::vector<std::shared_ptr<CameraImage>>& sources) override
    {
        ++g_rectifiers.processed;
        Output output;
        // Null sources are passed on as well, so the output has as many entries as there are
        // sources. The empty-slot test relies on this when it expects two entries.
        for (const auto& source : sources)
            output.push_back(source);
        return output;
    }
};

// Only the number of models is logged, not their content; tests read the models themselves from
// the preprocessor. Models and parameters are those of the latest build.
std::unique_ptr<GpuRectifier> makeRecordingRectifier(const RectifiedCameraModels& models,
                                                     const GpuRectifierParameters& parameters)
{
    ++g_rectifiers.created;
    g_rectifiers.models = models.size();
    g_rectifiers.parameters = parameters;
    return std::make_unique<RecordingRectifier>();
}

// A frame of cameras with fisheye calibrations, camera i at x = 0.1·i m.
std::shared_ptr<bv::MultiCameraColorFrame> fisheyeFrame(int cameras, float fx, int fisheyeWidth)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    for (int i = 0; i < cameras; ++i) {
        auto camera = ColorFrameData::create();
        camera->allocatePlanes(640, 480);
        ImageMetadata metadata;
        metadata.kannalaBrandt.fx = metadata.kannalaBrandt.fy = fx;
        metadata.kannalaBrandt.cx = 320.0f;
        metadata.kannalaBrandt.cy = 240.0f;
        metadata.kannalaBrandt.k1 = metadata.kannalaBrandt.k2 = 0.01f;
        metadata.kannalaBrandt.k3 = metadata.kannalaBrandt.k4 = 0.0f;
        // This is the width in the calibration, separate from the 640 of the image planes above.
        // Passing 0 gives a camera that has an image but no usable fisheye model.
        metadata.kannalaBrandt.width = fisheyeWidth;
        metadata.kannalaBrandt.height = 480;
        // Translation first, then a unit quaternion with its 1 last, so the cameras differ in x
        // alone: camera 3 sits at 0.3.
        const float pose[7] = {0.1f * float(i), 0, 0, 0, 0, 0, 1};
        std::copy(pose, pose + 7, metadata.cameraPose);
        camera->setMetadata(metadata);
        frame->addCamera(camera);
    }
    return frame;
}

// Gives each test empty logs and the recording factories. The registry scope is a member, so it is
// in place before SetUp runs and lasts until after TearDown.
class RectifyingPreprocessor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_rectifiers = RectifierLog();
        g_log = StageLog();
        FramePreprocessor::setRectifierFactory(&makeRecordingRectifier);
        FramePreprocessor::setFeatureStageFactory(&makeRecordingStage);
    }
    void TearDown() override
    {
        FramePreprocessor::setRectifierFactory(nullptr);
        FramePreprocessor::setFeatureStageFactory(nullptr);
    }
    // The rig is rebuilt by what the registry holds: the calibration lookups of other cases
    // publish into it.
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_F(RectifyingPreprocessor, RigIsRebuiltOnlyWhenTheCalibrationChanges)
{
    PreprocessorConfig config;
    config.fisheyeRectification = true;
    MultiCameraFramePreprocessor preprocessor(config);
    const auto frame = fisheyeFrame(2, 250.0f, 640);

    // Until the registry holds refined extrinsics the rig is built for every frame.
    ASSERT_FALSE(DeviceCalibrationRegistry::instance().hasLatestExtrinsics());
    // The same frame twice gives two builds and two runs, although its calibration did not change
    // in between.
    preprocessor.processFrame(frame, 1);
    preprocessor.processFrame(frame, 1);
    EXPECT_EQ(g_rectifiers.created, 2);
    EXPECT_EQ(g_rectifiers.processed, 2);

    // Once a device calibration is published, the next build refines it and stays.
    DeviceCalibrationRecord record;
    record.slot = kSlotIos;
    record.kind = kImuExtrinsicsRecordKind;
    record.firstPose = Pose3f::identity();
    DeviceCalibrationRegistry::instance().publish(record);
    // The first of these three frames builds rig number 3 and the other two reuse it, so builds go
    // from 2 to 3 while runs go from 2 to 5.
    for (int i = 0; i < 3; ++i)
        preprocessor.processFrame(frame, 1);
    EXPECT_TRUE(DeviceCalibrationRegistry::instance().hasLatestExtrinsics());
    EXPECT_EQ(g_rectifiers.created, 3);
    EXPECT_EQ(g_rectifiers.processed, 5);
    EXPECT_EQ(preprocessor.rigBuilds(), 3);

    // A new calibration, or new rectification parameters with it, build a new rig.
    preprocessor.setRectificationParameters(0.5f, 0.25f, 2.0f);
    // A focal length of 251 instead of 250 is enough to count as a new calibration.
    preprocessor.processFrame(fisheyeFrame(2, 251.0f, 640), 1);
    EXPECT_EQ(g_rectifiers.created, 4);
    EXPECT_FLOAT_EQ(g_rectifiers.parameters.rectificationParameters[0], 0.5f);
    EXPECT_FLOAT_EQ(g_rectifiers.parameters.rectificationParameters[2], 2.0f);
    // The polynomial model's focal length is 0.7 times the fisheye one, about 175.7 for 251. The
    // comparison is exact, so it holds only while the product is computed in float. It also shows
    // that the stored calibration now comes from the new frame.
    EXPECT_EQ(preprocessor.rigCalibration().polynomial.at(0).fx, 251.0f * 0.7f);
}

TEST_F(RectifyingPreprocessor, ModelsParametersAndWhatTheFeatureStageGets)
{
    PreprocessorConfig config;
    config.fisheyeRectification = true;
    config.atMostTwoCameras = false;
    config.downscaleWideImages = true;
    config.maxImageWidth = 640;
    config.rectifierFlag = false;
    config.gpuFeatureStage = true;
    MultiCameraFramePreprocessor preprocessor(config);
    const auto frame = fisheyeFrame(4, 250.0f, 640);
    preprocessor.processFrame(frame, 0);

    EXPECT_EQ(g_rectifiers.models, 4u);
    EXPECT_TRUE(g_rectifiers.parameters.enabled);
    EXPECT_EQ(g_rectifiers.parameters.poolSize, 6);
    // The downscaling settings are passed on to the rectifier: downscaleWideImages becomes
    // halfSizeOutput, and maxImageWidth becomes the threshold of 640.
    EXPECT_TRUE(g_rectifiers.parameters.halfSizeOutput);
    EXPECT_EQ(g_rectifiers.parameters.halfSizeThreshold, 640);
    EXPECT_FALSE(g_rectifiers.parameters.rectifierFlag);
    // Rectification takes the camera's own images, even wide ones.
    ASSERT_EQ(preprocessor.preparedImages().size(), 4u);
    EXPECT_EQ(preprocessor.preparedImages()[0], frame->cameraAt(0)->sharedImage());
    // Cameras 0 and 1 share the rectified camera; cameras 2 and 3 keep their own.
    const RectifiedCameraModels& models = preprocessor.cameraModels();
    // Fatal, because the lines below index up to camera 3.
    ASSERT_EQ(models.size(), 4u);
    EXPECT_FLOAT_EQ(models[0]->target.fx, preprocessor.rig().rectifiedIntrinsics.fx);
    EXPECT_FLOAT_EQ(models[1]->target.fx, preprocessor.rig().rectifiedIntrinsics.fx);
    EXPECT_FLOAT_EQ(models[3]->target.fx, 250.0f * 0.7f);
    EXPECT_FLOAT_EQ(models[3]->pose[0], 0.3f);
    // 64 × 64 × 2 gives 8192 values in the grid of one camera.
    EXPECT_EQ(models[3]->grid.size(), 64u * 64u * 2u);
    // One batch of the rectified images of cameras 0, 2 and 3; nothing image by image.
    EXPECT_EQ(g_log.batchCounts, std::vector<int>{3});
    EXPECT_TRUE(g_log.imageWidths.empty());

    // With at most two cameras, two models.
    config.atMostTwoCameras = true;
    // Runs in mode 1, which submits nothing, and is checked through its own accessors, since the
    // global logs still hold the first preprocessor's entries.
    MultiCameraFramePreprocessor two(config);
    two.processFrame(frame, 1);
    EXPECT_EQ(two.cameraModels().size(), 2u);
    EXPECT_EQ(two.rectifierOutput().size(), 2u);
}

TEST_F(RectifyingPreprocessor, NoFisheyeModelMeansNoRectification)
{
    PreprocessorConfig config;
    config.fisheyeRectification = true;
    config.gpuFeatureStage = true;
    MultiCameraFramePreprocessor preprocessor(config);
    preprocessor.processFrame(fisheyeFrame(2, 250.0f, 640), 1);
    EXPECT_EQ(preprocessor.rectifierOutput().size(), 2u);
    // A zero fisheye width: the stored output is dropped and images go one by one.
    preprocessor.processFrame(fisheyeFrame(2, 250.0f, 0), 0);
    EXPECT_TRUE(preprocessor.rectifierOutput().empty());
    // Still the one rig of the first frame: without a fisheye width no rectifier is built.
    EXPECT_EQ(g_rectifiers.created, 1);
    // One entry for two cameras, because camera 1 is left out here too. The first frame ran in
    // mode 1 and added nothing.
    EXPECT_EQ(g_log.imageWidths, std::vector<int>{640});
    // A camera slot without a payload is neither prepared nor calibrated, and breaks nothing.
    const auto withEmptySlot = fisheyeFrame(1, 250.0f, 640);
    withEmptySlot->addCamera(nullptr);
    preprocessor.processFrame(withEmptySlot, 1);
    ASSERT_EQ(preprocessor.preparedImages().size(), 2u);
    // The empty slot keeps its place in the list as a null pointer, so indexes still match camera
    // numbers and readers must check for null.
    EXPECT_FALSE(preprocessor.preparedImages()[1]);
    ASSERT_EQ(preprocessor.rectifierOutput().size(), 2u);
    EXPECT_EQ(g_rectifiers.created, 2);
    // Rectification switched off: the fisheye models are ignored.
    config.fisheyeRectification = false;
    MultiCameraFramePreprocessor plain(config);
    plain.processFrame(fisheyeFrame(2, 250.0f, 640), 1);
    EXPECT_TRUE(plain.rectifierOutput().empty());
    EXPECT_EQ(g_rectifiers.created, 2);
}

TEST(FramePreprocessor, SingleImagesRunAsOneCameraFrames)
{
    PreprocessorConfig config;
    config.downscaleWideImages = true;
    config.maxImageWidth = 960;
    const std::unique_ptr<FramePreprocessor> preprocessor = FramePreprocessor::create(config);
    // The reference form of the cast throws if the default kind is ever another class, so the test
    // fails here and not at a later access.
    auto& multi = dynamic_cast<MultiCameraFramePreprocessor&>(*preprocessor);
    for (int width : {640, 1280}) {
        auto image = ColorFrameData::create();
        image->allocatePlanes(width, 480);
        preprocessor->processImage(image, 1);
        ASSERT_EQ(multi.preparedImages().size(), 1u) << width;
        // 640 is under the limit and stays 640; 1280 is over it and becomes 640 as well.
        EXPECT_EQ(multi.preparedImages()[0]->width, width > 960 ? width / 2 : width);
        EXPECT_EQ(multi.lastMode(), 1);
    }
    // The internal frame lets go of the image once the next one arrives.
    auto image = ColorFrameData::create();
    image->allocatePlanes(320, 240);
    // Watches the image without owning it. Once the local pointer is reset, only an owner inside
    // the preprocessor can keep it alive.
    std::weak_ptr<ColorFrameData> watched = image;
    preprocessor->processImage(image, 1);
    image.reset();
    auto next = ColorFrameData::create();
    next->allocatePlanes(320, 240);
    preprocessor->processImage(next, 2);
    EXPECT_EQ(multi.lastMode(), 2);
    preprocessor->processImage(next, 1);
    // Checked after both calls with the next image, so the test does not tell which of the two
    // released the old one.
    EXPECT_TRUE(watched.expired());
}

} // namespace
