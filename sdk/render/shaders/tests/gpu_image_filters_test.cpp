// The GPU image filters against CPU references: the FAST-style ring rule and its suppression,
// the separable blurs against OpenCV's sepFilter2D, the 2×2 reduction and the mesh copy.

#include "render/gl/RenderTarget.h"
#include "render/gl/TextureObject.h"
#include "render/shaders/GpuImageFilters.h"
#include "render/shaders/ImageTransferShaders.h"
#include "render/shaders/ProgramBuilder.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

using bv::GpuImageDescriptor;
using bv::RenderTarget;

namespace {

// The ring of radius 3 in image pixels (x right, y down the rows), index 1..16 at 0..15.
const int kRing[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1},  {2, -2},  {1, -3},
                          {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1},  {-2, 2},  {-1, 3}};

// Rows are packed without padding, so pixel (x, y) is at y * width + x. Reads outside the image
// return the nearest edge pixel, as an edge-clamped texture does; width and height must be at
// least 1, or the clamp range is empty.
struct Gray
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    uint8_t at(int x, int y) const
    {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return pixels[size_t(y) * size_t(width) + size_t(x)];
    }
};

// The seed fixes the image for a given standard library. A smoothing of 0 or 1 leaves raw noise; 3
// applies a 3×3 mean, which makes neighbouring pixels related.
Gray randomImage(int width, int height, unsigned seed, int smoothing)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 255);
    cv::Mat image(height, width, CV_8U);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<uint8_t>(y, x) = uint8_t(value(random));
    if (smoothing > 1)
        cv::blur(image, image, cv::Size(smoothing, smoothing), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    Gray gray{width, height, std::vector<uint8_t>(image.datastart, image.dataend)};
    return gray;
}

// The ring rule in whole levels: mean absolute ring difference when at least 9 contiguous ring
// pixels are brighter than centre + t or darker than centre − t, else 0.
float referenceScore(const Gray& image, int x, int y, int threshold)
{
    const int v = image.at(x, y);
    int d[16];
    float sum = 0.0f;
    for (int i = 0; i < 16; ++i) {
        d[i] = int(image.at(x + kRing[i][0], y + kRing[i][1])) - v;
        // The sum also takes in ring pixels outside the run: nine at +50 and seven at 0 give 450 /
        // 16 = 28.125.
        sum += float(std::abs(d[i]));
    }
    int runBright = 0, runDark = 0, best = 0;
    // Going round the ring twice keeps a run that crosses from index 15 to 0 in one piece: indices
    // 11 to 15 and 0 to 3 are counted at steps 11 to 19 and reach 9. A ring that is bright
    // throughout would count to 32, hence the cap at 16.
    for (int i = 0; i < 32; ++i) {
        const int di = d[i % 16];
        runBright = di > threshold ? runBright + 1 : 0;
        runDark = -threshold > di ? runDark + 1 : 0;
        best = std::max({best, std::min(runBright, 16), std::min(runDark, 16)});
    }
    return best >= 9 ? sum / 16.0f : 0.0f;
}

// The image in a linear, edge-clamped R8 texture bound on unit 0.
struct UploadedImage
{
    bv::TextureObject texture;
    explicit UploadedImage(const Gray& image)
    {
        texture.allocateR8(image.width, image.height, GL_LINEAR);
        // Gray rows are packed, while GL's default alignment of 4 expects rows to start on
        // multiples of four bytes, which fails for widths that are not a multiple of four.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        texture.upload(image.pixels.data());
        // The texture stays bound on unit 0, and tests that pass 0 in place of a texture id depend
        // on it.
        glActiveTexture(GL_TEXTURE0);
        texture.bind();
    }
    ~UploadedImage() { texture.release(); }
};

std::vector<uint8_t> readTarget(const RenderTarget& target)
{
    std::vector<uint8_t> pixels;
    target.readBack(pixels);
    return pixels;
}

struct FilterFixture : ::testing::Test
{
    // The context is a fixture member, so it exists before SetUp runs and outlives the objects a
    // test body creates. GoogleTest builds a new fixture for each test, and a skip in SetUp keeps
    // the body from running.
    kvgltest::OffscreenGL gl{8, 8};
    void SetUp() override
    {
        if (!gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
    }
};

using CornerScore = FilterFixture;

// The corner filter with the bit-mask form of the score in place of the run counter.
class BitMaskCornerFilter : public bv::CornerDetectorFilter
{
public:
    using CornerDetectorFilter::CornerDetectorFilter;
    const char* scoreFragmentSource() const override { return bitMaskScoreFragmentSource(); }
};
using ImageFilters = FilterFixture;

// One image per case: a flat background equal to the centre, ring pixels set by the case.
struct RingCase
{
    const char* name;
    // Entry i belongs to kRing[i]. The centre is 100, so a difference must stay within -100 to 155
    // to fit a byte.
    std::vector<int> ring; // 16 differences from the centre
    bool corner;
};

} // namespace

