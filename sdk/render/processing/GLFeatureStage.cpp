/*
 * Runs corner detection on queued 8-bit images on the GPU and hands the corners back on the CPU.
 * processImage and submitBatch only store work; flush makes the stage's context current and passes
 * each image through detect, which picks the GpuCornerPipeline of the image's size and runs it.
 * Pipelines are kept per size and reused by later flushes. Single images fill the caller's list
 * directly, while batches carry their own lists and wait in m_finished until takeFinishedBatches.
 */
#include "render/processing/GLFeatureStage.h"

#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"
#include "render/shaders/GpuImageFilters.h"

#include <GL/glew.h>

#include <optional>

#include <algorithm>

namespace bv {

namespace {

constexpr int32_t kInputUnit = 0;
constexpr int32_t kBinomial = 1;
// A score level (R8) of a suppressed corner map back in intensity levels: the filter writes the
// mean ring difference / 255.
constexpr float kScoreLevels = 1.0f;
// Finished batches kept for takeFinishedBatches; older ones are dropped.
constexpr size_t kMaxFinishedBatches = 16;

} // namespace

// A failed step leaves the object incomplete instead of throwing; ready() reports it, so callers
// test that before run.
GpuCornerPipeline::GpuCornerPipeline(int32_t width, int32_t height) : m_width(width), m_height(height)
{
    if (width <= 0 || height <= 0)
        return;
    if (!m_input.allocateR8(width, height, GL_LINEAR))
        return;
    m_blurred.create(width, height, RenderTarget::SingleChannelTexture);
    m_scores.create(width, height, RenderTarget::SingleChannelTexture);
    const GpuImageDescriptor size{width, height, width};
    m_blur = std::make_unique<SeparableBlurFilter>(kBinomial, RenderTarget::SingleChannelTexture, size);
    m_blur->initialize();
    m_corners = std::make_unique<CornerDetectorFilter>(size);
    m_corners->initialize();
}

GpuCornerPipeline::~GpuCornerPipeline()
{
    m_blur.reset();
    m_corners.reset();
    m_input.release();
    m_blurred.release();
    m_scores.release();
}

bool GpuCornerPipeline::ready() const
{
    return m_input.isCreated() && m_blurred.isCreated() && m_scores.isCreated() && m_blur &&
           m_blur->intermediateReady() && m_corners;
}

// Returns false with corners untouched when the image is too small, lacks whole rows or cannot be
// read back. Earlier entries in corners are kept, as triples are only appended.
bool GpuCornerPipeline::run(const CameraImage& image, int32_t threshold, std::vector<float>& corners)
{
    if (!ready() || image.width < m_width || image.height < m_height || !image.holdsRows(image.width))
        return false;
    glActiveTexture(GLenum(GL_TEXTURE0 + kInputUnit));
    m_input.bind();
    GLint alignment = 4, rowLength = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    // The row length makes GL step by the image's stride, past any padding. Alignment 1 keeps that
    // step exact: with 4, a stride of 642 bytes would be rounded up to 644 and each row would
    // shift. Both settings are put back, since they are context-wide.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(image.stride));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_width, m_height, GL_RED, GL_UNSIGNED_BYTE, image.pixels.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);

    const GpuImageDescriptor size{m_width, m_height, m_width};
    m_blur->run(kInputUnit, m_input.glId(), m_blurred, size);
    m_blurred.colorTexture.bind();
    m_corners->run(kInputUnit, m_input.glId(), m_scores, threshold, true);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    std::vector<uint8_t> scores;
    if (!m_scores.readBack(scores))
        return false;
    for (int32_t y = 0; y < m_height; ++y)
        for (int32_t x = 0; x < m_width; ++x) {
            // A score of 0 means no corner. Pixel (10, 4) with score 37 appends 10.5, 4.5, 37, and
            // the triples come out row by row.
            const uint8_t score = scores[size_t(y) * size_t(m_width) + size_t(x)];
            if (score == 0)
                continue;
            corners.push_back(float(x) + 0.5f);
            corners.push_back(float(y) + 0.5f);
            corners.push_back(float(score) * kScoreLevels);
        }
    return true;
}

GLFeatureStage::GLFeatureStage(const GpuFeatureStageParameters& parameters)
    : m_parameters(parameters), m_context(currentGLContext())
{
}

GLFeatureStage::~GLFeatureStage()
{
    // Without pipelines the stage owns no GL objects, so no context is switched.
    if (m_pipelines.empty())
        return;
    std::optional<ScopedGLContext> scope;
    if (currentGLContext() != m_context)
        scope.emplace(m_context);
    if (currentGLContext() == m_context)
        m_pipelines.clear();
}

void GLFeatureStage::setFlags(uint8_t first, uint8_t second)
{
    m_flags[0] = first;
    m_flags[1] = second;
}

int32_t GLFeatureStage::threshold() const
{
    // Accepts 1 to 255, the levels of an 8-bit image; 0, negative values and 256 or more give
    // kDefaultThreshold.
    return m_parameters.parameter > 0 && m_parameters.parameter < 256 ? m_parameters.parameter : kDefaultThreshold;
}

// Drops a null image or result list. The queue shares ownership of both, so they live at least
// until flush has handled them.
void GLFeatureStage::processImage(const std::shared_ptr<CameraImage>& image, const Results& results)
{
    if (image && results)
        m_images.emplace_back(image, results);
}

void GLFeatureStage::submitBatch(std::unique_ptr<GpuImageBatch> batch)
{
    if (!batch)
        return;
    // Keeps the loop in flush within the batch's fixed arrays, a negative count becoming 0. A
    // negative index asks the stage to number the batch.
    batch->count = std::clamp(batch->count, 0, GpuImageBatch::kMaxImages);
    if (batch->index < 0)
        batch->index = m_nextBatchIndex++;
    m_batches.push_back(std::move(batch));
}

// A pipeline that failed to build stays in its slot, so its size gives null on later calls too,
// without another attempt. The pointer stays valid as other sizes are added, because the map owns
// pipelines through unique_ptr.
GpuCornerPipeline* GLFeatureStage::pipelineFor(int32_t width, int32_t height)
{
    auto& slot = m_pipelines[std::make_pair(width, height)];
    if (!slot)
        slot = std::make_unique<GpuCornerPipeline>(width, height);
    return slot->ready() ? slot.get() : nullptr;
}

void GLFeatureStage::detect(const std::shared_ptr<CameraImage>& image, std::vector<float>& corners)
{
    if (!image)
        return;
    // Runs before the size is looked at, so whatever the callback changes in the image is taken
    // into account.
    if (image->preReadCallback)
        image->preReadCallback();
    if (image->width <= 0 || image->height <= 0)
        return;
    if (GpuCornerPipeline* pipeline = pipelineFor(image->width, image->height))
        pipeline->run(*image, threshold(), corners);
}

void GLFeatureStage::flush()
{
    if (m_images.empty() && m_batches.empty())
        return;
    std::optional<ScopedGLContext> scope;
    if (currentGLContext() != m_context)
        scope.emplace(m_context);
    // Without the stage's context nothing is processed and both queues stay as they are for a
    // later flush.
    if (!m_context || currentGLContext() != m_context)
        return;
    // The pipelines draw into their own targets, so the caller's framebuffer and viewport are
    // saved here and restored at the end.
    GLint framebuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    for (auto& queued : m_images)
        detect(queued.first, *queued.second);
    m_images.clear();
    for (std::unique_ptr<GpuImageBatch>& batch : m_batches) {
        for (int32_t i = 0; i < batch->count; ++i) {
            // Missing lists are created, so a finished batch has one for each counted image, empty
            // if the image was null or failed. A list already there is appended to.
            if (!batch->results[i])
                batch->results[i] = std::make_unique<std::vector<float>>();
            detect(batch->images[i], *batch->results[i]);
        }
        m_finished.push_back(std::move(batch));
    }
    // Drops from the front, the oldest: with 18 finished batches the first 2 go, along with their
    // results.
    if (m_finished.size() > kMaxFinishedBatches)
        m_finished.erase(m_finished.begin(), m_finished.end() - std::ptrdiff_t(kMaxFinishedBatches));
    m_batches.clear();
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

// Ownership passes to the caller, and the swap leaves the stage's list empty, so a batch is handed
// out once.
std::vector<std::unique_ptr<GpuImageBatch>> GLFeatureStage::takeFinishedBatches()
{
    std::vector<std::unique_ptr<GpuImageBatch>> finished;
    finished.swap(m_finished);
    return finished;
}

} // namespace bv
