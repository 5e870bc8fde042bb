/*
 * Evaluates the split tests of the regression trees and draws random candidates for them. A test
 * compares two pixel values near a sample: evaluationStart checks the inputs, probeAt places the
 * compared pixels by scaling offsets with inverse depth and turning them by the camera roll, and
 * the response is the first value minus the second. An evaluation that cannot be made yields NaN,
 * which goesRight turns into a step to the left. Image views borrow their pixels, so the source
 * image must outlive them unchanged.
 */
#include "reloc/forest/SplitFeature.h"

#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace bv::reloc {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Added to the sample pixel's value before a normalised kind divides by it, so that a black
// sample pixel divides by a small number instead of by 0.
constexpr float kNormalisationOffset = 0.001f;
// Half the side of the square the debug marks paint around each compared pixel (7 x 7).
constexpr int32_t kDebugMarkHalfSide = 3;
// The channel values of a debug colour are rand() modulo this.
constexpr int kDebugColourModulus = 255;
constexpr int32_t kColourBytes = 3;
constexpr int32_t kChannelCount = 3;

struct PixelIndex {
    int32_t column;
    int32_t row;
};

// Truncation toward zero, then clamping to 0 .. size - 1; written so that no float outside the
// int32 range (or NaN, taken as 0) is ever converted.
int32_t clampedIndex(float value, int32_t size)
{
    // The negated test also catches NaN, which fails every ordered comparison. For size 640, -3.2
    // gives 0, 12.9 gives 12 and 800 gives 639.
    if (!(value > 0.0f))
        return 0;
    if (value >= static_cast<float>(size - 1))
        return size - 1;
    return static_cast<int32_t>(value);
}

// Dividing offsets by depth keeps the pattern's extent in the scene about constant as the camera
// moves nearer or farther. With offset (99, 0), depth 2 and r = {1, 0, 0, 1}, ux is 99.5 * 0.5 =
// 49.75, so px = 300 leads to column 349. A probe beyond the image reads the nearest border pixel
// instead of failing.
PixelIndex probeAt(const FeatureImage& image, FeatureOffset offset, float px, float py,
                   const RollMatrix& roll, float scale)
{
    const float ux = (static_cast<float>(offset.x) + 0.5f) * scale;
    const float uy = (static_cast<float>(offset.y) + 0.5f) * scale;
    // The matrix is stored column by column: r[0] and r[1] are the image of the offset's x axis,
    // r[2] and r[3] that of its y axis.
    const float column = roll.r[0] * ux + roll.r[2] * uy + px;
    const float row = roll.r[1] * ux + roll.r[3] * uy + py;
    return {clampedIndex(column, image.width), clampedIndex(row, image.height)};
}

// The sample pixel itself, truncated toward zero and not clamped; false when it lies outside.
bool samplePixel(const FeatureImage& image, float px, float py, PixelIndex& pixel)
{
    // The range is tested on the floats, before conversion, so huge values and NaN are refused.
    // Anything above -1 passes because it truncates to 0: -0.5 means pixel 0.
    if (!(px > -1.0f && px < static_cast<float>(image.width) && py > -1.0f &&
          py < static_cast<float>(image.height)))
        return false;
    pixel = {static_cast<int32_t>(px), static_cast<int32_t>(py)};
    return true;
}

// 1 / d rounded to float; false when the depth cannot scale an offset.
bool probeScale(float depthMetres, float& scale)
{
    // Zero, negative, NaN and infinite depths all end here.
    if (!(depthMetres > 0.0f) || !std::isfinite(depthMetres))
        return false;
    scale = static_cast<float>(1.0 / static_cast<double>(depthMetres));
    return true;
}

// The probe scale and the sample pixel of one evaluation; false when the image is empty, the
// depth cannot scale an offset or the sample pixel lies outside.
bool evaluationStart(const FeatureImage& image, float px, float py, float depthMetres, float& scale,
                     PixelIndex& sample)
{
    // On false, scale and sample may be left unset, so callers must return before reading them.
    return !image.empty() && probeScale(depthMetres, scale) && samplePixel(image, px, py, sample);
}

const uint8_t* pixelBytes(const FeatureImage& image, PixelIndex pixel, int32_t bytesPerPixel)
{
    // The stride is in bytes and may exceed the row's pixels, so rows are stepped by stride and
    // only columns by pixel size.
    return image.data + pixel.row * image.stride + int64_t(pixel.column) * bytesPerPixel;
}

