// The keypoint extractor end to end on a textured image: octaves, level scales and descriptor
// rows; coordinate conversion in every half-pixel combination; described keypoints; gravity
// orientation; output indices; paired levels; pools; and the refusals.

#include "FeatureTestImages.h"

#include "base/Exception.h"
#include "base/threads/ThreadPool.h"
#include "features/extractor/KeypointExtractor.h"
#include "features/keypoints/KeypointResponse.h"
#include "kvtest/SyntheticImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using bv::KeyPoint;
using bv::KeypointExtractor;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// A NaN gravity leaves keypoints at their centroid angle. The gravity table below shows this with
// NaN in y alone; here every component is NaN.
const BVVector3<float> kNoGravity{kNaN, kNaN, kNaN};

// Built once, on the first call, and then shared. Separate extractions are compared bit for bit,
// so they all need these same pixels: nothing may write to the image, not even through the
// const_casts in the tests below.
const CameraImage& textured()
{
    static CameraImage image = [] {
        CameraImage i;
        featuretest::fillCameraImage(i, kvtest::cornerTexture(kWidth, kHeight, 11), kWidth,
                                     kHeight);
        i.metadata.intrinsics = featuretest::pinhole(kWidth, kHeight, 500);
        return i;
    }();
    return image;
}

KeypointExtractor::Settings settings(int32_t features = 1000)
{
    KeypointExtractor::Settings s;
    s.maxFeatures = features;
    return s;
}

// Steps 32 bytes per row without looking at the stride, which the first test checks to be 32. The
// caller must keep r below the number of rows.
const uint8_t* row(const PixelImage& d, size_t r) { return d.pixels.data() + r * 32; }

// A keypoint whose descriptor could not be read keeps a row of zeros, so this tells described
// keypoints from the others.
bool zeroRow(const PixelImage& d, size_t r)
{
    for (int i = 0; i < 32; ++i)
        if (row(d, r)[i])
            return false;
    return true;
}

struct Extraction {
    std::vector<KeyPoint> keypoints;
    PixelImage descriptors;
    bv::FeatureTimings timings;
};

// Runs the full path on the shared image. The two flags ask for detection rather than given
// keypoints, and for descriptor rows; the last argument passes no prior.
Extraction detect(const KeypointExtractor& e, const BVVector3<float>& gravity = kNoGravity)
{
    Extraction x;
    // Starting from -1 lets a test see that both times were really written, since a measured time
    // is at least 0.
    x.timings.detectionMs = x.timings.descriptionMs = -1;
    e.extractFromImage(textured(), gravity, {}, x.keypoints, x.descriptors, false, true,
                       &x.timings, nullptr);
    return x;
}

