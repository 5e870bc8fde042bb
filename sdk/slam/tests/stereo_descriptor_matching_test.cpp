// Stereo partners by descriptor inside the epipolar band, and the driver that writes the partners
// of either matcher into the keypoint set.

#include "slam/matching/StereoKeypointMatching.h"

#include "slam/records/SparseConfig.h"
#include "stereo_pair_fixture.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>

namespace {

using bv::slam::Descriptor;
using bv::slam::FrameImageData;
using bv::slam::KeypointPairMatch;
using bv::slam::StereoDescriptorMatchParams;
using stereo_test::SmoothTexture;
using stereo_test::greyImage;
using stereo_test::keypointAt;
using stereo_test::pinhole;
using stereo_test::rectifiedRecord;

// A seeded std::mt19937 gives the same sequence on any platform, so the descriptors of each test
// are reproducible. Two descriptors drawn this way differ in about half of their bits, which is
// why unrelated keypoints in these tests do not pass for partners.
Descriptor randomDescriptor(std::mt19937& random)
{
    Descriptor d;
    for (uint8_t& b : d)
        b = uint8_t(random() & 0xFF);
    return d;
}

// The descriptor with its first `bits` bits flipped.
Descriptor flipped(Descriptor d, int bits)
{
    // Bit i is bit i % 8 of byte i / 8. For 71 bits this inverts bytes 0 to 7 whole and the low
    // seven bits of byte 8. No bit is flipped twice, so the Hamming distance to the input is
    // exactly `bits`, as long as the descriptor has that many.
    for (int i = 0; i < bits; ++i)
        d[size_t(i / 8)] ^= uint8_t(1u << (i % 8));
    return d;
}

// A keypoint of the second camera for one table row. Its descriptor is not stored: the test makes
// it from the first keypoint's descriptor, so flippedBits is the matching distance.
struct Candidate {
    float x, y;
    int32_t octave;
    float angle;
    int flippedBits;
};

// One row of the rule table. The index in `expected` counts into `candidates`, which are pushed
// into the record in the same order.
struct DescriptorCase {
    const char* name;
    std::vector<Candidate> candidates;
    size_t expected; // index of the accepted candidate, or kNone
};

// Each row builds a record with a single first keypoint and its own candidates, so a rule is
// tested alone: a candidate that should fail breaks one rule and satisfies the others. A row with
// two candidates exercises the choice between best and second.
TEST(StereoDescriptorMatching, BandSideOctaveOrientationAndRatioRules)
{
    // The rows bracket each limit. Vertically, 1.9 rows off passes and 2.5 fails. Orientation 355
    // against 10 differs by 345, folds to 15 and passes, while 26 differs by 16 and fails.
    // Distance 70 passes, 71 fails. For the ratio, 10 against 12 (0.83) passes and 10 against 11
    // (0.91) fails. In the last row the equally good candidate two octaves away is dropped before
    // the ratio test; if it counted as second, the row would fail like the row with two equal
    // distances.
    constexpr size_t none = KeypointPairMatch::kNone;
    // The first keypoint: (100, 50), octave 1, orientation 10 degrees, level scale 1 (band 1.96).
    const std::vector<DescriptorCase> cases = {
        {"same row to the left", {{83, 50, 1, 10, 0}}, 0},
        {"same column", {{100, 50, 1, 10, 0}}, 0},
        {"wrong side", {{110, 50, 1, 10, 0}}, none},
        {"inside the band", {{83, 51.9f, 1, 10, 0}}, 0},
        {"outside the band", {{83, 52.5f, 1, 10, 0}}, none},
        {"one octave apart", {{83, 50, 2, 10, 0}}, 0},
        {"two octaves apart", {{83, 50, 3, 10, 0}}, none},
        {"orientation across 0 folded", {{83, 50, 1, 355, 0}}, 0},
        {"orientation 170 apart after folding", {{83, 50, 1, 200, 0}}, none},
        {"orientation 16 apart", {{83, 50, 1, 26, 0}}, none},
        {"at the distance limit", {{83, 50, 1, 10, 70}}, 0},
        {"beyond the distance limit", {{83, 50, 1, 10, 71}}, none},
        {"equal best and second", {{83, 50, 1, 10, 5}, {60, 50, 1, 10, 5}}, none},
        {"ratio passes", {{83, 50, 1, 10, 12}, {60, 50, 1, 10, 10}}, 1},
        {"ratio fails", {{83, 50, 1, 10, 12}, {60, 50, 1, 10, 11}}, none},
        {"rejected candidates do not count as second", {{83, 50, 1, 10, 10}, {60, 50, 3, 10, 10}}, 0},
    };
    // One generator runs through the whole table, so each row gets a different base descriptor.
    // The outcome does not depend on it, because the distances come from the flipped bits alone.
    std::mt19937 random(7);
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameImageData record = rectifiedRecord(pinhole(640, 480, 500), 0.1);
        bv::KeyPoint q = keypointAt(100, 50);
        q.octave = 1;
        q.angle = 10;
        const Descriptor base = randomDescriptor(random);
        record.detectedKeypoints.keypoints.push_back(q);
        record.detectedKeypoints.descriptors.push_back(base);
        for (const Candidate& candidate : c.candidates) {
            bv::KeyPoint p = keypointAt(candidate.x, candidate.y);
            p.octave = candidate.octave;
            p.angle = candidate.angle;
            record.detectedKeypoints.secondaryKeypoints.push_back(p);
            // Both second-camera lists grow together, since the matcher pairs keypoint and
            // descriptor by index.
            record.detectedKeypoints.secondaryDescriptors.push_back(flipped(base, candidate.flippedBits));
        }
        // The row and side rules belong to the rectified case. If the fixture stopped counting as
        // rectified, the table would no longer describe the situation it is meant for, so the test
        // stops here.
        ASSERT_TRUE(bv::slam::isRectifiedStereoSource(record));
        std::vector<KeypointPairMatch> matches;
        // The third argument is true here and in the wide band test, whose records are rectified,
        // and false in the test of the unrectified pair.
        const bool found = bv::slam::matchStereoDescriptors(StereoDescriptorMatchParams(), record, true, matches);
        EXPECT_EQ(found, c.expected != none);
        if (c.expected == none) {
            EXPECT_TRUE(matches.empty());
        } else {
            // ASSERT rather than EXPECT, because the lines below index matches[0].
            ASSERT_EQ(matches.size(), 1u);
            EXPECT_EQ(matches[0].query, 0u);
            EXPECT_EQ(matches[0].index, c.expected);
            // The reported cost is the plain Hamming distance, with no scaling: the row "ratio
            // passes" accepts candidate 1 with cost 10.
            EXPECT_EQ(matches[0].cost, uint64_t(c.candidates[c.expected].flippedBits));
        }
    }
}