float depthAt(const FeatureImage& image, PixelIndex pixel)
{
    float value;
    // The copy avoids reading a float through a byte pointer that may not be aligned for it.
    std::memcpy(&value, pixelBytes(image, pixel, sizeof(float)), sizeof(float));
    return value;
}

float greyAt(const FeatureImage& image, PixelIndex pixel)
{
    return static_cast<float>(*pixelBytes(image, pixel, 1));
}

float colourAt(const FeatureImage& image, PixelIndex pixel, int32_t channel)
{
    return static_cast<float>(pixelBytes(image, pixel, kColourBytes)[channel]);
}

// The -1 that forReading puts in both channels fails this test, so a colour feature whose channels
// were never filled responds with NaN.
bool validChannel(int32_t channel) { return channel >= 0 && channel < kChannelCount; }

void paintPixel(CameraImage& image, int32_t column, int32_t row, const uint8_t colour[3])
{
    // Clipping each pixel lets squares and lines that cross the border be drawn in part.
    if (column < 0 || row < 0 || column >= image.width || row >= image.height)
        return;
    uint8_t* p = image.pixels.data() + row * image.stride + int64_t(column) * kColourBytes;
    std::copy(colour, colour + kColourBytes, p);
}

// Two 7 x 7 squares around the compared pixels and a line between them, in one colour.
void drawDebugMarks(CameraImage& image, PixelIndex first, PixelIndex second)
{
    // paintPixel checks coordinates only against width and height, so the buffer's real extent has
    // to be confirmed once here.
    if (!image.holdsRows(int64_t(image.width) * kColourBytes) ||
        image.stride < int64_t(image.width) * kColourBytes)
        return;
    uint8_t colour[3];
    for (uint8_t& channel : colour)
        channel = static_cast<uint8_t>(processRand() % kDebugColourModulus);
    for (const PixelIndex& centre : {first, second}) {
        for (int32_t dy = -kDebugMarkHalfSide; dy <= kDebugMarkHalfSide; ++dy)
            for (int32_t dx = -kDebugMarkHalfSide; dx <= kDebugMarkHalfSide; ++dx)
                paintPixel(image, centre.column + dx, centre.row + dy, colour);
    }
    // Bresenham's line.
    int32_t x = first.column, y = first.row;
    // dy is kept negative so that one error term serves both axes. From (0, 0) to (3, 1), dx = 3,
    // dy = -1 and error starts at 2; the painted pixels are (0, 0), (1, 0), (2, 1) and (3, 1).
    const int32_t dx = std::abs(second.column - x), dy = -std::abs(second.row - y);
    const int32_t sx = x < second.column ? 1 : -1, sy = y < second.row ? 1 : -1;
    int32_t error = dx + dy;
    while (true) {
        paintPixel(image, x, y, colour);
        if (x == second.column && y == second.row)
            break;
        // Taken once, before error changes, so both tests below judge the same state and may both
        // step, giving a diagonal move.
        const int32_t doubled = 2 * error;
        if (doubled >= dy) {
            error += dy;
            x += sx;
        }
        if (doubled <= dx) {
            error += dx;
            y += sy;
        }
    }
}

int16_t truncatedOffset(float value)
{
    // NaN would pass through the clamp unchanged, and converting it to an integer is undefined.
    // Other values saturate and then truncate: 40000 becomes 32767, -12.9 becomes -12.
    if (!(value == value))
        return 0;
    return static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f));
}

} // namespace

// The resulting rotation turns the offsets' +y axis to the direction (gx, gy) in the image.
// Gravity (0, 1, 0) gives no turn; gravity (1, 0, 0) gives an angle of 270 degrees and r of about
// {0, -1, 1, 0}, which sends offset (0, 1) to (1, 0). gz takes part only in the NaN check.
RollMatrix RollMatrix::fromGravity(float gx, float gy, float gz)
{
    RollMatrix roll;
    if (std::isnan(gx + gy + gz))
        return roll;
    constexpr float kPi = 3.14159265358979323846f;
    float angle = std::atan2(gy, gx) - kPi / 2.0f;
    if (angle < 0.0f)
        angle += 2.0f * kPi;
    // Through degrees and back, in single precision, as the roll has always been computed.
    const float degrees = angle * (180.0f / kPi);
    // The literal is a double, so this product is formed in double and then rounded. Merging the
    // two conversions could change the last bits of the angle and so move a probe to a
    // neighbouring pixel.
    angle = static_cast<float>(degrees * 0.017453292519943295);
    const float c = std::cos(angle), s = std::sin(angle);
    roll.r[0] = c;
    roll.r[1] = s;
    roll.r[2] = -s;
    roll.r[3] = c;
    return roll;
}