TEST(KeypointExtractor, DetectsLevelByLevelWithOneRowEach)
{
    const KeypointExtractor e(settings(), nullptr);
    // A second pyramid from the extractor's own configuration supplies the scales that the
    // keypoints are checked against.
    std::vector<bv::PyramidLevel> levels;
    // The image is a static object, so the shared pointer gets a deleter that does nothing; the
    // default one would call delete on static storage.
    bv::makePyramidBuilder(e.pyramidConfig())
        ->build(std::shared_ptr<CameraImage>(const_cast<CameraImage*>(&textured()),
                                             [](CameraImage*) {}),
                levels);
    const Extraction x = detect(e);
    ASSERT_GT(x.keypoints.size(), 600u);
    // Region splitting may end a level with up to two regions more than its share.
    EXPECT_LE(x.keypoints.size(), 1000u + 2 * 8);
    EXPECT_EQ(size_t(x.descriptors.height), x.keypoints.size());
    EXPECT_EQ(x.descriptors.width, 32);
    EXPECT_EQ(x.descriptors.stride, 32);
    EXPECT_GE(x.timings.detectionMs, 0);
    EXPECT_GE(x.timings.descriptionMs, 0);
    // Sized for the eight levels of the default settings. The range check on the octave must stay
    // an ASSERT placed before the indexing, or a bad octave would index outside this vector and
    // the level list.
    std::vector<int> perOctave(8, 0);
    for (size_t i = 0; i < x.keypoints.size(); ++i) {
        const KeyPoint& k = x.keypoints[i];
        ASSERT_TRUE(k.octave >= 0 && k.octave < 8);
        // Octaves may not decrease along the output, which shows that keypoints are listed level
        // by level. The first keypoint has no predecessor, hence the guard.
        if (i > 0) {
            EXPECT_GE(k.octave, x.keypoints[i - 1].octave);
        }
        ++perOctave[size_t(k.octave)];
        const bv::PyramidLevel& level = levels[size_t(k.octave)];
        // The horizontal and vertical scales of a level are kept separately, so the keypoint
        // carries their mean. On octave 0 the value must be 1.
        EXPECT_FLOAT_EQ(k.levelScale, k.octave == 0 ? 1.0f : (level.scaleX + level.scaleY) / 2);
        EXPECT_FLOAT_EQ(k.size, 31.0f * (level.scaleX + level.scaleY) / 2);
        EXPECT_TRUE(k.angle >= 0 && k.angle < 360);
        EXPECT_EQ(k.outputIndex, int32_t(i)); // region splitting numbers over all levels
        EXPECT_FALSE(zeroRow(x.descriptors, i)) << i;
    }
    for (int o = 0; o < 8; ++o)
        EXPECT_GT(perOctave[size_t(o)], 0) << o;

    // A pool of two workers gives the same keypoints and rows.
    bv::ThreadPool::Ptr pool = bv::ThreadPool::create("extract", 2);
    // The pool is handed over as a raw pointer, so it must outlive the extractor; here the
    // extractor is a temporary that ends with this statement. Sizes are asserted first because the
    // loop and the memcmp below index both results by the same count.
    const Extraction pooled = detect(KeypointExtractor(settings(), pool.get()));
    ASSERT_EQ(pooled.keypoints.size(), x.keypoints.size());
    for (size_t i = 0; i < x.keypoints.size(); ++i) {
        EXPECT_EQ(pooled.keypoints[i].x, x.keypoints[i].x);
        EXPECT_EQ(pooled.keypoints[i].angle, x.keypoints[i].angle);
    }
    EXPECT_EQ(std::memcmp(pooled.descriptors.pixels.data(), x.descriptors.pixels.data(),
                          x.keypoints.size() * 32),
              0);

    // The cell-pyramid selection leaves the output index unset.
    KeypointExtractor::Settings cells = settings();
    cells.cellPyramidSelection = true;
    // The loop reads a member of the returned temporary, which keeps the whole Extraction alive
    // until the loop ends. The extractor temporary is gone by then, but the keypoints are held by
    // value.
    for (const KeyPoint& k : detect(KeypointExtractor(cells, nullptr)).keypoints)
        ASSERT_EQ(k.outputIndex, -1);
}

TEST(KeypointExtractor, EveryLevelIsResampledWhateverThePyramidSwitch)
{
    // Detection and description read every level, so with the pyramid's resampling switch off
    // the extraction still finds the same keypoints with the same rows, call after call, with and
    // without workers (unresampled levels would hold whatever memory the allocator handed back).
    const Extraction reference = detect(KeypointExtractor(settings(), nullptr));
    KeypointExtractor::Settings off = settings();
    off.resizeLevels = false;
    bv::ThreadPool::Ptr workers = bv::ThreadPool::create("resample", 3);
    // The cast gives both list entries one type; a bare nullptr next to a ThreadPool pointer would
    // not deduce.
    for (bv::ThreadPool* pool : {static_cast<bv::ThreadPool*>(nullptr), workers.get()}) {
        const KeypointExtractor e(off, pool);
        // The setting was switched off above, yet the configuration reports it on: the extractor
        // overrides the caller's choice.
        EXPECT_TRUE(e.pyramidConfig().resizeLevels);
        // The second run uses the same extractor again, so anything left over from the first call
        // would show as a difference.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(std::string(pool ? "pool" : "no pool") + ", run " + std::to_string(run));
            const Extraction x = detect(e);
            ASSERT_EQ(x.keypoints.size(), reference.keypoints.size());
            for (size_t i = 0; i < x.keypoints.size(); ++i) {
                ASSERT_EQ(x.keypoints[i].octave, reference.keypoints[i].octave) << i;
                ASSERT_EQ(x.keypoints[i].x, reference.keypoints[i].x) << i;
                ASSERT_EQ(x.keypoints[i].y, reference.keypoints[i].y) << i;
                ASSERT_EQ(x.keypoints[i].angle, reference.keypoints[i].angle) << i;
            }
            EXPECT_EQ(std::memcmp(x.descriptors.pixels.data(), reference.descriptors.pixels.data(),
                                  reference.keypoints.size() * 32),
                      0);
        }
    }
}