// The only candidate lies 5 rows below the two first keypoints and to the left of both. The normal
// band of 1.96 pixels excludes it, the wide band of 9.8 includes it. Both first keypoints carry
// the same descriptor, so both choose it: a partner is not reserved for one keypoint.
TEST(StereoDescriptorMatching, WideBandAndSharedPartners)
{
    FrameImageData record = rectifiedRecord(pinhole(640, 480, 500), 0.1);
    std::mt19937 random(9);
    const Descriptor d = randomDescriptor(random);
    record.detectedKeypoints.keypoints = {keypointAt(100, 50), keypointAt(120, 50)};
    record.detectedKeypoints.descriptors = {d, d};
    record.detectedKeypoints.secondaryKeypoints = {keypointAt(90, 55)};
    record.detectedKeypoints.secondaryDescriptors = {d};
    std::vector<KeypointPairMatch> matches;
    StereoDescriptorMatchParams params;
    EXPECT_FALSE(bv::slam::matchStereoDescriptors(params, record, true, matches));
    params.wideBand = true; // 9.8 pixels
    EXPECT_TRUE(bv::slam::matchStereoDescriptors(params, record, true, matches));
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].index, 0u);
    EXPECT_EQ(matches[1].index, 0u);

    // A descriptor list shorter than its keypoints is a broken invariant.
    record.detectedKeypoints.secondaryDescriptors.clear();
    // The matcher must report the mismatch by an exception instead of reading past the end of the
    // list. One keypoint with no descriptor is enough to trigger it.
    EXPECT_THROW(bv::slam::matchStereoDescriptors(params, record, true, matches), std::out_of_range);
}