// Starts every field at a recognisable unset value. A NaN threshold left in place makes the
// comparison in goesRight false, whatever the response.
SplitFeature SplitFeature::forReading()
{
    SplitFeature f;
    f.a = f.b = f.c = f.d = FeatureOffset{-32767, -32767};
    f.channelA = f.channelB = -1;
    f.depthThreshold = f.imageThreshold = kNaN;
    return f;
}

// Returns a default view when the dimensions, stride or buffer cannot hold the image; the
// evaluations then answer NaN through the empty() check.
FeatureImage FeatureImage::of(const CameraImage& image, int32_t bytesPerPixel)
{
    FeatureImage view;
    const int64_t rowBytes = int64_t(image.width) * bytesPerPixel;
    if (image.width <= 0 || image.height <= 0 || image.stride < rowBytes ||
        !image.holdsRows(rowBytes))
        return view;
    view.data = image.pixels.data();
    view.width = image.width;
    view.height = image.height;
    view.stride = image.stride;
    return view;
}

FeatureImage FeatureImage::of(const DepthImage& depth)
{
    FeatureImage view;
    const int64_t rowBytes = int64_t(depth.width) * int64_t(sizeof(float));
    // The last row needs only its pixels, not a full stride: 4 x 3 floats with stride 20 need 2 *
    // 20 + 16 = 56 bytes. The height is tested first, so height - 1 cannot be negative in the
    // unsigned product.
    if (depth.width <= 0 || depth.height <= 0 || depth.stride < rowBytes ||
        depth.pixels.size() < uint64_t(depth.height - 1) * uint64_t(depth.stride) + uint64_t(rowBytes))
        return view;
    view.data = depth.pixels.data();
    view.width = depth.width;
    view.height = depth.height;
    view.stride = depth.stride;
    return view;
}

float depthFeatureResponse(const SplitFeature& f, const FeatureImage& depth, float px, float py,
                           const RollMatrix& roll, float depthMetres)
{
    float scale;
    PixelIndex sample;
    if (!f.isDepthKind() || !evaluationStart(depth, px, py, depthMetres, scale, sample))
        return kNaN;
    const float second = depthAt(depth, probeAt(depth, f.b, px, py, roll, scale));
    // Only DepthPair uses offset a; the other depth kind compares the sample pixel itself with the
    // probe at b.
    const float first = f.kind == DepthPair ? depthAt(depth, probeAt(depth, f.a, px, py, roll, scale))
                                            : depthAt(depth, sample);
    return first - second;
}

float grayFeatureResponse(const SplitFeature& f, const FeatureImage& grey, float px, float py,
                          const RollMatrix& roll, float depthMetres)
{
    float scale;
    PixelIndex sample;
    if (!f.isGrayKind() || !evaluationStart(grey, px, py, depthMetres, scale, sample))
        return kNaN;
    const bool pair = f.kind == GrayPair || f.kind == GrayPairNormalized;
    const float centre = greyAt(grey, sample);
    float first = pair ? greyAt(grey, probeAt(grey, f.c, px, py, roll, scale)) : centre;
    float second = greyAt(grey, probeAt(grey, f.d, px, py, roll, scale));
    // Both values share one divisor, which makes the response largely independent of brightness:
    // values 120 and 80 around a centre of 100 give about 0.4, as do 60 and 40 around 50.
    if (f.kind == GrayPairNormalized || f.kind == GrayCenterNormalized) {
        first /= centre + kNormalisationOffset;
        second /= centre + kNormalisationOffset;
    }
    return first - second;
}