TEST_F(CornerScore, RingRuleCasesMatchTheReference)
{
    constexpr int kSize = 16, kCentre = 8, kThreshold = 20, kValue = 100;
    // Marks count ring entries from the 0-based first, wrapping past 15: run(11, 9, 60) sets 11 to
    // 15 and then 0 to 3, which is 12 through 4 in the 1-based numbering of the case name.
    auto run = [](int first, int count, int difference) {
        std::vector<int> ring(16, 0);
        for (int k = 0; k < count; ++k)
            ring[size_t((first + k) % 16)] = difference;
        return ring;
    };
    // The threshold is strict on both sides: nine pixels at a difference of 20 give no corner,
    // while nine at 21 do, with a score of 189 / 16 = 11.8125.
    const RingCase cases[] = {
        {"8 contiguous brighter", run(0, 8, 50), false},
        {"9 contiguous brighter", run(0, 9, 50), true},
        {"9 contiguous darker", run(3, 9, -50), true},
        {"9 at exactly the threshold", run(0, 9, kThreshold), false},
        {"9 darker at exactly the threshold", run(0, 9, -kThreshold), false},
        {"9 one level past the threshold", run(0, 9, kThreshold + 1), true},
        {"wrapping run from index 12 through 4", run(11, 9, 60), true},
        {"16 brighter", run(0, 16, 40), true},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Gray image{kSize, kSize, std::vector<uint8_t>(kSize * kSize, uint8_t(kValue))};
        for (int i = 0; i < 16; ++i)
            image.pixels[size_t((kCentre + kRing[i][1]) * kSize + kCentre + kRing[i][0])] = uint8_t(kValue + c.ring[size_t(i)]);
        const float expected = referenceScore(image, kCentre, kCentre, kThreshold);
        // The reference is checked against the case first, so a mistake in it cannot pass as
        // agreement with the GPU.
        EXPECT_EQ(expected > 0.0f, c.corner);

        UploadedImage uploaded(image);
        const GpuImageDescriptor size{kSize, kSize, kSize};
        bv::CornerDetectorFilter runCounter(size);
        BitMaskCornerFilter bitMask(size);
        for (bv::CornerDetectorFilter* filter : {&runCounter, static_cast<bv::CornerDetectorFilter*>(&bitMask)}) {
            SCOPED_TRACE(filter == &runCounter ? "run counter" : "bit mask");
            filter->initialize();
            RenderTarget scores;
            ASSERT_TRUE(scores.create(kSize, kSize, RenderTarget::SingleChannelTexture));
            filter->run(0, 0, scores, kThreshold, false);
            const std::vector<uint8_t> out = readTarget(scores);
            // The target holds whole levels, so rounding can move a score by up to half a level
            // (28.125 is stored as 28); the extra 0.01 leaves room for float error.
            EXPECT_NEAR(out[size_t(kCentre * kSize + kCentre)], expected, 0.51f);
            scores.release();
        }
    }
}

TEST_F(CornerScore, WholeImageScoresAndStrictMaximaMatchTheReference)
{
    // The ring reaches 3 pixels and suppression one more, so with a border of 4 even a neighbour's
    // ring stays inside the image: x = 4 has a neighbour at 3 whose ring starts at 0.
    constexpr int kWidth = 64, kHeight = 48, kThreshold = 12, kBorder = 4;
    const Gray image = randomImage(kWidth, kHeight, 7, 3);
    UploadedImage uploaded(image);
    const GpuImageDescriptor size{kWidth, kHeight, kWidth};
    bv::CornerDetectorFilter filter(size);
    filter.initialize();
    RenderTarget scores, suppressed;
    ASSERT_TRUE(scores.create(kWidth, kHeight, RenderTarget::SingleChannelTexture));
    ASSERT_TRUE(suppressed.create(kWidth, kHeight, RenderTarget::SingleChannelTexture));
    filter.run(0, uploaded.texture.glId(), scores, kThreshold, false);
    filter.run(0, uploaded.texture.glId(), suppressed, kThreshold, true);
    const std::vector<uint8_t> gpuScores = readTarget(scores);
    const std::vector<uint8_t> gpuSuppressed = readTarget(suppressed);

    // Scores: the reference's level within rounding. Suppression: applied to the GPU's own
    // quantised scores, a pixel keeps its score only when strictly above all eight neighbours.
    int corners = 0, ties = 0;
    for (int y = kBorder; y < kHeight - kBorder; ++y)
        for (int x = kBorder; x < kWidth - kBorder; ++x) {
            const size_t at = size_t(y * kWidth + x);
            const float expected = referenceScore(image, x, y, kThreshold);
            ASSERT_NEAR(gpuScores[at], expected, 0.51f) << x << ", " << y;
            corners += expected > 0.0f;
            const uint8_t v = gpuScores[at];
            uint8_t neighbours = 0;
            bool tie = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx || dy) {
                        const uint8_t n = gpuScores[size_t((y + dy) * kWidth + x + dx)];
                        neighbours = std::max(neighbours, n);
                        tie = tie || (v > 0 && n == v);
                    }
            // With a score of 30 and a highest neighbour of 30, both pixels drop to 0 and this one
            // is counted as a tie; with 29 as the highest neighbour it keeps its 30.
            const uint8_t kept = v > neighbours ? v : 0;
            ties += tie && v >= neighbours;
            ASSERT_EQ(gpuSuppressed[at], kept) << x << ", " << y;
        }
    // Without enough corners and at least one tie, the comparisons above could pass on an image
    // that never tries the rule.
    EXPECT_GT(corners, 20);
    EXPECT_GT(ties, 0); // equal neighbouring maxima occur and were both dropped
    scores.release();
    suppressed.release();
}

