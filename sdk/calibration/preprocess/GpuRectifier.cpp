/*
 * Warps each source through its camera's model, on the GPU if that succeeds and otherwise on the
 * CPU, and labels the result as an image of the rectified camera. Full-size and half-size images
 * come from separate pools per camera. Output i belongs to camera i and stays null when its source
 * or model is unusable.
 */
#include "calibration/preprocess/GpuRectifier.h"

#include "frames/images/CameraImage.h"

#include <algorithm>

WarpGridRectifier::WarpGridRectifier(RectifiedCameraModels models,
                                     const GpuRectifierParameters& parameters)
    : m_models(std::move(models)),
      m_parameters(parameters),
      m_fullPools(m_models.size()),
      m_halfPools(m_models.size())
{
    m_parameters.poolSize = std::max(m_parameters.poolSize, 1);
}

std::shared_ptr<CameraImage>
WarpGridRectifier::freeImage(std::vector<std::shared_ptr<CameraImage>>& pool)
{
    // A use count of one is the pool's own reference, so nobody else holds the image. The loop
    // variable must stay a reference: a copy would raise each count to two and no image would look
    // free.
    for (const std::shared_ptr<CameraImage>& image : pool)
        if (image.use_count() == 1)
            return image;
    auto image = std::make_shared<CameraImage>();
    // A full pool means every image is still held downstream: hand out a new one unpooled.
    if (pool.size() < size_t(m_parameters.poolSize))
        pool.push_back(image);
    return image;
}

GpuRectifier::Output WarpGridRectifier::process(const bv::MultiCameraColorFrame&,
                                                const std::vector<std::shared_ptr<CameraImage>>& sources)
{
    const size_t count = std::min(m_models.size(), sources.size());
    Output output(count);
    if (!m_parameters.enabled)
        return output;
    for (size_t i = 0; i < count; ++i) {
        const CameraImage* source = sources[i].get();
        const RectifiedCameraModel& model = *m_models[i];
        if (!source || source->width < 2 || source->height < 2 ||
            !source->holdsRows(source->width) || model.target.width <= 0 ||
            model.target.height <= 0 || model.fisheye.getWidth() <= 0 ||
            model.fisheye.getHeight() <= 0)
            continue;
        if (source->preReadCallback)
            source->preReadCallback();
        std::shared_ptr<CameraImage> full = freeImage(m_fullPools[i]);
        full->allocate8bit(model.target.width, model.target.height);
        if (rectifyImageGpu(model, source->pixels.data(), source->stride, source->width,
                            source->height, full->pixels.data(), full->stride))
            ++m_gpuImages;
        else
            rectifyImageCpu(model, source->pixels.data(), source->stride, source->width,
                            source->height, full->pixels.data(), full->stride);
        // The whole copy comes first, since it would otherwise overwrite the fields replaced
        // below, which no longer match the warped picture.
        full->metadata = source->metadata;
        full->metadata.intrinsics = model.target;
        std::copy(model.pose, model.pose + 7, full->metadata.cameraPose);
        full->metadata.kannalaBrandt = FisheyeIntrinsics();
        output[i] = full;
        // The source's width decides, not the target's. Once the half-size image takes the output
        // slot, a pooled full-size image is free again after this iteration.
        if (m_parameters.halfSizeOutput && m_parameters.halfSizeThreshold < source->width) {
            std::shared_ptr<CameraImage> half = freeImage(m_halfPools[i]);
            full->halfSizeInto(*half);
            output[i] = half;
        }
    }
    return output;
}
