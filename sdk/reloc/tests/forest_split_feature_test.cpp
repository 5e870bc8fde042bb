// Split features: where their probes land (depth scaling, roll, clamping), the response of each
// kind, the split test, random generation, and the partition and spread that training scores
// candidates with.

#include "reloc/forest/ForestRandom.h"
#include "reloc/forest/SplitFeature.h"
#include "reloc/forest/TrainingOptions.h"
#include "reloc/forest/TrainingSamples.h"

#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bv::reloc;

// Checks split features on 40 by 30 images whose pixels hold known values, so that each response
// can be worked out by hand. Markers go into a SmallFrame, its frame() joins the images with a
// roll, and the response functions or goesRight read that at a sample pixel. The generation tests
// compare fixed seeds with stored numbers, which ties them to the order in which the engine is
// drawn from. The last tests build keyframes with sloping depth and samples with chosen scene
// points, and check the order partitionSamples keeps and the spread computed from scene points
// alone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kWidth = 40;
constexpr int32_t kHeight = 30;

// A pixel value placed in all three images (grey, every colour channel, depth in millimetres).
struct Marker {
    int32_t column;
    int32_t row;
    uint8_t value;
};

// Holds one set of values in three formats, so the same markers serve whichever reader a case
// names. All colour channels are equal, so the channels a feature picks do not affect its response
// here.
struct SmallFrame {
    DepthImage depth;
    CameraImage grey;
    CameraImage colour;

    // The background is written first and the markers over it; of two markers on one pixel the
    // later one stays. Coordinates are not checked, so a marker must lie inside the 40 by 30
    // images.
    explicit SmallFrame(const std::vector<Marker>& markers, uint8_t background = 0)
    {
        depth.allocate(kWidth, kHeight);
        grey.allocate8bit(kWidth, kHeight);
        colour.allocate(kWidth, kHeight, 3);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                set(x, y, background);
        for (const Marker& m : markers)
            set(m.column, m.row, m.value);
    }
    // Rows are addressed through each image's own stride, which may be larger than the row's
    // pixels. In the colour image pixel (2, 1) takes the three bytes from stride + 6. The byte
    // argument limits depth to 255 mm, so deeper images have to be written through pixelAt.
    void set(int32_t x, int32_t y, uint8_t v)
    {
        *depth.pixelAt(x, y) = float(v);
        grey.pixels.data()[y * grey.stride + x] = v;
        for (int c = 0; c < 3; ++c)
            colour.pixels.data()[y * colour.stride + 3 * x + c] = v;
    }
    FeatureFrame frame(const RollMatrix& roll = RollMatrix()) const
    {
        return {FeatureImage::of(depth), FeatureImage::of(grey, 1), FeatureImage::of(colour, 3), roll};
    }
};

// Fills A and C alike, B and D alike, and both thresholds, because depth pairs read A, B and
// depthThreshold while image pairs read C, D and imageThreshold. A caller can then change the kind
// without knowing which fields it uses. For the centre kinds the probe that moves is the second
// offset.
SplitFeature featureOf(uint32_t kind, FeatureOffset first, FeatureOffset second, float threshold = 0)
{
    SplitFeature f;
    f.kind = kind;
    f.a = f.c = first;
    f.b = f.d = second;
    f.depthThreshold = f.imageThreshold = threshold;
    return f;
}

enum class Reader { Depth, Grey, Colour };

float responseBy(Reader reader, const SplitFeature& f, const FeatureFrame& frame, float px, float py,
                 float depth)
{
    switch (reader) {
    case Reader::Depth:
        return depthFeatureResponse(f, frame.depth, px, py, frame.roll, depth);
    case Reader::Grey:
        return grayFeatureResponse(f, frame.grey, px, py, frame.roll, depth);
    case Reader::Colour:
        return colorFeatureResponse(f, frame.colour, px, py, frame.roll, depth);
    }
    // Reached only by a value outside the enum, since each of the three readers returns from the
    // switch.
    return 0;
}

struct ResponseCase {
    std::string name;
    SplitFeature feature;
    Reader reader;
    RollMatrix roll;
    // The depth is in metres and divides the offsets: at 1 a probe lands the full offset away, at
    // 2 half of it. It is given separately from the depth image, whose pixels are in millimetres.
    float px, py, depth;
    // Pixels not listed are 0, so a probe that misses its marker changes the response.
    std::vector<Marker> markers;
    float expected; // NaN: a NaN response
};