// One keypoint at level-2 position (10, 20) through a caller's pyramid with score images.
TEST(KeypointExtractor, LevelPositionsToFullResolutionAsOneTable)
{
    // Level 2 has scale 1.44, so x = 10 gives 10 × 1.44 = 14.4 without an offset. With the offset
    // before scaling it is 10.5 × 1.44 = 15.12, and with the offset after it 14.4 + 0.5 = 14.9.
    // The order has no effect while the centre offset is off, so the first and last rows agree.
    const struct {
        bool centre, before;
        float x, y;
    } cases[] = {{false, false, 14.4f, 28.8f},
                 {true, true, 15.12f, 29.52f},
                 {true, false, 14.9f, 29.3f},
                 {false, true, 14.4f, 28.8f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.centre) + std::to_string(c.before));
        KeypointExtractor::Settings s = settings(100);
        // Three levels make level 2 the last one, and the border of 5 still leaves column 10 and
        // row 20 inside the detected area.
        s.levels = 3;
        s.border = 5;
        s.pixelCentreOffset = c.centre;
        s.offsetBeforeScaling = c.before;
        const KeypointExtractor e(s, nullptr);
        std::vector<bv::PyramidLevel> levels;
        bv::makePyramidBuilder(e.pyramidConfig())
            ->build(std::shared_ptr<CameraImage>(const_cast<CameraImage*>(&textured()),
                                                 [](CameraImage*) {}),
                    levels);
        // Each level gets a score image of its own size filled with zeros, so detection has
        // nothing to find except the one score set below.
        for (size_t i = 0; i < levels.size(); ++i) {
            levels[i].scores = std::make_shared<CameraImage>();
            featuretest::fillCameraImage(
                *levels[i].scores,
                std::vector<uint8_t>(size_t(levels[i].image->width) * levels[i].image->height, 0),
                levels[i].image->width, levels[i].image->height);
        }
        // Row 20, column 10 of level 2 in row-major order. This is the only non-zero score in the
        // pyramid, which is why exactly one keypoint is expected.
        levels[2].scores->pixels.data()[20 * levels[2].scores->width + 10] = 40;
        std::vector<KeyPoint> keypoints;
        PixelImage descriptors;
        e.detectAndDescribe(levels, {}, keypoints, descriptors, nullptr, nullptr);
        ASSERT_EQ(keypoints.size(), 1u);
        EXPECT_EQ(keypoints[0].octave, 2);
        EXPECT_FLOAT_EQ(keypoints[0].x, c.x);
        EXPECT_FLOAT_EQ(keypoints[0].y, c.y);
        EXPECT_FLOAT_EQ(keypoints[0].levelScale, 1.44f);
        // (10, 20) is within reach of the level's edge: no descriptor is read, the row stays 0.
        EXPECT_TRUE(zeroRow(descriptors, 0));
    }
}