TEST_F(CornerScore, ComputeTextsCompileOnThisGL)
{
    const GpuImageDescriptor size{16, 16, 16};
    bv::CornerDetectorFilter filter(size);
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Compute shaders became core in OpenGL 4.3, so version 4.2 gives 42 and skips.
    if (major * 10 + minor < 43)
        GTEST_SKIP() << "no compute shaders in this GL";
    // The texts are taken from a filter that has not been initialised, and they are only compiled,
    // not linked or dispatched.
    for (const char* text : {filter.scoreComputeSource(), filter.suppressionComputeSource()}) {
        const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
        glShaderSource(shader, 1, &text, nullptr);
        glCompileShader(shader);
        GLint compiled = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        char log[1024] = {0};
        glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        EXPECT_EQ(compiled, GL_TRUE) << log;
        glDeleteShader(shader);
    }
}

TEST_F(ImageFilters, BlursEqualTheirFiveTapKernelsWithinOneLevel)
{
    constexpr int kWidth = 64, kHeight = 48;
    const Gray image = randomImage(kWidth, kHeight, 11, 3);
    // The matrix wraps the image's pixels without copying them, so image must outlive it.
    const cv::Mat source(kHeight, kWidth, CV_8U, const_cast<uint8_t*>(image.pixels.data()));
    struct Case
    {
        int32_t binomial;
        float kernel[5];
    };
    // Both kernels sum to 1, so brightness is kept: 1 + 4 + 6 + 4 + 1 = 16 and 1 + 2 + 3 + 2 + 1 =
    // 9, the latter being a three-pixel box applied twice.
    const Case cases[] = {{1, {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16}},
                          {0, {1.0f / 9, 2.0f / 9, 3.0f / 9, 2.0f / 9, 1.0f / 9}}};
    UploadedImage uploaded(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binomial ? "binomial" : "box");
        const GpuImageDescriptor size{kWidth, kHeight, kWidth};
        bv::SeparableBlurFilter blur(c.binomial, RenderTarget::SingleChannelTexture, size);
        blur.initialize();
        RenderTarget destination;
        ASSERT_TRUE(destination.create(kWidth, kHeight, RenderTarget::SingleChannelTexture));
        blur.run(0, uploaded.texture.glId(), destination, size);
        EXPECT_EQ(blur.textureExtent(), 1.0f);
        const std::vector<uint8_t> gpu = readTarget(destination);
        cv::Mat expected;
        const cv::Mat kernel(1, 5, CV_32F, const_cast<float*>(c.kernel));
        // The same kernel serves rows and columns. Float output keeps the reference unrounded, and
        // replicated borders match the texture's edge clamping, so border pixels are compared too.
        cv::sepFilter2D(source, expected, CV_32F, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
        int worst = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                worst = std::max(worst, int(std::lround(std::fabs(gpu[size_t(y * kWidth + x)] - expected.at<float>(y, x)))));
        // Differences are rounded before this check, so 1.4 counts as 1 and passes while 1.5
        // counts as 2 and fails.
        EXPECT_LE(worst, 1);
        destination.release();
    }
}