TEST(ForestSplitFeature, ProbesAndResponses)
{
    const RollMatrix identity;
    RollMatrix quarterTurn;
    // The matrix is stored by columns: x' = r[0] x + r[2] y and y' = r[1] x + r[3] y. With these
    // values (10.5, 0.5) becomes (-0.5, 10.5), and from (20, 12) the position (19.5, 22.5) reads
    // pixel (19, 22).
    quarterTurn.r[0] = 0;
    quarterTurn.r[1] = 1;
    quarterTurn.r[2] = -1;
    quarterTurn.r[3] = 0;
    // Markers also sit where a wrong probe would land. At depth 2 the offset 20 from column 10
    // reads 100 at column 20, giving 60 - 100 = -40; without the scaling it would read 250 at
    // column 30 and give -190. The normalised kinds add 0.001 to the centre before dividing, so a
    // black centre gives (0 - 10) / 0.001 = -10000 and not an infinity.
    const std::vector<ResponseCase> cases = {
        // (10.5, 0.5) turned a quarter: column 20 - 0.5, row 12 + 10.5.
        {"roll 90 degrees moves offset (10, 0) to row py + 10, column px - 1",
         featureOf(GrayCenter, {}, {10, 0}), Reader::Grey, quarterTurn, 20, 12, 1.0f,
         {{20, 12, 50}, {19, 22, 200}}, 50.0f - 200.0f},
        {"the same offset unrolled lands at column px + 10",
         featureOf(GrayCenter, {}, {10, 0}), Reader::Grey, identity, 20, 12, 1.0f,
         {{20, 12, 50}, {30, 12, 200}}, -150.0f},
        {"a far probe is clamped to the border", featureOf(GrayCenter, {}, {30000, -30000}),
         Reader::Grey, identity, 5, 5, 1.0f, {{5, 5, 50}, {kWidth - 1, 0, 200}}, -150.0f},
        {"twice the depth halves the probe distance", featureOf(ColorCenter, {}, {20, 0}),
         Reader::Colour, identity, 10, 4, 2.0f, {{10, 4, 60}, {20, 4, 100}, {30, 4, 250}}, -40.0f},
        {"a black centre divides by 0.001", featureOf(GrayCenterNormalized, {}, {4, 0}),
         Reader::Grey, identity, 8, 8, 1.0f, {{12, 8, 10}}, -10.0f / 0.001f},
        {"normalised pairs divide both values by the centre",
         featureOf(GrayPairNormalized, {2, 0}, {-3, 0}), Reader::Grey, identity, 8, 8, 1.0f,
         {{8, 8, 4}, {10, 8, 8}, {5, 8, 2}}, 8.0f / 4.001f - 2.0f / 4.001f},
        {"colour pairs read probes C and D", featureOf(ColorPair, {0, 3}, {0, -3}), Reader::Colour,
         identity, 8, 8, 1.0f, {{8, 11, 90}, {8, 5, 30}}, 60.0f},
        {"depth pairs read probes A and B", featureOf(DepthPair, {1, 1}, {-2, -2}), Reader::Depth,
         identity, 8, 8, 1.0f, {{9, 9, 70}, {6, 6, 20}}, 50.0f},
        {"depth pairs with equal offsets give 0", featureOf(DepthPair, {3, 2}, {3, 2}),
         Reader::Depth, identity, 8, 8, 1.0f, {{11, 10, 70}}, 0.0f},
        {"a kind above 9 gives NaN", featureOf(10, {}, {}), Reader::Colour, identity, 8, 8, 1.0f, {},
         kNaN},
        {"a depth kind given to the grey function gives NaN", featureOf(DepthCenter, {}, {}),
         Reader::Grey, identity, 8, 8, 1.0f, {}, kNaN},
        {"a depth kind given to the colour function gives NaN", featureOf(DepthPair, {}, {}),
         Reader::Colour, identity, 8, 8, 1.0f, {}, kNaN},
        {"a grey kind given to the depth function gives NaN", featureOf(GrayPair, {}, {}),
         Reader::Depth, identity, 8, 8, 1.0f, {}, kNaN},
        {"a sample pixel outside the image gives NaN", featureOf(GrayCenter, {}, {}), Reader::Grey,
         identity, float(kWidth), 8, 1.0f, {}, kNaN},
        {"no depth gives NaN", featureOf(GrayCenter, {}, {}), Reader::Grey, identity, 8, 8, 0.0f, {},
         kNaN},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SmallFrame images(c.markers);
        const float response = responseBy(c.reader, c.feature, images.frame(c.roll), c.px, c.py, c.depth);
        // NaN compares unequal even to itself, so an expected NaN needs its own branch.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(response)) << response;
        else
            EXPECT_FLOAT_EQ(response, c.expected);
    }
}