TEST(KeypointExtractor, DescribesGivenKeypointsWhereTheyWereFound)
{
    // Bit 0 of the counter switches the centre offset and bit 1 its order, so 0 to 3 cover the
    // four combinations. Description has to undo the same conversion that detection applied,
    // whichever it was.
    for (int combination = 0; combination < 4; ++combination) {
        SCOPED_TRACE(combination);
        KeypointExtractor::Settings s = settings(500);
        s.pixelCentreOffset = combination & 1;
        s.offsetBeforeScaling = combination & 2;
        const KeypointExtractor e(s, nullptr);
        const Extraction found = detect(e);
        ASSERT_GT(found.keypoints.size(), 100u);

        // Every fourth keypoint, in reverse order, plus three that cannot be described.
        std::vector<KeyPoint> given;
        // The index is tested before it is decremented, so the body runs from size − 1 down to 0
        // without an unsigned wrap. With 10 keypoints it would pick 8, 4 and 0. Reversing the
        // order also mixes up the octaves, which run upwards in the detection's output.
        for (size_t i = found.keypoints.size(); i-- > 0;)
            if (i % 4 == 0)
                given.push_back(found.keypoints[i]);
        // Marks where the describable keypoints end: the NaN, edge and missing-level keypoints
        // follow at this index, + 1 and + 2.
        const size_t described = given.size();
        KeyPoint nanX = found.keypoints[0];
        nanX.x = kNaN;
        KeyPoint atEdge(3, 3, 31, 0, 1); // its descriptor would read past the image
        KeyPoint noLevel(100, 100, 31, 0, 1);
        // The default pyramid has octaves 0 to 7, so no level belongs to 9.
        noLevel.octave = 9;
        given.push_back(nanX);
        given.push_back(atEdge);
        given.push_back(noLevel);

        // Keypoints are updated in place, so a copy goes in and the given list stays as the
        // reference.
        std::vector<KeyPoint> out = given;
        PixelImage rows;
        bv::FeatureTimings timings;
        e.describeKeypoints(textured(), out, rows, &timings);
        ASSERT_EQ(out.size(), given.size());
        ASSERT_EQ(size_t(rows.height), given.size());
        for (size_t i = 0; i < described; ++i) {
            // The tolerance is 0.001 up to coordinate 1 and a thousandth of the coordinate above
            // it, for example 0.32 at 320. The octave and scale must come back exactly.
            EXPECT_NEAR(out[i].x, given[i].x, 1e-3f * std::max(1.0f, given[i].x));
            EXPECT_NEAR(out[i].y, given[i].y, 1e-3f * std::max(1.0f, given[i].y));
            EXPECT_EQ(out[i].octave, given[i].octave);
            EXPECT_EQ(out[i].levelScale, given[i].levelScale);
        }
        // Rows equal the detection's rows of the same keypoints.
        size_t k = 0;
        // Walks the detection in the same reverse order as the selection above, with k counting
        // the picked keypoints, so that row k is compared with the row of the keypoint it was
        // given for.
        for (size_t i = found.keypoints.size(); i-- > 0;) {
            if (i % 4 != 0)
                continue;
            EXPECT_EQ(std::memcmp(row(rows, k), row(found.descriptors, i), 32), 0) << i;
            ++k;
        }
        // Keypoints that cannot be described stay in the list and keep their row, all zeros, so
        // rows and keypoints remain parallel. Their octave and position are not replaced either.
        EXPECT_TRUE(zeroRow(rows, described));
        EXPECT_TRUE(std::isnan(out[described].x));
        EXPECT_TRUE(zeroRow(rows, described + 1));
        EXPECT_TRUE(zeroRow(rows, described + 2));
        EXPECT_EQ(out[described + 2].octave, 9);
        EXPECT_EQ(out[described + 2].x, 100.0f);
    }

    // Given octaves 0 and 3 use four level lists: both described, levels 1 and 2 empty.
    const KeypointExtractor e(settings(), nullptr);
    // This constructor sets octave 0 and leaves the level scale NaN. The scale checked at the end,
    // 1.2 × 1.2 × 1.2 = 1.728, was therefore filled in by the description.
    std::vector<KeyPoint> two = {KeyPoint(320, 240, 31, 10, 1), KeyPoint(300, 200, 31, 10, 1)};
    two[1].octave = 3;
    PixelImage rows;
    e.describeKeypoints(textured(), two, rows, nullptr);
    EXPECT_FALSE(zeroRow(rows, 0));
    EXPECT_FALSE(zeroRow(rows, 1));
    EXPECT_NEAR(two[1].levelScale, 1.728f, 1e-5f);

    // Given keypoints without description: nothing changes.
    std::vector<KeyPoint> untouched = {KeyPoint(1, 2, 3, 4, 5)};
    PixelImage none;
    std::vector<bv::PyramidLevel> levels;
    e.extract(levels, kNoGravity, {}, untouched, none, false, true, nullptr, nullptr);
    EXPECT_EQ(untouched.size(), 1u); // empty pyramid: no effect
    // The flags are reversed here: keypoints are given and no rows are wanted. The descriptor
    // image must stay unallocated, with height 0.
    e.extractFromImage(textured(), kNoGravity, {}, untouched, none, true, false, nullptr,
                       nullptr);
    EXPECT_EQ(untouched[0].x, 1.0f);
    EXPECT_EQ(none.height, 0);
}

