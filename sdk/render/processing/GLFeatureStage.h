#pragma once

// The GPU feature stage of the multi-camera frame preprocessor: the GPU frame-processing
// pipeline. Each queued 8-bit image is uploaded into a texture, blurred with the binomial
// (1, 4, 6, 4, 1)/16 kernel, searched for FAST-style corners with 3×3 non-maximum suppression,
// and read back; its results are the corners as (x, y, score) triples (pixel centre
// coordinates, score in intensity levels: the mean absolute ring difference). Filters are made
// per image size on first use.
//
// processImage and submitBatch only queue; flush runs the queued work on the calling thread with
// the stage's GL context (current at construction) and fills the result lists. Used on one thread.

#include "calibration/preprocess/FramePreprocessor.h"
#include "render/gl/RenderTarget.h"
#include "render/gl/TextureObject.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace bv {

class CornerDetectorFilter;
class OpenGLContextWrapper;
class SeparableBlurFilter;

// Corner detection of one 8-bit image already uploaded as a texture, as the stage runs it.
class GpuCornerPipeline
{
public:
    GpuCornerPipeline(int32_t width, int32_t height);
    ~GpuCornerPipeline();
    GpuCornerPipeline(const GpuCornerPipeline&) = delete;
    GpuCornerPipeline& operator=(const GpuCornerPipeline&) = delete;

    bool ready() const;
    // Uploads image (at least width × height, rows at its stride), blurs it, scores corners with
    // threshold (levels) and suppression and appends (x, y, score) triples to corners.
    bool run(const CameraImage& image, int32_t threshold, std::vector<float>& corners);

private:
    int32_t m_width;
    int32_t m_height;
    TextureObject m_input;
    RenderTarget m_blurred;
    RenderTarget m_scores;
    std::unique_ptr<SeparableBlurFilter> m_blur;
    std::unique_ptr<CornerDetectorFilter> m_corners;
};

class GLFeatureStage : public GpuFeatureStage
{
public:
    // Threshold of the corner test in intensity levels when the parameters give none.
    static constexpr int32_t kDefaultThreshold = 20;

    explicit GLFeatureStage(const GpuFeatureStageParameters& parameters);
    // Releases the filters with the stage's context current.
    ~GLFeatureStage() override;

    void setFlags(uint8_t first, uint8_t second) override;
    void processImage(const std::shared_ptr<CameraImage>& image, const Results& results) override;
    // Batches of more than four images are cut to four.
    void submitBatch(std::unique_ptr<GpuImageBatch> batch) override;
    void flush() override;

    // Batches that flush has finished (the latest 16), their results filled, in submission order.
    std::vector<std::unique_ptr<GpuImageBatch>> takeFinishedBatches();
    int32_t threshold() const;

private:
    GpuCornerPipeline* pipelineFor(int32_t width, int32_t height);
    void detect(const std::shared_ptr<CameraImage>& image, std::vector<float>& corners);

    GpuFeatureStageParameters m_parameters;
    uint8_t m_flags[2] = {0, 0};
    OpenGLContextWrapper* m_context;
    std::vector<std::pair<std::shared_ptr<CameraImage>, Results>> m_images;
    std::vector<std::unique_ptr<GpuImageBatch>> m_batches;
    std::vector<std::unique_ptr<GpuImageBatch>> m_finished;
    int32_t m_nextBatchIndex = 0;
    std::map<std::pair<int32_t, int32_t>, std::unique_ptr<GpuCornerPipeline>> m_pipelines;
};

} // namespace bv
