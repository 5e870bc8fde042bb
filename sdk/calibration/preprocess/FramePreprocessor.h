#pragma once

// Prepares the camera images of multi-camera colour frames for tracking: shares them, or halves
// those wider than the configured maximum, and hands them to the GPU feature stage when one is
// enabled. A preprocessor is used on the thread that holds the OpenGL context it was made under.

#include <cstdint>
#include <memory>
#include <vector>

class CameraImage;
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

// The rendering subsystem's feature stage, as far as the preprocessor uses it.
class GpuFeatureStage
{
public:
    using Results = std::shared_ptr<std::vector<float>>;
    virtual ~GpuFeatureStage() = default;
    virtual void setFlags(std::uint8_t first, std::uint8_t second) = 0;
    virtual void processImage(const std::shared_ptr<CameraImage>& image, const Results& results) = 0;
    virtual void flush() = 0;
};

class FramePreprocessor
{
public:
    // Makes the rendering subsystem's feature stage; tests install one that records its calls.
    using FeatureStageFactory =
        std::unique_ptr<GpuFeatureStage> (*)(const GpuFeatureStageParameters& parameters);
    static void setFeatureStageFactory(FeatureStageFactory factory);

    // The preprocessor of config's implementation kind; null for a kind without one.
    static std::unique_ptr<FramePreprocessor> create(const PreprocessorConfig& config);

    virtual ~FramePreprocessor() = default;
    // mode 0 all stages, 1 CPU stage, 2 GPU submission and flush, 3 submission, 4 flush.
    virtual void processFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame,
                              std::int32_t mode) = 0;
    virtual void setRectificationParameters(float a, float b, float c);
};

class MultiCameraFramePreprocessor : public FramePreprocessor
{
public:
    explicit MultiCameraFramePreprocessor(const PreprocessorConfig& config);
    ~MultiCameraFramePreprocessor() override;

    void processFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame,
                      std::int32_t mode) override;
    void setRectificationParameters(float a, float b, float c) override;

    const std::vector<std::shared_ptr<CameraImage>>& preparedImages() const { return m_prepared; }
    std::int32_t lastMode() const { return m_lastMode; }

private:
    void prepareImages(const bv::MultiCameraColorFrame& frame, std::int32_t count);
    void submitToGpu(std::int32_t count);
    void flushGpu();

    PreprocessorConfig m_config;
    std::unique_ptr<GpuFeatureStage> m_featureStage;
    std::vector<std::shared_ptr<CameraImage>> m_prepared;
    std::vector<std::shared_ptr<CameraImage>> m_halved; // per camera, allocated on first need
    std::int32_t m_lastMode = -1;
};