TEST(KeypointExtractor, GravityOrientationAsOneTable)
{
    const KeypointExtractor plain(settings(300), nullptr);
    const Extraction centroid = detect(plain);
    // Gravity along +y gives 90 and along −y 270, but along +x it gives 180, so these angles are
    // not plain atan2(y, x).
    const struct {
        BVVector3<float> gravity;
        float angle; // NaN: the centroid angles
    } cases[] = {{{0, 1, 0}, 90}, {{1, 0, 0}, 180}, {{0, -1, 0}, 270}, {{0, kNaN, 0}, kNaN}};
    for (const auto& c : cases) {
        const Extraction x = detect(plain, c.gravity);
        // Gravity may change angles only, never which keypoints are found; the comparison by index
        // depends on that.
        ASSERT_EQ(x.keypoints.size(), centroid.keypoints.size());
        for (size_t i = 0; i < x.keypoints.size(); ++i)
            ASSERT_FLOAT_EQ(x.keypoints[i].angle,
                            std::isnan(c.angle) ? centroid.keypoints[i].angle : c.angle)
                << c.gravity.x << ", " << c.gravity.y << " keypoint " << i;
    }

    // Keeping the relative angle: angle = gravity angle, relative = centroid − gravity angle.
    KeypointExtractor::Settings relative = settings(300);
    relative.keepRelativeAngle = true;
    const Extraction kept = detect(KeypointExtractor(relative, nullptr), {0, 1, 0});
    ASSERT_EQ(kept.keypoints.size(), centroid.keypoints.size());
    // fmod keeps the sign of its first argument, so the relative angle can be negative: a centroid
    // angle of 30 gives −60, not 300, and one of 200 gives 110.
    for (size_t i = 0; i < kept.keypoints.size(); ++i) {
        EXPECT_EQ(kept.keypoints[i].angle, 90.0f);
        EXPECT_FLOAT_EQ(kept.keypoints[i].relativeAngle,
                        std::fmod(centroid.keypoints[i].angle - 90.0f, 360.0f));
    }

    // Per keypoint with a pinhole camera: gravity straight down is 90 everywhere; a gravity that
    // lifts the point into the camera plane (z = −3) keeps the centroid angle.
    KeypointExtractor::Settings perKeypoint = settings(300);
    perKeypoint.perKeypointGravity = true;
    const KeypointExtractor each(perKeypoint, nullptr);
    // Here the angle is worked out for each keypoint separately, so it is compared with a
    // tolerance. The fallback below must give the centroid angle itself and is compared exactly.
    for (const KeyPoint& k : detect(each, {0, 1, 0}).keypoints)
        ASSERT_NEAR(k.angle, 90.0f, 1e-3f);
    const Extraction flat = detect(each, {0, 1, -3});
    ASSERT_EQ(flat.keypoints.size(), centroid.keypoints.size());
    for (size_t i = 0; i < flat.keypoints.size(); ++i)
        ASSERT_EQ(flat.keypoints[i].angle, centroid.keypoints[i].angle);
}

