#pragma once

// Prepares the camera images of multi-camera colour frames for tracking: shares them, or halves
// those wider than the configured maximum; when the cameras carry fisheye calibrations, keeps a
// rectification rig built from them and rectifies every frame through it; and hands the images
// to the GPU feature stage when one is enabled. A preprocessor is used on the thread that holds
// the OpenGL context it was made under.

#include "calibration/device/CalibrationFile.h"
#include "calibration/preprocess/GpuRectifier.h"
#include "frames/images/ImageMetadata.h"
#include "frames/rectification/StereoRectification.h"

#include <cstdint>
#include <memory>
#include <vector>

class CameraImage;
class ColorFrameData;
class GpuFeatureStage;

namespace bv {
class MultiCameraColorFrame;
}

struct PreprocessorConfig
{
    std::int32_t implementationKind = 0; // 0 and 1 select the multi-camera preprocessor
    bool downscaleWideImages = false;
    std::int32_t maxImageWidth = 960; // pixels
    bool fisheyeRectification = false;
    bool gpuFeatureStage = false;
    std::int32_t gpuStageParameter = 8;
    std::uint8_t gpuStageFlagA = 0;
    std::uint8_t gpuStageFlagB = 1;
    std::uint8_t gpuStageFlagC = 1;
    std::uint8_t gpuStageFlagD = 0;
    float rectificationParameters[3] = {0.0f, 0.0f, 1.0f};
    float focalScale = 0.7f;
    bool rectifierFlag = true;
    bool atMostTwoCameras = false;
};

// The parameters the feature stage is created with.
struct GpuFeatureStageParameters
{
    std::int32_t parameter = 8;
    float scaleFactor = 1.2f;
    std::uint8_t flags[6] = {0, 1, 1, 0, 1, 1};
    std::int32_t levels = 2;
    std::uint8_t flagC = 1;
    std::int32_t cellSize = 24;
};

// The rectified images of one frame handed to the feature stage together (camera 1, the stereo
// partner of camera 0, is left out).
struct GpuImageBatch
{
    static constexpr std::int32_t kMaxImages = 4;
    using Results = std::unique_ptr<std::vector<float>>;

    std::int32_t count = 0;
    std::shared_ptr<CameraImage> images[kMaxImages];
    Results results[kMaxImages];
    std::int32_t index = -1; // -1 until the stage numbers it
    ImageMetadata metadata;  // of the first image
};

// The rendering subsystem's feature stage, as far as the preprocessor uses it.
class GpuFeatureStage
{
public:
    using Results = std::shared_ptr<std::vector<float>>;
    virtual ~GpuFeatureStage() = default;
    virtual void setFlags(std::uint8_t first, std::uint8_t second) = 0;
    virtual void processImage(const std::shared_ptr<CameraImage>& image, const Results& results) = 0;
    virtual void submitBatch(std::unique_ptr<GpuImageBatch> batch) = 0;
    virtual void flush() = 0;
};

class FramePreprocessor
{
public:
    // Makes the rendering subsystem's feature stage; tests install one that records its calls.
    using FeatureStageFactory =
        std::unique_ptr<GpuFeatureStage> (*)(const GpuFeatureStageParameters& parameters);
    static void setFeatureStageFactory(FeatureStageFactory factory);
    // Makes the rectifier of a newly built rig; without one (the default) the built-in
    // WarpGridRectifier is used.
    using RectifierFactory = std::unique_ptr<GpuRectifier> (*)(
        const RectifiedCameraModels& models, const GpuRectifierParameters& parameters);
    static void setRectifierFactory(RectifierFactory factory);

    // The preprocessor of config's implementation kind; null for a kind without one.
    static std::unique_ptr<FramePreprocessor> create(const PreprocessorConfig& config);

    virtual ~FramePreprocessor() = default;
    // Runs processFrame on a frame whose only camera is image.
    virtual void processImage(const std::shared_ptr<ColorFrameData>& image, std::int32_t mode) = 0;
    // mode 0 all stages, 1 CPU stage, 2 GPU submission and flush, 3 submission, 4 flush. The
    // CPU stage of a rectified frame sets the frame's rectification pose.
    virtual void processFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame,
                              std::int32_t mode) = 0;
    virtual void setRectificationParameters(float a, float b, float c);
};

class MultiCameraFramePreprocessor : public FramePreprocessor
{
public:
    explicit MultiCameraFramePreprocessor(const PreprocessorConfig& config);
    ~MultiCameraFramePreprocessor() override;

    void processImage(const std::shared_ptr<ColorFrameData>& image, std::int32_t mode) override;
    void processFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame,
                      std::int32_t mode) override;
    void setRectificationParameters(float a, float b, float c) override;

    const std::vector<std::shared_ptr<CameraImage>>& preparedImages() const { return m_prepared; }
    std::int32_t lastMode() const { return m_lastMode; }
    // The rectified images of the last CPU stage; empty when it rectified nothing.
    const GpuRectifier::Output& rectifierOutput() const { return m_rectifierOutput; }
    // The rig: its rectification, the calibration it was built from and its camera models.
    const StereoRectification& rig() const { return m_rig; }
    const bv::CameraCalibrationSet& rigCalibration() const { return m_rigCalibration; }
    const RectifiedCameraModels& cameraModels() const { return m_models; }
    // How many times a rig was built.
    std::int64_t rigBuilds() const { return m_rigBuilds; }

private:
    void prepareImages(bv::MultiCameraColorFrame& frame, std::int32_t count);
    bool fisheyeRectificationApplies(const bv::MultiCameraColorFrame& frame) const;
    void rectify(bv::MultiCameraColorFrame& frame);
    void rebuildRig(const bv::CameraCalibrationSet& calibration);
    void submitToGpu(std::int32_t count);
    void flushGpu();

    PreprocessorConfig m_config;
    std::unique_ptr<GpuFeatureStage> m_featureStage;
    std::vector<std::shared_ptr<CameraImage>> m_prepared;
    std::vector<std::shared_ptr<CameraImage>> m_halved; // per camera, allocated on first need
    std::int32_t m_lastMode = -1;

    StereoRectification m_rig;
    bv::CameraCalibrationSet m_rigCalibration;
    RectifiedCameraModels m_models;
    std::unique_ptr<GpuRectifier> m_rectifier; // null until a rig is built
    GpuRectifier::Output m_rectifierOutput;
    std::int64_t m_rigBuilds = 0;
    // The frame processImage runs on, emptied and refilled on every call.
    std::shared_ptr<bv::MultiCameraColorFrame> m_singleImageFrame;
};
