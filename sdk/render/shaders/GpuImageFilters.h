#pragma once

// GPU image filters over 8-bit images that the GPU frame-processing pipeline has uploaded into
// textures: a two-pass separable 3-tap blur and a FAST-style corner score over a 16-pixel ring
// with optional 3×3 non-maximum suppression. Each filter holds two programs and an intermediate
// render target made for one image size at construction; a new size means a new filter.
//
// All operations run on the pipeline's rendering thread with its GL context current; the
// destructor releases the programs, buffers and target, so that context must be current then too.

#include "render/gl/RenderTarget.h"

#include <cstdint>

namespace bv {

// An uploaded image: the texture is stride texels wide and height texels high, of which the
// first width columns hold the picture.
struct GpuImageDescriptor
{
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
};

// The base of the multi-pass filters: one virtual operation. Each filter declares its own
// virtual destructor, so a filter is destroyed through its own type.
class GpuImageFilter
{
public:
    virtual void initialize() = 0;

protected:
    GpuImageFilter() = default;
    ~GpuImageFilter() = default;
    GpuImageFilter(const GpuImageFilter&) = delete;
    GpuImageFilter& operator=(const GpuImageFilter&) = delete;

    // The filter's two programs (0 until built or after a failed build).
    uint32_t m_firstProgram = 0;
    uint32_t m_secondProgram = 0;
    bool m_initialised = false;
};

// The texture unit value the caches start with: no unit loaded yet.
inline constexpr int32_t kNoTextureUnit = 4097;

// Blurs with three bilinear taps per axis: binomial taps at ±1.2 texels weighted 5/16, 6/16,
// 5/16 equal the 5-tap kernel (1, 4, 6, 4, 1)/16; box taps at ±4/3 texels weighted 1/3 equal
// (1, 2, 3, 2, 1)/9. Borders repeat the edge texel (the texture is clamped to its edge).
class SeparableBlurFilter : public GpuImageFilter
{
public:
    // binomial: weights as above (non-zero) or box (0); format: RenderTarget mode of the
    // intermediate target (RenderTarget::SingleChannelTexture for grey images); descriptor: the
    // image size the filter is made for.
    SeparableBlurFilter(int32_t binomial, int32_t format, const GpuImageDescriptor& descriptor);
    virtual ~SeparableBlurFilter();

    void initialize() override;
    virtual const char* verticalVertexSource() const;
    virtual const char* horizontalVertexSource() const;
    virtual const char* boxFragmentSource() const;
    virtual const char* binomialFragmentSource() const;

    // The source texture is bound on textureUnit (linear filtering); the result goes into
    // destination's first filter-width columns. textureToRestore (0: none) is bound to
    // GL_TEXTURE_2D of that unit afterwards.
    void run(int32_t textureUnit, uint32_t textureToRestore, RenderTarget& destination,
             const GpuImageDescriptor& source);

    // The u extent of the vertical pass's texture coordinates last drawn.
    float textureExtent() const { return m_cachedExtent; }
    bool intermediateReady() const { return m_intermediate.isCreated(); }

private:
    int32_t m_verticalSampler = -1;
    int32_t m_verticalOffset = -1;
    int32_t m_horizontalSampler = -1;
    int32_t m_horizontalOffset = -1;
    uint32_t m_indexBuffer = 0;
    uint32_t m_vertexBuffer = 0;
    float m_cachedExtent = 0.0f;
    int32_t m_cachedUnit = kNoTextureUnit;
    int32_t m_cachedWidth = 0;
    int32_t m_cachedHeight = 0;
    int32_t m_cachedStride = 0;
    int32_t m_binomial;
    GpuImageDescriptor m_size;
    RenderTarget m_intermediate;
};

// FAST-style corners: a pixel is a corner when at least 9 contiguous pixels of the 16-pixel ring
// of radius 3 are all brighter than centre + threshold or all darker than centre − threshold
// (differences equal to the threshold count neither way); its score (red) is the mean absolute
// ring difference, Σ|dᵢ| / 16, in intensity units / 255. Suppression keeps a score only where it
// is strictly larger than all eight neighbours. Differences are taken in whole 8-bit levels, so
// ties with the threshold are exact.
class CornerDetectorFilter : public GpuImageFilter
{
public:
    explicit CornerDetectorFilter(const GpuImageDescriptor& descriptor);
    virtual ~CornerDetectorFilter();

    void initialize() override;
    virtual const char* ringVertexSource() const;
    virtual const char* scoreFragmentSource() const;
    // The same decision through ring bit masks (not built by initialize).
    virtual const char* bitMaskScoreFragmentSource() const;
    virtual const char* neighbourVertexSource() const;
    virtual const char* suppressionFragmentSource() const;
    // "#version 310 es" compute forms of the two stages (not built by initialize; nothing here
    // dispatches them).
    virtual const char* scoreComputeSource() const;
    virtual const char* suppressionComputeSource() const;

    // The source texture is bound on textureUnit; threshold is in intensity levels 0..255. The
    // scores go to destination (an R8 target of stride × height).
    void run(int32_t textureUnit, uint32_t textureToRestore, RenderTarget& destination, int32_t threshold,
             bool suppress);

    // When set before initialize, the filter stays unbuilt and makes no target.
    bool skip = false;

private:
    GpuImageDescriptor m_size;
    int32_t m_scoreSampler = -1;
    int32_t m_scoreThreshold = -1;
    int32_t m_scoreStepX = -1;
    int32_t m_scoreStepY = -1;
    int32_t m_suppressSampler = -1;
    int32_t m_suppressStepX = -1;
    int32_t m_suppressStepY = -1;
    uint32_t m_indexBuffer = 0;
    uint32_t m_vertexBuffer = 0;
    int32_t m_cachedUnit = kNoTextureUnit;
    int32_t m_cachedThreshold = -1;
    RenderTarget m_intermediate;
};

// Shared by the filters: a program from two texts binding position 0 and texture coordinate 3.
uint32_t buildFilterProgram(const char* vertexText, const char* fragmentText);
// Creates the full-quad index and vertex buffers (once) and leaves them bound.
void bindFullQuadBuffers(uint32_t& indexBuffer, uint32_t& vertexBuffer);
// Points attributes 0 and 3 at a quad laid out as four positions then four coordinates from
// byteOffset of the bound vertex buffer, enables them and draws the six indices.
void drawBoundQuad(uintptr_t byteOffset);

} // namespace bv