float colorFeatureResponse(const SplitFeature& f, const FeatureImage& colour, float px, float py,
                           const RollMatrix& roll, float depthMetres, CameraImage* debugImage)
{
    float scale;
    PixelIndex sample;
    // The kind test relies on the colour kinds having the lowest values of the enumeration.
    if (f.kind > ColorCenterNormalized || !validChannel(f.channelA) || !validChannel(f.channelB) ||
        !evaluationStart(colour, px, py, depthMetres, scale, sample))
        return kNaN;
    const bool pair = f.kind == ColorPair || f.kind == ColorPairNormalized;
    const PixelIndex firstPixel = pair ? probeAt(colour, f.c, px, py, roll, scale) : sample;
    const PixelIndex secondPixel = probeAt(colour, f.d, px, py, roll, scale);
    float first = colourAt(colour, firstPixel, f.channelA);
    float second = colourAt(colour, secondPixel, f.channelB);
    if (f.kind == ColorPairNormalized || f.kind == ColorCenterNormalized) {
        // Each value is divided by the sample pixel in its own channel, so the two divisors differ
        // when channelA and channelB do.
        first /= colourAt(colour, sample, f.channelA) + kNormalisationOffset;
        second /= colourAt(colour, sample, f.channelB) + kNormalisationOffset;
    }
    // Marks are painted after all values are read, so they cannot alter this response even if the
    // debug image supplies the pixels of the view.
    if (debugImage)
        drawDebugMarks(*debugImage, firstPixel, secondPixel);
    return first - second;
}

// Depth kinds look around the sample's position in the depth image, the others around its position
// in the colour image. A kind that is neither depth nor grey falls to the colour function, which
// answers NaN if it does not know it.
float featureResponse(const SplitFeature& f, const FeatureFrame& frame, const FeatureSample& s)
{
    if (f.isDepthKind())
        return depthFeatureResponse(f, frame.depth, s.depthX, s.depthY, frame.roll, s.depth);
    if (f.isGrayKind())
        return grayFeatureResponse(f, frame.grey, s.colourX, s.colourY, frame.roll, s.depth);
    return colorFeatureResponse(f, frame.colour, s.colourX, s.colourY, frame.roll, s.depth);
}

bool goesRight(const SplitFeature& f, const FeatureFrame& frame, const FeatureSample& s)
{
    // A response equal to the threshold goes right. NaN on either side compares false and goes
    // left, so samples that cannot be evaluated still have a defined path.
    return featureResponse(f, frame, s) >= f.threshold();
}

// Replaces the contents of features with count candidates of a single kind. The result depends on
// the engine's state and on the order of the draws, so reordering, adding or dropping a draw
// changes the features obtained from a given seed.
void generateSplitFeatures(uint32_t count, uint32_t kind, const SplitFeatureDistributions& dist,
                           std::vector<SplitFeature>& features, ForestEngine& engine)
{
    // The distributions live across the whole loop because a normal distribution may keep a spare
    // value between calls; creating them per feature could change the sequence.
    std::normal_distribution<float> depthOffset(dist.depthOffsetMean, dist.depthOffsetSigma);
    std::normal_distribution<float> imageOffset(dist.imageOffsetMean, dist.imageOffsetSigma);
    features.assign(count, SplitFeature());
    for (SplitFeature& f : features) {
        f.kind = kind;
        if (f.isDepthKind()) {
            f.a.x = truncatedOffset(depthOffset(engine));
            f.a.y = truncatedOffset(depthOffset(engine));
            f.b.x = truncatedOffset(depthOffset(engine));
            f.b.y = truncatedOffset(imageOffset(engine));
            // A unit draw of 0.25 between -0.5 and 0.5 gives the threshold -0.25.
            f.depthThreshold = dist.depthThresholdLow +
                               unitFloat(engine) * (dist.depthThresholdHigh - dist.depthThresholdLow);
        } else {
            // Grey kinds draw channels too, and centre kinds draw offset c, though their responses
            // ignore them; every non-depth kind thus makes the same series of draws.
            f.channelA = static_cast<int32_t>(uniformInteger(engine, dist.channelLow, dist.channelHigh));
            f.channelB = static_cast<int32_t>(uniformInteger(engine, dist.channelLow, dist.channelHigh));
            f.c.x = truncatedOffset(imageOffset(engine));
            f.c.y = truncatedOffset(imageOffset(engine));
            f.d.x = truncatedOffset(imageOffset(engine));
            f.d.y = truncatedOffset(imageOffset(engine));
            f.imageThreshold = dist.imageThresholdLow +
                               unitFloat(engine) * (dist.imageThresholdHigh - dist.imageThresholdLow);
        }
    }
}

} // namespace bv::reloc
