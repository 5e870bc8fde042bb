// Feature sets: detectors and descriptors by name, depth of the features, and ratio-test matching.

#include <ntk/features/feature_set.h>

#include <testsupport/SyntheticSensor.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// Smoothed noise: texture with corners and blobs at every scale.
cv::Mat texture(int width, int height, int seed = 7)
{
    // The noise is a quarter of the image in each direction, so one random value spreads over
    // about 4 x 4 pixels after resizing: 320 x 240 starts from 80 x 60 values. The fixed seed
    // makes the same size and seed give the same image, which lets tests compare feature lists
    // from separate extractions.
    cv::Mat noise(height / 4, width / 4, CV_8UC1);
    cv::RNG rng(static_cast<uint64>(seed));
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::resize(noise, image, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.0);
    return image;
}

// Gives a frame with colour and grey images but no mapped depth; tests that need depth, a mask or
// a calibration add them afterwards. The grey image is cloned so that the frame does not share
// pixels with the caller's matrix.
ntk::RGBDImage frameOf(const cv::Mat& gray)
{
    ntk::RGBDImage frame;
    cv::cvtColor(gray, frame.rgbRef(), cv::COLOR_GRAY2BGR);
    frame.rgbAsGrayRef() = gray.clone();
    return frame;
}

// The default threshold of -1 selects the detector's own value; for FAST the threshold test below
// pins that to 10.
ntk::FeatureSetParams paramsOf(const char* detector, const char* descriptor, float threshold = -1)
{
    ntk::FeatureSetParams p;
    p.detector_type = detector;
    p.descriptor_type = descriptor;
    p.threshold = threshold;
    return p;
}

// Keeps the order of the features, so comparing two results checks the order of detection as well
// as the points.
std::vector<cv::Point2f> positions(const ntk::FeatureSet& set)
{
    std::vector<cv::Point2f> out;
    for (const ntk::FeaturePoint& f : set.features())
        out.push_back(f.pt);
    return out;
}

// Checks the type, size and value range of the descriptors for each pair of names that yields
// features, on a frame without depth.
TEST(FeatureSet, DescribesWithTheNamedDescriptor)
{
    struct Case
    {
        const char* detector;
        const char* descriptor;
        ntk::FeatureType type;
        int size;
        bool bytes; // values k / 255
    };
    const Case cases[] = {
        {"FAST", "BRIEF32", ntk::Feature_BRIEF32, 32, true},
        {"FAST", "BRIEF64", ntk::Feature_BRIEF64, 64, true},
        {"ORB", "ORB", ntk::Feature_ORB, 32, true},
        {"FAST", "ORB", ntk::Feature_ORB, 32, true},
        {"SIFTPP", "SIFT", ntk::Feature_SIFT, 128, false},
        {"GPUSIFT", "SIFT", ntk::Feature_SIFT, 128, false},
    };
    const ntk::RGBDImage frame = frameOf(texture(320, 240));
    for (const Case& c : cases) {
        ntk::FeatureSet set;
        set.extractFromImage(frame, paramsOf(c.detector, c.descriptor));
        SCOPED_TRACE(std::string(c.detector) + "/" + c.descriptor);
        EXPECT_EQ(set.featureType(), c.type);
        EXPECT_EQ(set.descriptorSize(), c.size);
        // The size checks are assertions because the loops below index the matrix by them and read
        // element (0, 0).
        ASSERT_GT(set.size(), 20u);
        ASSERT_EQ(set.descriptors().rows, int(set.size()));
        ASSERT_EQ(set.descriptors().cols, c.size);
        bool varied = false;
        for (int r = 0; r < set.descriptors().rows; ++r)
            for (int col = 0; col < c.size; ++col) {
                const float v = set.descriptors()(r, col);
                ASSERT_GE(v, 0.0f);
                ASSERT_LE(v, 1.0f);
                if (c.bytes) {
                    // A byte k is stored as k / 255, so multiplying by 255 must give a whole
                    // number up to float rounding: 51 is stored as 0.2 and comes back as 51.
                    ASSERT_FLOAT_EQ(v * 255.0f, std::round(v * 255.0f));
                }
                // Without this a matrix holding one constant, such as all zeros, would pass the
                // range checks.
                varied = varied || v != set.descriptors()(0, 0);
            }
        EXPECT_TRUE(varied);
        for (const ntk::FeaturePoint& f : set.features()) {
            EXPECT_FALSE(f.has_depth) << "no mapped depth";
            EXPECT_EQ(f.class_id, -1);
        }
    }
}