// Sixty random points are projected into both cameras of a rotated rig. The true partners lie on
// inclined epipolar lines, so a comparison of rows would miss many of them; the matcher has to use
// the stored pose.
TEST(StereoDescriptorMatching, UnrectifiedPairMatchesAlongTheEpipolarLine)
{
    const KV::Intrinsics camera = pinhole(640, 480, 500);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
    const Eigen::Vector3d translation(-0.1, 0.01, 0.005);
    FrameImageData record = rectifiedRecord(camera, 0.1);
    Pose3d rig = Pose3d::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            rig.r(r, c) = rotation(r, c);
    // The translation follows the nine rotation entries, in m[9] to m[11].
    for (int i = 0; i < 3; ++i)
        rig.m[9 + i] = translation[i];
    record.secondaryFromPrimary = rig;
    const Eigen::Quaternionf q(rotation.cast<float>());
    // The pose is stored a second time as seven floats: translation first, then the quaternion as
    // x, y, z, w. Both forms must describe the same rig, or code reading one would disagree with
    // code reading the other.
    record.secondaryExtrinsics = {float(translation.x()), float(translation.y()), float(translation.z()), q.x(), q.y(), q.z(), q.w()};
    ASSERT_FALSE(bv::slam::isRectifiedStereoSource(record));

    std::mt19937 random(5);
    std::uniform_real_distribution<double> lateral(-1, 1), depth(1, 5);
    std::vector<size_t> partnerOf;
    std::vector<bv::KeyPoint> partners;
    std::vector<Descriptor> partnerDescriptors;
    // Points are not checked against the image borders. A point (1, 0, 1) projects to column 820
    // of a 640 pixel image and is still expected to match, since descriptor matching here works on
    // coordinates without any pixels.
    while (record.detectedKeypoints.keypoints.size() < 60) {
        const Eigen::Vector3d x1(lateral(random), lateral(random), depth(random));
        // This is the direction of secondaryFromPrimary: a point in first-camera coordinates goes
        // to second-camera coordinates.
        const Eigen::Vector3d x2 = rotation * x1 + translation;
        bv::KeyPoint a = keypointAt(float(500 * x1.x() / x1.z() + 320), float(500 * x1.y() / x1.z() + 240));
        bv::KeyPoint b = keypointAt(float(500 * x2.x() / x2.z() + 320), float(500 * x2.y() / x2.z() + 240));
        const Descriptor d = randomDescriptor(random);
        record.detectedKeypoints.keypoints.push_back(a);
        record.detectedKeypoints.descriptors.push_back(d);
        // Inserting at the front reverses the order: the partner of keypoint 0 ends at index 59,
        // that of keypoint 59 at index 0. A matcher that merely paired equal indices would fail.
        partners.insert(partners.begin(), b);
        // Three flipped bits keep the true partner far ahead of unrelated descriptors and make the
        // expected cost nonzero, so a cost left at zero would be noticed.
        partnerDescriptors.insert(partnerDescriptors.begin(), flipped(d, 3));
    }
    record.detectedKeypoints.secondaryKeypoints = partners;
    record.detectedKeypoints.secondaryDescriptors = partnerDescriptors;
    std::vector<KeypointPairMatch> matches;
    ASSERT_TRUE(bv::slam::matchStereoDescriptors(StereoDescriptorMatchParams(), record, false, matches));
    ASSERT_EQ(matches.size(), 60u);
    for (const KeypointPairMatch& m : matches) {
        EXPECT_EQ(m.index, 59 - m.query);
        EXPECT_EQ(m.cost, 3u);
    }
}

