#include "calibration/preprocess/FramePreprocessor.h"

#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

namespace {

constexpr std::int32_t kMultiCameraImplementation = 1;

using Factory = std::function<std::unique_ptr<FramePreprocessor>(const PreprocessorConfig&)>;

// Implementation number → factory, built once on first use.
const std::map<std::int32_t, Factory>& registry()
{
    static const std::map<std::int32_t, Factory> factories = {
        {kMultiCameraImplementation, [](const PreprocessorConfig& config) {
             return std::unique_ptr<FramePreprocessor>(new MultiCameraFramePreprocessor(config));
         }}};
    return factories;
}

std::atomic<FramePreprocessor::FeatureStageFactory> g_featureStageFactory{nullptr};

} // namespace

void FramePreprocessor::setFeatureStageFactory(FeatureStageFactory factory)
{
    g_featureStageFactory = factory;
}

std::unique_ptr<FramePreprocessor> FramePreprocessor::create(const PreprocessorConfig& config)
{
    const std::int32_t kind =
        config.implementationKind == 0 ? kMultiCameraImplementation : config.implementationKind;
    const auto& factories = registry();
    const auto found = factories.find(kind);
    return found == factories.end() ? nullptr : found->second(config);
}

void FramePreprocessor::setRectificationParameters(float, float, float) {}

MultiCameraFramePreprocessor::MultiCameraFramePreprocessor(const PreprocessorConfig& config)
    : m_config(config)
{
    const FeatureStageFactory factory = g_featureStageFactory;
    if (m_config.gpuFeatureStage && factory) {
        GpuFeatureStageParameters parameters;
        parameters.parameter = m_config.gpuStageParameter;
        parameters.flags[0] = m_config.gpuStageFlagA;
        parameters.flags[1] = m_config.gpuStageFlagB;
        parameters.flagC = m_config.gpuStageFlagC;
        m_featureStage = factory(parameters);
        if (m_featureStage)
            m_featureStage->setFlags(0, m_config.gpuStageFlagD);
    }
}

MultiCameraFramePreprocessor::~MultiCameraFramePreprocessor() = default;

void MultiCameraFramePreprocessor::setRectificationParameters(float a, float b, float c)
{
    m_config.rectificationParameters[0] = a;
    m_config.rectificationParameters[1] = b;
    m_config.rectificationParameters[2] = c;
}

void MultiCameraFramePreprocessor::processFrame(
    const std::shared_ptr<bv::MultiCameraColorFrame>& frame, std::int32_t mode)
{
    std::int32_t count = frame ? frame->cameraCount() : 0;
    if (m_config.atMostTwoCameras)
        count = std::min(count, 2);
    const bool cpu = mode == 0 || mode == 1;
    const bool submit = mode == 0 || mode == 2 || mode == 3;
    const bool flush = mode == 0 || mode == 2 || mode == 4;
    if (cpu && frame)
        prepareImages(*frame, count);
    if (submit)
        submitToGpu(count);
    if (flush)
        flushGpu();
    m_lastMode = mode;
}

void MultiCameraFramePreprocessor::prepareImages(const bv::MultiCameraColorFrame& frame,
                                                 std::int32_t count)
{
    m_prepared.resize(size_t(count));
    m_halved.resize(std::max(m_halved.size(), size_t(count)));
    for (std::int32_t i = 0; i < count; ++i) {
        const std::shared_ptr<CameraImage> own = frame.cameraAt(i)->sharedImage();
        if (!m_config.downscaleWideImages || !own || own->width <= m_config.maxImageWidth) {
            m_prepared[size_t(i)] = own;
            continue;
        }
        std::shared_ptr<CameraImage>& halved = m_halved[size_t(i)];
        if (!halved)
            halved = std::make_shared<CameraImage>();
        own->halfSizeInto(*halved);
        m_prepared[size_t(i)] = halved;
    }
}

void MultiCameraFramePreprocessor::submitToGpu(std::int32_t count)
{
    if (!m_config.gpuFeatureStage || !m_featureStage)
        return;
    // Camera 1 is the stereo partner of camera 0; the features come from the others.
    for (std::int32_t i = 0; i < count && size_t(i) < m_prepared.size(); ++i) {
        if (i == 1)
            continue;
        m_featureStage->processImage(m_prepared[size_t(i)],
                                     std::make_shared<std::vector<float>>());
    }
}

void MultiCameraFramePreprocessor::flushGpu()
{
    if (m_config.gpuFeatureStage && m_featureStage)
        m_featureStage->flush();
}