// These names are accepted, unlike the unknown ones in the death test, but the pair produces no
// features: extraction returns normally with an empty set and no descriptor rows.
TEST(FeatureSet, KnownNamesWithoutDetectorOrExtractorGiveAnEmptySet)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SIFT", "BRIEF64"}, {"SURF", "ORB"}, {"SURF_BIGSCALE", "BRIEF32"},
        {"FAST", "SIFT"},    {"ORB", "SURF64"}, {"FAST", "SURF128"},
    };
    const ntk::RGBDImage frame = frameOf(texture(320, 240));
    for (const auto& c : cases) {
        ntk::FeatureSet set;
        set.extractFromImage(frame, paramsOf(c.first, c.second));
        EXPECT_EQ(set.size(), 0u) << c.first << "/" << c.second;
        EXPECT_EQ(set.descriptors().rows, 0) << c.first << "/" << c.second;
    }
    // The descriptor type is still recorded when extraction yields nothing.
    ntk::FeatureSet surf;
    surf.extractFromImage(frame, paramsOf("FAST", "SURF64"));
    EXPECT_EQ(surf.featureType(), ntk::Feature_SURF64);
}

TEST(FeatureSet, FastTakesTheTruncatedThresholdOrTen)
{
    const ntk::RGBDImage frame = frameOf(texture(320, 240, 3));
    auto at = [&](float threshold) {
        ntk::FeatureSet set;
        set.extractFromImage(frame, paramsOf("FAST", "BRIEF32", threshold));
        return positions(set);
    };
    const auto ten = at(10), eleven = at(11), twentyFive = at(25), twentySix = at(26);
    // The texture tells these thresholds apart.
    ASSERT_FALSE(twentySix.empty());
    // If 10 and 11 gave the same points, the 10.9 case could not tell truncation from rounding;
    // the 25 and 26 pair does the same for 25.9.
    ASSERT_NE(ten, eleven);
    ASSERT_NE(twentyFive, twentySix);
    const std::pair<float, const std::vector<cv::Point2f>*> cases[] = {
        {-1.0f, &ten}, {0.0f, &ten}, {10.9f, &ten}, {25.9f, &twentyFive}, {26.0f, &twentySix}};
    for (const auto& c : cases)
        EXPECT_EQ(at(c.first), *c.second) << "threshold " << c.first;
}

TEST(FeatureSet, FeaturesCarryTheMappedDepthAboveTheMinimum)
{
    ntk::RGBDImage frame = frameOf(texture(320, 240));
    frame.mappedDepthRef() = cv::Mat(240, 320, CV_32FC1, cv::Scalar(1.5f));
    // Writes through a view of columns 0 to 159 into the frame's own map. The value equals the
    // minimum, and depth must lie strictly above it to count.
    frame.mappedDepthRef()(cv::Rect(0, 0, 160, 240)).setTo(1e-5f); // left half: no depth

    ntk::FeatureSet all;
    all.extractFromImage(frame, paramsOf("FAST", "BRIEF64"));
    ASSERT_GT(all.size(), 20u);
    size_t left = 0;
    for (const ntk::FeaturePoint& f : all.features()) {
        // Truncation picks the pixel the feature falls in: x = 159.7 belongs to column 159 and so
        // to the half without depth.
        const bool inLeft = int(f.pt.x) < 160;
        left += inLeft;
        EXPECT_EQ(f.has_depth, !inLeft) << f.pt;
        EXPECT_EQ(f.depth, inLeft ? 0.0f : 1.5f) << f.pt;
    }
    ASSERT_GT(left, 0u);

    ntk::FeatureSetParams onlyDepth = paramsOf("FAST", "BRIEF64");
    onlyDepth.only_features_with_depth = true;
    ntk::FeatureSet kept;
    kept.extractFromImage(frame, onlyDepth);
    // The flag must drop exactly the features without depth and leave detection itself unchanged,
    // so the counts differ by the left half alone.
    EXPECT_EQ(kept.size(), all.size() - left);
    for (const ntk::FeaturePoint& f : kept.features())
        EXPECT_TRUE(f.has_depth && int(f.pt.x) >= 160) << f.pt;
}