TEST(ForestSplitFeature, GoesRightAtOrAboveTheThresholdAndNeverOnNaN)
{
    const SmallFrame images({});
    const FeatureFrame frame = images.frame();
    FeatureSample sample{8, 8, 8, 8, 1.0f};
    // Equal depth offsets give response 0.
    EXPECT_TRUE(goesRight(featureOf(DepthPair, {3, 3}, {3, 3}, 0.0f), frame, sample));
    EXPECT_TRUE(goesRight(featureOf(DepthPair, {3, 3}, {3, 3}, -1.0f), frame, sample));
    // The response 0 lies below 0.01, so the sample goes left; with the two checks above this
    // fixes the test as response >= threshold.
    EXPECT_FALSE(goesRight(featureOf(DepthPair, {3, 3}, {3, 3}, 0.01f), frame, sample));
    // A comparison with NaN is false, so response >= NaN sends the sample left for every kind.
    // Writing the test as "not below the threshold" would send it right.
    for (uint32_t kind = 0; kind < kSplitFeatureKindCount; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(goesRight(featureOf(kind, {1, 1}, {1, 1}, kNaN), frame, sample));
    }
    // A NaN response (a kind above 9 keeps the reading defaults) goes left.
    EXPECT_FALSE(goesRight(SplitFeature::forReading(), frame, sample));
    // The depth kinds read the depth pixel, the others the colour pixel.
    const SmallFrame marked({{2, 2, 9}});
    // The first two numbers are the depth pixel, the next two the colour pixel. The depth kind
    // reads 9 at (2, 2) and 0 at its probe (7, 7), and 9 reaches the threshold 9; the grey kind
    // starts at (20, 20), where the image is black, and gets 0.
    sample = {2, 2, 20, 20, 1.0f};
    EXPECT_TRUE(goesRight(featureOf(DepthCenter, {}, {5, 5}, 9.0f), marked.frame(), sample));
    EXPECT_FALSE(goesRight(featureOf(GrayCenter, {}, {5, 5}, 9.0f), marked.frame(), sample));
}

TEST(ForestSplitFeature, RollFollowsGravityInTheImage)
{
    // Gravity along +y points down the image, as for an upright camera, so offsets must stay
    // unturned.
    const RollMatrix down = RollMatrix::fromGravity(0, 1, 0);
    EXPECT_NEAR(down.r[0], 1, 1e-6);
    EXPECT_NEAR(down.r[1], 0, 1e-6);
    // Gravity along +x: a = -90 degrees, taken as 270.
    const RollMatrix right = RollMatrix::fromGravity(1, 0, 0);
    // With r = (0, -1, 1, 0) an offset (0, 10), down in an upright view, becomes (10, 0), which is
    // the direction gravity has in this image.
    EXPECT_NEAR(right.r[0], 0, 1e-6);
    EXPECT_NEAR(right.r[1], -1, 1e-6);
    EXPECT_NEAR(right.r[2], 1, 1e-6);
    EXPECT_NEAR(right.r[3], 0, 1e-6);
    const RollMatrix none = RollMatrix::fromGravity(kNaN, kNaN, kNaN);
    // Unusable gravity gives the identity itself, hence the exact comparisons where the computed
    // rolls allow for rounding.
    EXPECT_EQ(none.r[0], 1);
    EXPECT_EQ(none.r[1], 0);
    EXPECT_EQ(none.r[2], 0);
    EXPECT_EQ(none.r[3], 1);
}