TEST(KeypointExtractor, PairedLevelsPriorsAndRefusals)
{
    // Paired levels: odd levels hold the even level's keypoints, rescaled, octave + 1.
    KeypointExtractor::Settings paired = settings(600);
    paired.levels = 4;
    paired.pairedLevels = true;
    const Extraction x = detect(KeypointExtractor(paired, nullptr));
    // The pairs are levels 0 and 1, and 2 and 3. An odd level can hold at most as many keypoints
    // as its even partner, since it detects none of its own.
    std::vector<int> perOctave(4, 0);
    for (const KeyPoint& k : x.keypoints)
        ++perOctave[size_t(k.octave)];
    EXPECT_GT(perOctave[0], 0);
    EXPECT_GT(perOctave[1], 0);
    EXPECT_LE(perOctave[1], perOctave[0]);
    EXPECT_LE(perOctave[3], perOctave[2]);

    // Refused settings name themselves.
    const struct {
        const char* name;
        void (*change)(KeypointExtractor::Settings&);
    } refused[] = {
        {"pairedLevels", [](KeypointExtractor::Settings& s) {
             s.levels = 5;
             s.pairedLevels = true;
         }},
        {"levels", [](KeypointExtractor::Settings& s) { s.levels = 0; }},
        {"scaleFactor", [](KeypointExtractor::Settings& s) { s.scaleFactor = 1.0; }},
        {"tupleSize", [](KeypointExtractor::Settings& s) { s.tupleSize = 5; }},
        {"maxFeatures", [](KeypointExtractor::Settings& s) { s.maxFeatures = -1; }},
    };
    // Each case starts from settings that are accepted and changes one thing, so the refusal can
    // only come from that. Five paired levels are refused because level 4 would have no partner.
    for (const auto& r : refused) {
        KeypointExtractor::Settings s = settings();
        r.change(s);
        try {
            KeypointExtractor e(s, nullptr);
            // Reached only if the constructor returned. It records the failure without throwing,
            // so the remaining cases still run.
            ADD_FAILURE() << r.name << " was accepted";
        } catch (const bv::exception& error) {
            // The search is case-sensitive, so a message that names only pairedLevels does not
            // satisfy the case for levels.
            EXPECT_NE(std::string(error.what()).find(r.name), std::string::npos) << error.what();
        }
    }

    // A prior of the first detection, predicted where it was found, is kept through a tighter
    // budget better than without it.
    KeypointExtractor::Settings s = settings(1000);
    s.pixelCentreOffset = s.offsetBeforeScaling = true;
    const KeypointExtractor e(s, nullptr);
    const Extraction first = detect(e);
    bv::KeypointPrior prior;
    prior.descriptors.allocate(32, 200, 1);
    for (size_t i = 0; i < 200; ++i) {
        // An even step through the output: with 1000 keypoints it is 5 and takes 0, 5, up to 995.
        // The first 200 in a row would favour the finest levels, which come first. Keypoint,
        // predicted position and descriptor row must share index i.
        const KeyPoint& k = first.keypoints[first.keypoints.size() / 200 * i];
        prior.keypoints.push_back(k);
        prior.predictedPositions.push_back({k.x, k.y});
        std::memcpy(prior.descriptors.pixels.data() + i * 32,
                    row(first.descriptors, first.keypoints.size() / 200 * i), 32);
    }
    KeypointExtractor::Settings tight = s;
    tight.maxFeatures = 300;
    const KeypointExtractor small(tight, nullptr);
    // Counts how many prior keypoints turn up again within 0.01 in x and y. The break counts each
    // prior keypoint at most once, however many results lie on it.
    const auto keptOf = [&](const bv::KeypointPrior* p) {
        std::vector<KeyPoint> out;
        PixelImage d;
        small.extractFromImage(textured(), kNoGravity, {}, out, d, false, true, nullptr, p);
        int kept = 0;
        for (const KeyPoint& want : prior.keypoints)
            for (const KeyPoint& k : out)
                if (std::abs(k.x - want.x) < 0.01f && std::abs(k.y - want.y) < 0.01f) {
                    ++kept;
                    break;
                }
        return kept;
    };
    // Some of the 200 survive the smaller budget without help, so this count is the baseline, and
    // the prior must beat it by more than 40.
    const int without = keptOf(nullptr);
    const int with = keptOf(&prior);
    EXPECT_GT(with, without + 40) << with << " vs " << without;

    // A prior whose rows do not cover its keypoints is refused.
    bv::KeypointPrior broken;
    // Three keypoints and three predicted positions agree, so the two descriptor rows are the only
    // mismatch that can cause the refusal.
    broken.keypoints.resize(3);
    broken.predictedPositions.resize(3);
    broken.descriptors.allocate(32, 2, 1);
    std::vector<KeyPoint> out;
    PixelImage d;
    EXPECT_THROW(e.extractFromImage(textured(), kNoGravity, {}, out, d, false, true, nullptr,
                                    &broken),
                 bv::exception);
}

} // namespace