// matchStereoKeypoints replaces the second camera's keypoint list by one that is parallel to the
// first camera's. Both halves of the test check that layout, once with partners chosen among
// detections and once with partners computed from image windows.
TEST(StereoDescriptorMatching, DriverWritesAlignedPartnersForEitherMethod)
{
    bv::SparseConfig config;
    // Descriptor method (the default): partners move to their first keypoint's index; the first
    // keypoint without one gets an unset partner.
    FrameImageData record = rectifiedRecord(pinhole(640, 480, 500), 0.1);
    std::mt19937 random(2);
    const Descriptor a = randomDescriptor(random), b = randomDescriptor(random);
    record.detectedKeypoints.keypoints = {keypointAt(100, 50), keypointAt(300, 200)};
    record.detectedKeypoints.descriptors = {a, b};
    // The partner of keypoint 0 stands at index 1 and has to move to index 0. The detection at
    // (500, 400) belongs to nobody and must disappear from the result.
    record.detectedKeypoints.secondaryKeypoints = {keypointAt(500, 400), keypointAt(90, 50)};
    record.detectedKeypoints.secondaryDescriptors = {randomDescriptor(random), a};
    // The negative start value shows that the driver really writes the time.
    double elapsed = -1;
    bv::slam::matchStereoKeypoints(config, record, nullptr, &elapsed);
    EXPECT_GE(elapsed, 0.0);
    const std::vector<bv::KeyPoint>& partners = record.detectedKeypoints.secondaryKeypoints;
    ASSERT_EQ(partners.size(), 2u);
    EXPECT_EQ(partners[0].x, 90.0f);
    EXPECT_TRUE(std::isnan(partners[1].x));
    // Written as "not greater than 0", so that a size of zero and a NaN size both count as unset.
    EXPECT_FALSE(partners[1].size > 0);

    // Block matching: the first keypoint shifted by its disparity.
    config.stereoDescriptorMatching() = false;
    // The texture is 40 columns wider than the images, because the second image reads it 17
    // columns further right, up to column 216.
    const SmoothTexture texture(240, 120, 1.7, 4);
    FrameImageData pair = rectifiedRecord(pinhole(200, 120, 170), 0.1);
    pair.primaryImage = greyImage(200, 120, [&](int x, int y) { return uint8_t(std::lround(texture(x, y))); });
    // Column x of the second image shows texture column x + 17, so a detail at column x of the
    // first image appears at x - 17 in the second. That is a disparity of 17, or a depth of 170 *
    // 0.1 / 17 = 1.
    pair.secondaryImage = greyImage(200, 120, [&](int x, int y) { return uint8_t(std::lround(texture(x + 17, y))); });
    // The first keypoint keeps its fraction: 80.4 - 17 = 63.4. The second, at column 1, would have
    // its partner at column -16, outside the image, and stays unset.
    pair.detectedKeypoints.keypoints = {keypointAt(80.4f, 60), keypointAt(1, 60)};
    bv::slam::matchStereoKeypoints(config, pair);
    ASSERT_EQ(pair.detectedKeypoints.secondaryKeypoints.size(), 2u);
    EXPECT_FLOAT_EQ(pair.detectedKeypoints.secondaryKeypoints[0].x, 63.4f);
    EXPECT_GT(pair.detectedKeypoints.secondaryKeypoints[0].size, 0.0f);
    EXPECT_TRUE(std::isnan(pair.detectedKeypoints.secondaryKeypoints[1].x));
}

// The working and the raw keypoint lists are index-parallel, so the driver has to apply the same
// reordering to both. The detections of the second camera are listed in the opposite order to make
// a missing move visible.
TEST(StereoDescriptorMatching, RawSetGetsThePartnersAtTheSameIndices)
{
    bv::SparseConfig config;
    FrameImageData record = rectifiedRecord(pinhole(640, 480, 500), 0.1);
    std::mt19937 random(4);
    const Descriptor a = randomDescriptor(random), b = randomDescriptor(random);
    record.detectedKeypoints.keypoints = {keypointAt(100, 50), keypointAt(300, 200), keypointAt(400, 300)};
    record.detectedKeypoints.descriptors = {a, b, randomDescriptor(random)};
    record.detectedKeypoints.secondaryKeypoints = {keypointAt(280, 200), keypointAt(90, 50)};
    record.detectedKeypoints.secondaryDescriptors = {b, a};
    // The raw set keeps the detected (distorted) positions, index-parallel to the working set.
    record.griddedKeypoints.keypoints = {keypointAt(101, 51), keypointAt(302, 201), keypointAt(405, 304)};
    // Raw positions differ from the working ones by at least a pixel. The expected 91 and 281 can
    // therefore only come from this list, not from a copy of the working partners at 90 and 280.
    record.griddedKeypoints.secondaryKeypoints = {keypointAt(281, 201), keypointAt(91, 51)};
    bv::slam::matchStereoKeypoints(config, record);
    const auto& working = record.detectedKeypoints.secondaryKeypoints;
    const auto& raw = record.griddedKeypoints.secondaryKeypoints;
    ASSERT_EQ(working.size(), 3u);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(working[0].x, 90.0f);
    EXPECT_EQ(raw[0].x, 91.0f);
    EXPECT_EQ(working[1].x, 280.0f);
    EXPECT_EQ(raw[1].x, 281.0f);
    EXPECT_TRUE(std::isnan(working[2].x));
    EXPECT_TRUE(std::isnan(raw[2].x));
    EXPECT_EQ(raw[2].octave, -1);
    // The second camera's descriptors keep their detection order.
    EXPECT_EQ(record.detectedKeypoints.secondaryDescriptors[0], b);

    // No second-camera keypoints: every partner is unset.
    record.detectedKeypoints.secondaryKeypoints.clear();
    // The descriptors go together with their keypoints, so the next call sees a camera that
    // detected nothing.
    record.detectedKeypoints.secondaryDescriptors.clear();
    bv::slam::matchStereoKeypoints(config, record);
    ASSERT_EQ(record.detectedKeypoints.secondaryKeypoints.size(), 3u);
    for (const bv::KeyPoint& k : record.detectedKeypoints.secondaryKeypoints)
        EXPECT_TRUE(std::isnan(k.x));
}