TEST(ForestSplitFeature, DebugMarksDoNotChangeTheResponse)
{
    const SmallFrame images({{20, 10, 80}, {25, 10, 30}});
    const SplitFeature f = featureOf(ColorCenter, {}, {5, 0});
    CameraImage debug;
    debug.allocate(kWidth, kHeight, 3);
    // A white image shows whatever is drawn, as long as the drawn colour is not white too.
    std::fill(debug.pixels.data(), debug.pixels.data() + debug.pixels.size(), uint8_t(255));
    // The mark's colour comes from the process generator, so the seed decides whether its first
    // channel is below 255, as checked further down.
    seedProcessRand(3);
    const float marked = colorFeatureResponse(f, FeatureImage::of(images.colour, 3), 20, 10,
                                              RollMatrix(), 1.0f, &debug);
    EXPECT_FLOAT_EQ(marked, 50.0f);
    // Both pixels and the line between them take one colour; the corner stays untouched.
    const uint8_t* first = debug.pixels.data() + 10 * debug.stride + 3 * 20;
    // Column 24 lies between the sample at column 20 and the probe at column 25, so only the
    // connecting line can have coloured it.
    const uint8_t* between = debug.pixels.data() + 10 * debug.stride + 3 * 24;
    EXPECT_TRUE(std::equal(first, first + 3, between));
    EXPECT_LT(first[0], 255);
    EXPECT_EQ(debug.pixels.data()[0], 255);
    // Seeding the process generator repeats the colour.
    std::vector<uint8_t> before(first, first + 3);
    seedProcessRand(3);
    // Draws over the same pixels in place; the earlier colour survives only because it was copied
    // into a vector first.
    colorFeatureResponse(f, FeatureImage::of(images.colour, 3), 20, 10, RollMatrix(), 1.0f, &debug);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 3), before);
}

TEST(ForestSplitFeature, GenerationWithTheTrainingDefaultsIsPinned)
{
    const TrainingOptions defaults;
    const SplitFeatureDistributions distributions = splitFeatureDistributions(defaults);
    // The spread is the largest offset divided by 3.3: about 39.4 pixels for image probes and 9.1
    // for depth probes.
    EXPECT_FLOAT_EQ(distributions.imageOffsetSigma, 130.0f / 3.3f);
    EXPECT_FLOAT_EQ(distributions.depthOffsetSigma, 30.0f / 3.3f);
    std::vector<SplitFeature> features;
    ForestEngine engine(0);
    generateSplitFeatures(3, defaults.featureKind, distributions, features, engine);
    ASSERT_EQ(features.size(), 3u);
    struct Golden {
        int32_t channelA, channelB;
        int16_t cx, cy, dx, dy;
        float threshold;
    };
    // These numbers follow from seed 0 and the order of the draws. Adding, dropping or reordering
    // a draw in the generator changes them, and with them every forest trained from a given seed.
    const Golden golden[3] = {{2, 0, 30, 19, 41, 11, 0.0179532766f},
                              {1, 1, 58, 49, -43, -80, -0.0809861571f},
                              {1, 2, -17, -92, 22, 21, 0.0115579665f}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const SplitFeature& f = features[i];
        EXPECT_EQ(f.kind, uint32_t(ColorPairNormalized));
        EXPECT_EQ(f.channelA, golden[i].channelA);
        EXPECT_EQ(f.channelB, golden[i].channelB);
        EXPECT_EQ(f.c.x, golden[i].cx);
        EXPECT_EQ(f.c.y, golden[i].cy);
        EXPECT_EQ(f.d.x, golden[i].dx);
        EXPECT_EQ(f.d.y, golden[i].dy);
        EXPECT_FLOAT_EQ(f.imageThreshold, golden[i].threshold);
        // Fields the kind does not use stay at 0.
        EXPECT_EQ(f.a.x, 0);
        EXPECT_EQ(f.b.y, 0);
        EXPECT_EQ(f.depthThreshold, 0.0f);
    }
    // Depth kinds: A and B.x from the depth spread, B.y from the image spread, and with the
    // default NaN range a NaN threshold.
    engine.seed(0);
    // The vector still holds three features here; the call replaces them, so indices 0 and 1 are
    // the new ones.
    generateSplitFeatures(2, DepthPair, distributions, features, engine);
    // Each row is A.x, A.y, B.x, B.y. The 41 in the first row is over four depth spreads but about
    // one image spread, which shows where B.y is drawn from.
    const int16_t depthGolden[2][4] = {{20, 10, 7, 41}, {4, -2, 10, 11}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(features[i].a.x, depthGolden[i][0]);
        EXPECT_EQ(features[i].a.y, depthGolden[i][1]);
        EXPECT_EQ(features[i].b.x, depthGolden[i][2]);
        EXPECT_EQ(features[i].b.y, depthGolden[i][3]);
        EXPECT_TRUE(std::isnan(features[i].depthThreshold));
        EXPECT_EQ(features[i].channelA, 0);
    }
    // The same seed gives the same features; the generator advanced.
    std::vector<SplitFeature> again;
    ForestEngine other(0);
    generateSplitFeatures(2, DepthPair, distributions, again, other);
    EXPECT_EQ(again[1].b.y, features[1].b.y);
    // Equal next values mean that both engines are in the same state, so both calls took the same
    // number of draws.
    EXPECT_EQ(engine(), other());
}