// The arguments are row, then column. With 4 rows and 5 columns (3, 4) is the last valid pixel,
// while (4, 0) and (0, 5) are each one step outside. The minimum itself is refused, 1.1e-5 is
// accepted, and NaN is refused.
TEST(FeatureSet, IsValidDepthChecksBoundsAndTheMinimum)
{
    ntk::RGBDImage frame;
    EXPECT_FALSE(frame.isValidDepth(0, 0)) << "no mapped depth";
    frame.mappedDepthRef() = cv::Mat(4, 5, CV_32FC1, cv::Scalar(2.0f));
    frame.mappedDepthRef().at<float>(1, 1) = 1e-5f;
    frame.mappedDepthRef().at<float>(1, 2) = 1.1e-5f;
    frame.mappedDepthRef().at<float>(2, 2) = std::nanf("");
    const std::tuple<int, int, bool> cases[] = {
        {0, 0, true}, {3, 4, true}, {4, 0, false}, {0, 5, false}, {-1, 0, false},
        {0, -1, false}, {1, 1, false}, {1, 2, true}, {2, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame.isValidDepth(std::get<0>(c), std::get<1>(c)), std::get<2>(c))
            << std::get<0>(c) << "," << std::get<1>(c);
}

TEST(FeatureSet, TheDepthMaskDropsOnlyKeypointsProjectingOntoItsInvalidPixels)
{
    const testsupport::SyntheticSensor sensor; // registered: depth and colour cameras coincide
    ntk::RGBDImage frame = frameOf(texture(640, 480));
    frame.setCalibration(sensor.makeCalibration());
    // Depth is valid everywhere, so only the mask can cause a feature to be dropped.
    frame.mappedDepthRef() = cv::Mat(480, 640, CV_32FC1, cv::Scalar(1.0f));
    // A mask covering only the top-left quarter of the depth image, all invalid.
    frame.depthMaskRef() = cv::Mat::zeros(240, 320, CV_8UC1);

    ntk::FeatureSetParams params = paramsOf("FAST", "BRIEF64");
    ntk::FeatureSet unfiltered;
    unfiltered.extractFromImage(frame, params);
    params.only_features_with_depth = true;
    ntk::FeatureSet filtered;
    filtered.extractFromImage(frame, params);

    size_t outside = 0;
    // The mask ends at column 320 and row 240. Counting from 321 and 241 here, and allowing
    // survivors from 319 and 239 below, leaves a pixel of tolerance on either side for rounding in
    // the projection.
    for (const ntk::FeaturePoint& f : unfiltered.features())
        outside += f.pt.x >= 321 || f.pt.y >= 241;
    ASSERT_GT(outside, 0u);
    ASSERT_LT(outside, unfiltered.size());
    for (const ntk::FeaturePoint& f : filtered.features())
        EXPECT_TRUE(f.pt.x >= 319 || f.pt.y >= 239) << f.pt;
    // Not an equality, because features within the tolerance band may be kept too.
    EXPECT_GE(filtered.size(), outside);
}

// One-dimensional descriptors for exact distances.
ntk::FeatureSet setOf(std::vector<float> values, ntk::FeatureType type = ntk::Feature_BRIEF32)
{
    ntk::FeatureSet set;
    cv::Mat1f rows(int(values.size()), 1);
    for (size_t i = 0; i < values.size(); ++i)
        rows(int(i), 0) = values[i];
    set.assign(type, std::vector<ntk::FeaturePoint>(values.size()), rows);
    return set;
}

// The receiver holds the train set and the argument the queries. A match is kept unless nearest
// over second nearest squared distance exceeds the threshold: for train {10, 0.5} and query 0 that
// is 0.25 / 100 = 0.0025, below 0.01, so index 1 matches.
TEST(FeatureSet, MatchesByTheRatioOfSquaredDistances)
{
    struct Case
    {
        std::vector<float> train;
        float query;
        float threshold;
        bool matched;
        int trainIndex;
    };
    const Case cases[] = {
        {{3, -5}, 0, 0.36f, true, 0},  // 9 / 25 equal to the threshold
        {{3, -5}, 0, 0.35f, false, 0}, // above it
        {{10, 0.5f}, 0, 0.01f, true, 1},
        {{1, 1}, 1, 0.5f, true, 0},    // both distances 0: not a number, not above the threshold
        {{4}, 4, 0.9f, false, 0},      // no second neighbour
    };
    for (const Case& c : cases) {
        ntk::FeatureSet train = setOf(c.train);
        // The sentinel entry must still be first afterwards, hence the expected sizes of 2 with a
        // match and 1 without.
        std::vector<cv::DMatch> matches(1, cv::DMatch(9, 9, 9.0f)); // appended to, never cleared
        train.matchWith(setOf({c.query}), matches, c.threshold);
        ASSERT_EQ(matches.size(), c.matched ? 2u : 1u) << c.threshold;
        EXPECT_EQ(matches[0].queryIdx, 9);
        if (c.matched) {
            EXPECT_EQ(matches[1].queryIdx, 0);
            EXPECT_EQ(matches[1].trainIdx, c.trainIndex);
            EXPECT_EQ(matches[1].imgIdx, -1);
        }
    }
}

TEST(FeatureSet, EmptySetsBuildNoIndexAndMatchNothing)
{
    ntk::FeatureSet empty = setOf({});
    std::vector<cv::DMatch> matches;
    empty.matchWith(setOf({1, 2}), matches, 1.0f);
    EXPECT_TRUE(matches.empty());
    EXPECT_FALSE(empty.hasDescriptorIndex());

    ntk::FeatureSet train = setOf({1, 2, 3});
    // An empty query set finds nothing, yet the call still builds the index of the non-empty train
    // set.
    train.matchWith(setOf({}), matches, 1.0f);
    EXPECT_TRUE(matches.empty());
    EXPECT_TRUE(train.hasDescriptorIndex()) << "built on first use";
}

TEST(FeatureSetDeathTest, RefusesNamesAndTypesItCannotServe)
{
    // This style runs the test binary anew for each death statement instead of continuing in a
    // bare fork, which matters once the process has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<cv::DMatch> matches;
    const ntk::RGBDImage frame = frameOf(texture(64, 64));
    // Unknown names must end the process with exit code 1; the unsupported pairs and mismatched
    // types below are only required to die with their message.
    EXPECT_EXIT(ntk::FeatureSet().extractFromImage(frame, paramsOf("HARRIS", "BRIEF64")),
                testing::ExitedWithCode(1), "Point detector not supported: HARRIS");
    EXPECT_EXIT(ntk::FeatureSet().extractFromImage(frame, paramsOf("FAST", "FREAK")), testing::ExitedWithCode(1),
                "Point extractor not supported: FREAK");
    EXPECT_DEATH(ntk::FeatureSet().extractFromImage(frame, paramsOf("SIFTPP", "ORB")),
                 "Only SIFT descriptor are supported with SIFTPP detector");
    EXPECT_DEATH(ntk::FeatureSet().extractFromImage(frame, paramsOf("GPUSIFT", "BRIEF64")),
                 "Only SIFT descriptor are supported with GPUSIFT detector");
    EXPECT_DEATH(setOf({1, 2}, ntk::Feature_ORB).matchWith(setOf({1}, ntk::Feature_BRIEF64),
                                                           matches, 1.0f),
                 "Cannot match with different feature type.");
}

// A rotated and scaled copy of a textured image is matched: most matches land where the
// transform puts their keypoints.
TEST(FeatureSet, SiftMatchesARotatedAndScaledCopy)
{
    const cv::Mat original = texture(320, 240, 11);
    const cv::Point2f centre(160, 120);
    cv::Mat transform = cv::getRotationMatrix2D(centre, 30.0, 1.5);
    // The rotation keeps (160, 120) fixed; adding 80 and 60 moves that point to (240, 180), the
    // middle of the 480 x 360 result.
    transform.at<double>(0, 2) += 240 - 160;
    transform.at<double>(1, 2) += 180 - 120;
    cv::Mat warped;
    // warpAffine takes the forward matrix and inverts it itself, so the same matrix maps keypoints
    // of the original into the copy. Corners the original does not cover are filled with mirrored
    // texture, whose features have no true counterpart.
    cv::warpAffine(original, warped, transform, cv::Size(480, 360), cv::INTER_LINEAR, cv::BORDER_REFLECT);

    for (const char* detector : {"SIFTPP", "GPUSIFT"}) {
        ntk::FeatureSet a, b;
        a.extractFromImage(frameOf(original), paramsOf(detector, "SIFT"));
        b.extractFromImage(frameOf(warped), paramsOf(detector, "SIFT"));
        ASSERT_GT(a.size(), 30u) << detector;
        std::vector<cv::DMatch> matches;
        // The ratio compares squared distances, so a distance ratio of 0.8 is passed as 0.64.
        a.matchWith(b, matches, 0.8f * 0.8f);
        size_t correct = 0;
        for (const cv::DMatch& m : matches) {
            // The original is the train set, so trainIdx indexes a and queryIdx indexes b.
            const cv::Point2f p = a.features()[size_t(m.trainIdx)].pt;
            const cv::Point2f expected(
                float(transform.at<double>(0, 0) * p.x + transform.at<double>(0, 1) * p.y + transform.at<double>(0, 2)),
                float(transform.at<double>(1, 0) * p.x + transform.at<double>(1, 1) * p.y + transform.at<double>(1, 2)));
            // The 3 pixels are measured in the enlarged copy, which is 2 pixels in the original.
            correct += cv::norm(expected - b.features()[size_t(m.queryIdx)].pt) < 3.0;
        }
        std::printf("%s: %zu and %zu features, %zu matches, %zu correct\n", detector, a.size(), b.size(),
                    matches.size(), correct);
        // The first bound fails when too few features find their place, the second when too many
        // matches are wrong. Both use integer division: 31 features need at least 11 correct
        // matches, and of 11 matches at least 9 must be correct.
        EXPECT_GT(correct, a.size() / 3) << detector;
        EXPECT_GT(correct, matches.size() * 8 / 10) << detector;
    }
}

} // namespace