TEST(StereoDescriptorMatching, TinyRotationLeavesTheRowTestForTheEpipolarLine)
{
    // A pair rotated by 0.001 degrees about the vertical axis is no longer rectified; the
    // epipolar test has no side rule, so a partner to the right of the first keypoint (d < 0,
    // never a candidate for the rectified pair) is taken.
    bv::SparseConfig config;
    FrameImageData record = rectifiedRecord(pinhole(640, 480, 500), 0.1);
    // 0.001 degrees is about 0.0000175 radians, or 0.009 pixels at a focal length of 500. The
    // geometry hardly changes; what changes is which test applies.
    const double angle = 0.001 * M_PI / 180.0;
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Only the rotation is replaced; the translation stays as the fixture set it.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            record.secondaryFromPrimary.r(r, c) = rotation(r, c);
    const Eigen::Quaternionf q(rotation.cast<float>());
    record.secondaryExtrinsics = {-0.1f, 0, 0, q.x(), q.y(), q.z(), q.w()};
    ASSERT_FALSE(bv::slam::isRectifiedStereoSource(record));

    std::mt19937 random(8);
    const Descriptor d = randomDescriptor(random);
    // Row 240 passes through the principal point, and a rotation about the vertical axis keeps
    // that row in place. The epipolar line is therefore row 240 itself, and the candidate at
    // column 110 lies on it.
    record.detectedKeypoints.keypoints = {keypointAt(100, 240)};
    record.detectedKeypoints.descriptors = {d};
    record.detectedKeypoints.secondaryKeypoints = {keypointAt(110, 240)};
    record.detectedKeypoints.secondaryDescriptors = {d};
    bv::slam::matchStereoKeypoints(config, record);
    EXPECT_EQ(record.detectedKeypoints.secondaryKeypoints[0].x, 110.0f);

    // The same keypoints on the rectified pair: the candidate lies on the wrong side.
    FrameImageData rectified = rectifiedRecord(pinhole(640, 480, 500), 0.1);
    rectified.detectedKeypoints = record.detectedKeypoints;
    // The first run has written its partners into this list, so the copied set gets its detection
    // back before it is matched again.
    rectified.detectedKeypoints.secondaryKeypoints = {keypointAt(110, 240)};
    bv::slam::matchStereoKeypoints(config, rectified);
    EXPECT_TRUE(std::isnan(rectified.detectedKeypoints.secondaryKeypoints[0].x));
}

// Zero is a valid disparity and must not be taken for "no match". The partner then has the
// position of the first keypoint in its own list.
TEST(StereoDescriptorMatching, ZeroDisparityKeepsTheFirstCameraPosition)
{
    // Block matching on two identical images: every accepted disparity is 0 and the partner sits
    // where the first keypoint is, in the working and the raw set alike.
    bv::SparseConfig config;
    config.stereoDescriptorMatching() = false;
    const SmoothTexture texture(240, 120, 1.7, 6);
    FrameImageData pair = rectifiedRecord(pinhole(200, 120, 170), 0.1);
    const auto image = greyImage(200, 120, [&](int x, int y) { return uint8_t(std::lround(texture(x, y))); });
    pair.primaryImage = image;
    pair.secondaryImage = image;
    pair.detectedKeypoints.keypoints = {keypointAt(120.5f, 60), keypointAt(150, 40)};
    // The raw positions are one pixel off the working ones, so a raw partner derived from the
    // working set would be caught.
    pair.griddedKeypoints.keypoints = {keypointAt(121.5f, 61), keypointAt(151, 41)};
    bv::slam::matchStereoKeypoints(config, pair);
    const auto& working = pair.detectedKeypoints.secondaryKeypoints;
    const auto& raw = pair.griddedKeypoints.secondaryKeypoints;
    ASSERT_EQ(working.size(), 2u);
    ASSERT_EQ(raw.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Exact comparison is right here: subtracting a disparity of 0 leaves the float unchanged.
        EXPECT_EQ(working[i].x, pair.detectedKeypoints.keypoints[i].x);
        EXPECT_EQ(working[i].y, pair.detectedKeypoints.keypoints[i].y);
        EXPECT_EQ(raw[i].x, pair.griddedKeypoints.keypoints[i].x);
    }
}

} // namespace