// Depth rises evenly with the column and is the same in every row, so a difference between two
// columns is simply their distance times the slope.
std::shared_ptr<TrainingKeyframe> rampKeyframe(float millimetresPerColumn)
{
    SmallFrame images({});
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            *images.depth.pixelAt(x, y) = 1000.0f + millimetresPerColumn * float(x);
    return std::make_shared<TrainingKeyframe>(images.depth, images.grey, images.colour, RollMatrix(),
                                              Pose3f::identity());
}

// The camera point lies at 1 m whatever the depth image says, so probe offsets are used at full
// length. Row 3 is arbitrary for the ramp images.
std::shared_ptr<KeyframeSample> sampleAt(int32_t keyframe, float column, ScenePoint scene = {})
{
    auto s = std::make_shared<KeyframeSample>();
    s->keyframe = keyframe;
    s->depthPixel[0] = s->colourPixel[0] = column;
    s->depthPixel[1] = s->colourPixel[1] = 3;
    s->cameraPoint = {0, 0, 1.0f};
    s->scenePoint = scene;
    return s;
}

TEST(ForestSplitFeature, PartitionKeepsInputOrderOnBothSides)
{
    // Depth minus the depth at column 0 (the probe clamped there): 10 mm a column in keyframe 0,
    // 20 mm in keyframe 1; right from 100 mm on.
    const TrainingKeyframeList frames = {rampKeyframe(10.0f), rampKeyframe(20.0f)};
    // The offset -32000 still fits 16 bits and is clamped to column 0 from any sample column, so
    // the response is the slope times the sample's column.
    const SplitFeature f = featureOf(DepthCenter, {}, {-32000, 0}, 100.0f);
    // Columns 10 in keyframe 0 and 5 in keyframe 1 give exactly 100 and go right; columns 9 and 4
    // give 90 and 80 and go left. Keyframe 7 is not in the list of two, and its sample goes left.
    const KeyframeSampleList samples = {sampleAt(0, 12), sampleAt(0, 3),  sampleAt(1, 6),
                                        sampleAt(0, 10), sampleAt(1, 4),  sampleAt(0, 9),
                                        sampleAt(7, 30), sampleAt(1, 5)};
    // The left list starts with a stale sample that must be gone afterwards: the lists are
    // replaced, not appended to.
    KeyframeSampleList left = {sampleAt(0, 1)}, right;
    partitionSamples(f, frames, samples, left, right);
    const KeyframeSampleList expectedRight = {samples[0], samples[2], samples[3], samples[7]};
    const KeyframeSampleList expectedLeft = {samples[1], samples[4], samples[5], samples[6]};
    // The lists hold shared pointers, so this compares the very sample objects and their order,
    // not samples with equal contents.
    EXPECT_EQ(right, expectedRight);
    EXPECT_EQ(left, expectedLeft);
}

TEST(ForestSplitFeature, SpreadIsTheMeanSquaredDistanceFromTheMean)
{
    // Without samples there is no mean, and both overloads answer NaN, so a caller must not rank
    // such a value with ordinary comparisons.
    EXPECT_TRUE(std::isnan(sceneCoordinateSpread(KeyframeSampleList{})));
    EXPECT_TRUE(std::isnan(sceneCoordinateSpread(OnlineSampleList{})));
    const KeyframeSampleList same = {sampleAt(0, 1, {1.5f, -2, 3}), sampleAt(0, 2, {1.5f, -2, 3}),
                                     sampleAt(0, 3, {1.5f, -2, 3})};
    EXPECT_EQ(sceneCoordinateSpread(same), 0.0f);
    const KeyframeSampleList pair = {sampleAt(0, 1, {0, 0, 0}), sampleAt(0, 2, {2, 0, 2})};
    // The mean is (1, 0, 1) and each point is 1 + 0 + 1 = 2 away in squared distance. The sum is
    // divided by the number of points, not by one less, which would give 4.
    EXPECT_FLOAT_EQ(sceneCoordinateSpread(pair), 2.0f);
    OnlineSampleList online(2);
    online[0] = std::make_shared<OnlineSample>();
    online[1] = std::make_shared<OnlineSample>();
    online[1]->scenePoint = {0, 4, 0};
    // The first sample keeps its default scene point at the origin, so the mean is (0, 2, 0) and
    // both squared distances are 4.
    EXPECT_FLOAT_EQ(sceneCoordinateSpread(online), 4.0f);
}

} // namespace
