/*
 * Supplies the frame preprocessor with factories that decide between the GL stages and their
 * fallbacks by whether a context is current when a factory is called, not when the library loads.
 */
#include "render/gl/GLContext.h"
#include "render/processing/GLFeatureStage.h"
#include "render/processing/GpuImageRectifier.h"

namespace bv {

namespace {

std::unique_ptr<GpuRectifier> makeRectifier(const RectifiedCameraModels& models,
                                            const GpuRectifierParameters& parameters)
{
    if (currentGLContext()) {
        auto rectifier = std::make_unique<GpuImageRectifier>(models, parameters);
        // A rectifier that could not build its GL resources is dropped here and control falls
        // through to the warp-grid one, so the result is never null.
        if (rectifier->ready())
            return rectifier;
    }
    return std::make_unique<WarpGridRectifier>(models, parameters);
}

std::unique_ptr<GpuFeatureStage> makeFeatureStage(const GpuFeatureStageParameters& parameters)
{
    if (!currentGLContext())
        return nullptr;
    return std::make_unique<GLFeatureStage>(parameters);
}

// Installs the stages when the library is loaded (every object of the module goes into it).
[[maybe_unused]] const bool g_registered = [] {
    registerGpuPreprocessorStages();
    return true;
}();

} // namespace

void registerGpuPreprocessorStages()
{
    FramePreprocessor::setRectifierFactory(&makeRectifier);
    FramePreprocessor::setFeatureStageFactory(&makeFeatureStage);
}

} // namespace bv