TEST_F(ImageFilters, HalfTheStrideLimitsTheBlurToTheValidColumns)
{
    constexpr int kStride = 64, kWidth = 32, kHeight = 32;
    Gray image = randomImage(kStride, kHeight, 5, 3);
    // Columns past the width hold a value the blur must never pull in.
    for (int y = 0; y < kHeight; ++y)
        for (int x = kWidth; x < kStride; ++x)
            image.pixels[size_t(y * kStride + x)] = 255;
    UploadedImage uploaded(image);
    const GpuImageDescriptor source{kWidth, kHeight, kStride};
    bv::SeparableBlurFilter blur(1, RenderTarget::SingleChannelTexture, GpuImageDescriptor{kWidth, kHeight, kWidth});
    blur.initialize();
    RenderTarget destination;
    ASSERT_TRUE(destination.create(kWidth, kHeight, RenderTarget::SingleChannelTexture));
    blur.run(0, 0, destination, source);
    // 32 valid columns in a stride of 64 give 0.5. The value follows the descriptor passed to run,
    // as the one given at construction has a stride equal to its width.
    EXPECT_EQ(blur.textureExtent(), 0.5f);

    // The reference is given only the 32 valid columns, so its right border repeats column 31
    // instead of reading the 255s.
    cv::Mat left(kHeight, kWidth, CV_8U);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            left.at<uint8_t>(y, x) = image.pixels[size_t(y * kStride + x)];
    const float taps[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
    const cv::Mat kernel(1, 5, CV_32F, const_cast<float*>(taps));
    cv::Mat expected;
    cv::sepFilter2D(left, expected, CV_32F, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
    // Were the whole texture width sampled, 64 source columns would be squeezed into 32 and the
    // pixels compared below would not match.
    const std::vector<uint8_t> gpu = readTarget(destination);
    // Inside, away from the right edge where the bilinear tap reaches half a texel past the width.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth - 2; ++x)
            ASSERT_NEAR(gpu[size_t(y * kWidth + x)], expected.at<float>(y, x), 1.5f) << x << ", " << y;
    destination.release();
}

TEST_F(ImageFilters, DownsamplingIsTheTwoByTwoMean)
{
    constexpr int kWidth = 40, kHeight = 30;
    const Gray image = randomImage(kWidth, kHeight, 3, 0);
    UploadedImage uploaded(image);
    bv::Downsample2x2Shader shader;
    shader.initialize();
    RenderTarget half;
    ASSERT_TRUE(half.create(kWidth / 2, kHeight / 2, RenderTarget::SingleChannelTexture));
    shader.run(0, half, GpuImageDescriptor{kWidth, kHeight, kWidth});
    const std::vector<uint8_t> gpu = readTarget(half);
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            // Output pixel (3, 2) averages columns 6 and 7 of rows 4 and 5. The bytes add up as
            // int, so four of 255 make 1020 without wrapping.
            const float mean = (image.at(2 * x, 2 * y) + image.at(2 * x + 1, 2 * y) + image.at(2 * x, 2 * y + 1) +
                                image.at(2 * x + 1, 2 * y + 1)) / 4.0f;
            ASSERT_NEAR(gpu[size_t(y * (kWidth / 2) + x)], mean, 1.0f) << x << ", " << y;
        }
    half.release();
}

TEST_F(ImageFilters, IdentityCopyMeshReturnsItsInputAndBadMeshesAreRefused)
{
    constexpr int kWidth = 24, kHeight = 20;
    const Gray image = randomImage(kWidth, kHeight, 9, 0);
    UploadedImage uploaded(image);
    bv::TextureCopyShader shader;
    shader.initialize();
    const std::vector<float> positions = {-1, -1, 1, -1, -1, 1, 1, 1};
    const std::vector<float> coordinates = {0, 0, 1, 0, 0, 1, 1, 1};
    // The returned value is the number of meshes held, not the index to draw with: the first mesh
    // gives 1 and is drawn as mesh 0. The refused meshes leave the count at 1, so index 1 throws
    // below.
    EXPECT_EQ(shader.addMesh(positions, coordinates, {0, 1, 3, 0, 3, 2}), 1u);
    EXPECT_EQ(shader.addMesh(positions, {0, 0, 1, 0}, {0, 1, 2}), 1u);      // lengths differ
    EXPECT_EQ(shader.addMesh(positions, coordinates, {0, 1, 4}), 1u);      // index past the points
    RenderTarget target;
    ASSERT_TRUE(target.create(kWidth, kHeight, RenderTarget::SingleChannelTexture));
    ASSERT_TRUE(target.begin(true));
    glUseProgram(shader.program);
    shader.drawMesh(0, 0);
    EXPECT_THROW(shader.drawMesh(0, 1), std::out_of_range);
    glUseProgram(0);
    target.end();
    // The target has the image's size, so column i samples at (i + 0.5) / 24, the exact centre of
    // a texel, and linear filtering returns it unmixed. That is why equality can be exact here.
    EXPECT_EQ(readTarget(target), image.pixels);
    target.release();
}
