// The CPU SIFT engine: detection on flat images and known blobs, the range test of orientations
// and descriptors, the orientation peaks, and descriptor normalisation.

#include <ntk/features/sift_convolution.h>
#include <ntk/features/sift_scale_space.h>
#include <ntk/thread/worker_thread_pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using ntk::SiftScaleSpace;

constexpr int kWidth = 128;
constexpr int kHeight = 96;

std::vector<float> blobImage(float sigma, float cx, float cy)
{
    std::vector<float> image(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const float r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            image[size_t(y) * kWidth + size_t(x)] = 0.1f + 0.8f * std::exp(-0.5f * r2 / (sigma * sigma));
        }
    return image;
}

// The reference the smoothing is held to: each row of `src` (width x height floats) convolved
// one tap at a time with clamped reads and written as a column of `dst` (height x width):
// dst[x * height + y] = sum over i of kernel[i + half] · src(clamp(x + i), y). Running it twice
// smooths in both directions and restores the layout.
void convolveRowsTransposed(float* dst, const float* src, int width, int height, const float* kernel, int half)
{
    for (int y = 0; y < height; ++y) {
        const float* row = src + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            float sum = 0;
            for (int i = -half; i <= half; ++i) {
                const int xi = std::min(std::max(x + i, 0), width - 1);
                sum += kernel[i + half] * row[xi];
            }
            dst[size_t(x) * size_t(height) + size_t(y)] = sum;
        }
    }
}

SiftScaleSpace::Params params(int octaves)
{
    SiftScaleSpace::Params p;
    p.numOctaves = octaves;
    return p;
}

TEST(SiftScaleSpace, AFlatImageHasNoKeypoints)
{
    const std::vector<float> flat(size_t(kWidth) * kHeight, 0.5f);
    SiftScaleSpace sift(flat.data(), kWidth, kHeight, params(3));
    sift.findKeypoints(0.01f, 10);
    EXPECT_TRUE(sift.keypoints().empty());
}

TEST(SiftScaleSpace, FindsABlobAtItsPositionAndScale)
{
    for (float sigma : {2.5f, 4.0f, 6.0f}) {
        const std::vector<float> image = blobImage(sigma, 60.3f, 45.6f);
        SiftScaleSpace sift(image.data(), kWidth, kHeight, params(3));
        sift.findKeypoints(0.01f, 10);
        const SiftScaleSpace::Keypoint* best = nullptr;
        for (const SiftScaleSpace::Keypoint& k : sift.keypoints())
            if (!best || std::hypot(k.x - 60.3f, k.y - 45.6f) < std::hypot(best->x - 60.3f, best->y - 45.6f))
                best = &k;
        ASSERT_TRUE(best) << "sigma " << sigma;
        EXPECT_NEAR(best->x, 60.3f, 0.5f) << "sigma " << sigma;
        EXPECT_NEAR(best->y, 45.6f, 0.5f) << "sigma " << sigma;
        EXPECT_NEAR(best->sigma, sigma, 0.15f * sigma) << "sigma " << sigma;

        // Keypoints of the detection qualify: they get orientations and no "!" line.
        for (const SiftScaleSpace::Keypoint& k : sift.keypoints()) {
            float angles[SiftScaleSpace::kMaxOrientations];
            testing::internal::CaptureStderr();
            const int n = sift.keypointOrientations(k, angles);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_GE(n, 1);
            for (int i = 0; i < n; ++i) {
                EXPECT_GE(angles[i], 0.0f);
                EXPECT_LT(angles[i], float(2 * M_PI));
            }
        }
    }
}

TEST(SiftScaleSpace, KeypointsOutsideTheValidRangeGetNoOrientationNorDescriptor)
{
    const std::vector<float> image = blobImage(4, 60, 45);
    SiftScaleSpace sift(image.data(), kWidth, kHeight, params(2));
    sift.findKeypoints(0.01f, 10);
    ASSERT_FALSE(sift.keypoints().empty());
    const SiftScaleSpace::Keypoint good = sift.keypoints().front();

    std::vector<SiftScaleSpace::Keypoint> bad(5, good);
    bad[0].level = sift.params().lastLevel - 1;   // smax - 1
    bad[1].level = sift.params().firstLevel;       // smin
    bad[2].x = float(kWidth + 10);                 // right of the octave
    bad[3].octave = sift.params().firstOctave + 2; // beyond the octaves
    bad[4].y = -5;
    for (size_t i = 0; i < bad.size(); ++i) {
        float angles[SiftScaleSpace::kMaxOrientations];
        testing::internal::CaptureStderr();
        EXPECT_EQ(sift.keypointOrientations(bad[i], angles), 0) << i;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "!\n") << i;
        float descriptor[SiftScaleSpace::kDescriptorSize];
        std::fill(descriptor, descriptor + SiftScaleSpace::kDescriptorSize, -7.0f);
        sift.describeKeypoint(bad[i], 0.0f, descriptor);
        EXPECT_TRUE(std::all_of(descriptor, descriptor + SiftScaleSpace::kDescriptorSize,
                                [](float v) { return v == -7.0f; }))
            << "untouched " << i;
    }
}

TEST(SiftScaleSpace, OrientationPeaksAreTheFirstFourAboveFourFifthsOfTheHighest)
{
    struct Case
    {
        std::vector<std::pair<int, float>> peaks; // bin, height
        std::vector<int> expectedBins;
    };
    const Case cases[] = {
        {{{5, 1.0f}, {20, 1.0f}}, {5, 20}},                               // two equal highest, in bin order
        {{{3, 0.9f}, {9, 1.0f}, {15, 0.85f}, {21, 0.95f}, {27, 0.99f}}, {3, 9, 15, 21}}, // fifth dropped
        {{{4, 1.0f}, {12, 0.79f}, {30, 0.81f}}, {4, 30}},                 // below 0.8 of the highest
    };
    for (const Case& c : cases) {
        float histogram[SiftScaleSpace::kOrientationBins];
        std::fill(histogram, histogram + SiftScaleSpace::kOrientationBins, 0.01f);
        for (const auto& p : c.peaks)
            histogram[p.first] = p.second;
        float angles[SiftScaleSpace::kMaxOrientations];
        const int n = SiftScaleSpace::histogramPeaks(histogram, angles);
        ASSERT_EQ(n, int(c.expectedBins.size()));
        for (int i = 0; i < n; ++i) // a symmetric peak lies at its bin's centre
            EXPECT_NEAR(angles[i], 2 * M_PI * (c.expectedBins[size_t(i)] + 0.5) / 36, 1e-4) << i;
    }
}

TEST(SiftScaleSpace, DescriptorsAreUnitVectorsOfTheClampedRawSums)
{
    const std::vector<float> image = blobImage(4, 60, 45);
    SiftScaleSpace sift(image.data(), kWidth, kHeight, params(2));
    sift.findKeypoints(0.01f, 10);
    ASSERT_FALSE(sift.keypoints().empty());
    for (const SiftScaleSpace::Keypoint& k : sift.keypoints()) {
        float angles[SiftScaleSpace::kMaxOrientations];
        const int n = sift.keypointOrientations(k, angles);
        ASSERT_GE(n, 1);
        float normalized[SiftScaleSpace::kDescriptorSize], raw[SiftScaleSpace::kDescriptorSize];
        sift.setNormalization(true);
        sift.describeKeypoint(k, angles[0], normalized);
        sift.setNormalization(false);
        sift.describeKeypoint(k, angles[0], raw);

        double norm = 0, rawNorm = 0;
        for (int i = 0; i < SiftScaleSpace::kDescriptorSize; ++i) {
            norm += double(normalized[i]) * normalized[i];
            rawNorm += double(raw[i]) * raw[i];
            EXPECT_GE(raw[i], 0.0f);
        }
        EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
        ASSERT_GT(rawNorm, 0);
        EXPECT_GT(std::abs(std::sqrt(rawNorm) - 1.0), 1e-3) << "raw sums are not normalised";
        // Normalise, clamp at 0.2, normalise again: the normalised descriptor.
        std::vector<float> expected(raw, raw + SiftScaleSpace::kDescriptorSize);
        for (int pass = 0; pass < 2; ++pass) {
            double s = 0;
            for (float v : expected)
                s += double(v) * v;
            for (float& v : expected)
                v = float(v / std::sqrt(s));
            if (pass == 0)
                for (float& v : expected)
                    v = std::min(v, 0.2f);
        }
        for (int i = 0; i < SiftScaleSpace::kDescriptorSize; ++i)
            EXPECT_NEAR(normalized[i], expected[size_t(i)], 1e-5) << i;
    }
}

TEST(SiftScaleSpace, WithOneOctaveFromTheDoubledImageKeypointsAreAtHalfTheOctavesCoordinates)
{
    const std::vector<float> image = blobImage(1.5f, 50.25f, 40.75f);
    SiftScaleSpace sift(image.data(), kWidth, kHeight, params(1));
    EXPECT_EQ(sift.octaveWidth(-1), 2 * kWidth);
    sift.findKeypoints(0.01f, 10);
    ASSERT_FALSE(sift.keypoints().empty());
    for (const SiftScaleSpace::Keypoint& k : sift.keypoints()) {
        EXPECT_EQ(k.octave, -1);
        EXPECT_LT(std::abs(2 * k.x - float(k.column)), 1.5f);
        EXPECT_LT(std::abs(2 * k.y - float(k.row)), 1.5f);
    }
}

TEST(SiftScaleSpace, DegenerateImagesBuildNothing)
{
    const float pixel = 0.5f;
    struct Case
    {
        const float* data;
        int width, height;
    } cases[] = {{nullptr, 10, 10}, {&pixel, 0, 10}, {&pixel, 1, 1}, {&pixel, -3, 4}};
    for (const Case& c : cases) {
        SiftScaleSpace sift(c.data, c.width, c.height, params(1));
        sift.findKeypoints(0.01f, 10);
        EXPECT_TRUE(sift.keypoints().empty());
    }
}


TEST(SiftScaleSpace, SeparableSmoothingEqualsTwoTapByTapTransposedPassesBitForBit)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 2.0f);
    std::vector<float> work, scratch;
    // Images smaller than the kernel, widths off the four-, 32- and 64-column blocks, heights
    // across bands of rows (the kernel reaching into the next band, one row past a band), in place
    // and not, on the calling thread and with blocks of rows spread over a pool.
    const int sizes[][3] = {{1, 1, 2}, {3, 5, 4}, {7, 17, 1}, {33, 18, 6}, {64, 40, 9}, {75, 9, 3}, {203, 37, 13},
                            {90, 250, 13}, {131, 97, 2}, {12, 200, 40}};
    vortk::WorkerThreadPool pool("SiftTestSmoothing", 3);
    for (const auto& size : sizes)
        for (int variant = 0; variant < 4; ++variant) {
            const bool inPlace = variant & 1;
            vortk::WorkerThreadPool* workers = variant & 2 ? &pool : nullptr;
            const int width = size[0], height = size[1], half = size[2];
            SCOPED_TRACE(testing::Message() << width << " x " << height << " half " << half
                                            << (inPlace ? " in place" : "") << (workers ? " on a pool" : ""));
            std::vector<float> kernel(size_t(2 * half + 1)), src(size_t(width) * size_t(height));
            for (float& k : kernel)
                k = value(random);
            for (float& v : src)
                v = value(random);
            std::vector<float> transposed(src.size()), reference(src.size(), -9.0f);
            convolveRowsTransposed(transposed.data(), src.data(), width, height, kernel.data(), half);
            convolveRowsTransposed(reference.data(), transposed.data(), height, width, kernel.data(), half);
            std::vector<float> fast(src.size(), -7.0f);
            if (inPlace) {
                fast = src;
                ntk::smoothSeparable(fast.data(), fast.data(), width, height, kernel.data(), half, work, scratch,
                                     workers);
            } else {
                ntk::smoothSeparable(fast.data(), src.data(), width, height, kernel.data(), half, work, scratch,
                                     workers);
            }
            EXPECT_EQ(0, std::memcmp(fast.data(), reference.data(), fast.size() * sizeof(float)));
        }
}

// Every keypoint with its orientations and descriptors, as bytes.
std::vector<unsigned char> siftOutput(const std::vector<float>& image)
{
    SiftScaleSpace sift(image.data(), kWidth, kHeight, params(3));
    sift.findKeypoints(0.01f, 10);
    std::vector<unsigned char> bytes;
    auto append = [&](const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
    };
    for (const SiftScaleSpace::Keypoint& k : sift.keypoints()) {
        append(&k, sizeof k);
        float angles[SiftScaleSpace::kMaxOrientations];
        const int n = sift.keypointOrientations(k, angles);
        for (int i = 0; i < n; ++i) {
            float descriptor[SiftScaleSpace::kDescriptorSize];
            sift.describeKeypoint(k, angles[i], descriptor);
            append(&angles[i], sizeof(float));
            append(descriptor, sizeof descriptor);
        }
    }
    return bytes;
}

TEST(SiftScaleSpace, AnEngineReusingTheBuffersOfAnEarlierOneGivesWhatAFreshOneGives)
{
    std::vector<float> textured = blobImage(3, 40, 30);
    std::mt19937 random(9);
    for (float& v : textured)
        v += 0.3f * float(random() % 1000) / 1000.0f;
    const std::vector<float> blob = blobImage(4, 70, 50);

    std::vector<unsigned char> fresh;
    {
        // An engine alive meanwhile holds the spare buffers: the one measured gets new ones.
        SiftScaleSpace holder(textured.data(), kWidth, kHeight, params(3));
        fresh = siftOutput(blob);
    }
    ASSERT_FALSE(fresh.empty());
    // The textured image runs first, leaving its buffers (and its gradients) behind.
    const std::vector<unsigned char> first = siftOutput(textured);
    EXPECT_NE(first, fresh);
    EXPECT_EQ(siftOutput(blob), fresh);
    // A degenerate engine in between takes the buffers without building anything.
    {
        SiftScaleSpace none(nullptr, kWidth, kHeight, params(3));
        none.findKeypoints(0.01f, 10);
        EXPECT_TRUE(none.keypoints().empty());
    }
    EXPECT_EQ(siftOutput(blob), fresh);
    // Engines on two threads at once: one takes the spare set, the other its own.
    std::vector<unsigned char> a, b;
    std::thread ta([&] { a = siftOutput(blob); }), tb([&] { b = siftOutput(textured); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, fresh);
    EXPECT_EQ(b, first);
}


// A 320 x 240 image of blobs, stripes and noise: every keypoint with its orientations and
// descriptors hashes to the value the engine has always given (the fast paths keep the
// arithmetic of the plain loops, operation for operation).
// A 320 x 240 image of blobs, stripes and noise.
constexpr int kTexturedWidth = 320;
constexpr int kTexturedHeight = 240;

std::vector<float> texturedImage()
{
    const int width = kTexturedWidth, height = kTexturedHeight;
    std::vector<float> image(size_t(width) * size_t(height));
    std::mt19937 random(17);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float stripes = 0.2f * std::sin(0.07f * float(x) + 0.11f * float(y));
            const float dx = float(x % 64) - 31.5f, dy = float(y % 48) - 23.5f;
            const float blob = 0.4f * std::exp(-(dx * dx + dy * dy) / (2.0f * float(4 + (x / 64 + y / 48) % 5)));
            image[size_t(y) * size_t(width) + size_t(x)] = 0.3f + stripes + blob + 0.05f * float(random() % 1000) / 1000.0f;
        }
    return image;
}

TEST(SiftScaleSpace, KeypointsAndDescriptorsOfATexturedImageStayTheSameToTheBit)
{
    const int width = kTexturedWidth, height = kTexturedHeight;
    const std::vector<float> image = texturedImage();
    SiftScaleSpace::Params p;
    p.numOctaves = 4;
    SiftScaleSpace sift(image.data(), width, height, p);
    sift.findKeypoints(0.01f, 10);
    uint64_t hash = 1469598103934665603ull; // FNV-1a
    auto append = [&](const void* data, size_t n) {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
    };
    size_t descriptors = 0;
    for (const SiftScaleSpace::Keypoint& k : sift.keypoints()) {
        append(&k, sizeof k);
        float angles[SiftScaleSpace::kMaxOrientations];
        const int n = sift.keypointOrientations(k, angles);
        for (int i = 0; i < n; ++i, ++descriptors) {
            float descriptor[SiftScaleSpace::kDescriptorSize];
            sift.describeKeypoint(k, angles[i], descriptor);
            append(&angles[i], sizeof(float));
            append(descriptor, sizeof descriptor);
        }
    }
    EXPECT_EQ(sift.keypoints().size(), 43u);
    EXPECT_EQ(descriptors, 65u);
    EXPECT_EQ(hash, 16926385255576932248ull);
}

// The image doubled twice, with octaves 1204, 602, 301 and 150 pixels wide (none a multiple of
// eight, so window rows end in part groups), through the batch: keypoints, angles and descriptors
// hash to the value the engine has always given.
TEST(SiftScaleSpace, TwoDoublingsAndOddOctaveWidthsStayTheSameToTheBit)
{
    const std::vector<float> full = texturedImage();
    const int width = 301, height = 229;
    std::vector<float> image;
    for (int y = 0; y < height; ++y)
        image.insert(image.end(), full.begin() + (y + 3) * kTexturedWidth + 5, full.begin() + (y + 3) * kTexturedWidth + 5 + width);
    SiftScaleSpace::Params p;
    p.firstOctave = -2;
    p.numOctaves = 4;
    SiftScaleSpace sift(image.data(), width, height, p);
    sift.findKeypoints(0.01f, 10);
    std::vector<SiftScaleSpace::Orientations> orientations;
    std::vector<float> descriptors;
    sift.describeKeypoints(sift.keypoints(), orientations, descriptors);
    uint64_t hash = 1469598103934665603ull;
    auto append = [&](const void* data, size_t n) {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
    };
    for (size_t i = 0; i < sift.keypoints().size(); ++i) {
        append(&sift.keypoints()[i], sizeof(SiftScaleSpace::Keypoint));
        append(orientations[i].angles, sizeof(float) * size_t(orientations[i].count));
    }
    append(descriptors.data(), descriptors.size() * sizeof(float));
    EXPECT_EQ(sift.keypoints().size(), 25u);
    EXPECT_EQ(descriptors.size(), 34u * SiftScaleSpace::kDescriptorSize);
    EXPECT_EQ(hash, 15992805954434660057ull);
}

// Detection and the batch of orientations and descriptors on pools of one and of three workers
// (and with none) give what the engine gives on the calling thread one keypoint at a time: the
// same keypoints, angles and descriptors to the bit, in the keypoints' order, whatever octaves
// they mix and with keypoints that do not qualify among them.
TEST(SiftScaleSpace, TheBatchOnAnyPoolGivesTheOneByOneResultsToTheBit)
{
    const std::vector<float> image = texturedImage();
    SiftScaleSpace::Params p;
    p.numOctaves = 4;
    SiftScaleSpace alone(image.data(), kTexturedWidth, kTexturedHeight, p, nullptr);
    alone.findKeypoints(0.01f, 10);
    // Later octaves first, so that the batch meets the octaves out of order, and a keypoint that
    // does not qualify in the middle.
    std::vector<SiftScaleSpace::Keypoint> keypoints(alone.keypoints().rbegin(), alone.keypoints().rend());
    ASSERT_GT(keypoints.size(), 20u);
    ASSERT_NE(keypoints.front().octave, keypoints.back().octave);
    SiftScaleSpace::Keypoint outside = keypoints[5];
    outside.level = p.lastLevel - 1;
    keypoints.insert(keypoints.begin() + 10, outside);

    std::vector<int> counts;
    std::vector<float> angles, descriptors;
    for (const SiftScaleSpace::Keypoint& k : keypoints) {
        float a[SiftScaleSpace::kMaxOrientations];
        counts.push_back(alone.keypointOrientations(k, a));
        for (int i = 0; i < counts.back(); ++i) {
            angles.push_back(a[i]);
            descriptors.resize(descriptors.size() + SiftScaleSpace::kDescriptorSize);
            alone.describeKeypoint(k, a[i], &descriptors[descriptors.size() - SiftScaleSpace::kDescriptorSize]);
        }
    }
    EXPECT_EQ(counts[10], 0);

    vortk::WorkerThreadPool one("SiftTestOne", 1), three("SiftTestThree", 3);
    for (vortk::WorkerThreadPool* pool : {static_cast<vortk::WorkerThreadPool*>(nullptr), &one, &three}) {
        SCOPED_TRACE(pool ? pool->name() : "no pool");
        SiftScaleSpace sift(image.data(), kTexturedWidth, kTexturedHeight, p, pool);
        sift.findKeypoints(0.01f, 10);
        ASSERT_EQ(sift.keypoints().size(), alone.keypoints().size());
        EXPECT_EQ(std::memcmp(sift.keypoints().data(), alone.keypoints().data(),
                              sift.keypoints().size() * sizeof(SiftScaleSpace::Keypoint)),
                  0);
        std::vector<SiftScaleSpace::Orientations> orientations;
        std::vector<float> batch;
        testing::internal::CaptureStderr();
        sift.describeKeypoints(keypoints, orientations, batch);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "!\n");
        ASSERT_EQ(orientations.size(), keypoints.size());
        std::vector<float> batchAngles;
        for (size_t i = 0; i < keypoints.size(); ++i) {
            EXPECT_EQ(orientations[i].count, counts[i]) << i;
            batchAngles.insert(batchAngles.end(), orientations[i].angles, orientations[i].angles + orientations[i].count);
        }
        ASSERT_EQ(batchAngles.size(), angles.size());
        EXPECT_EQ(std::memcmp(batchAngles.data(), angles.data(), angles.size() * sizeof(float)), 0);
        ASSERT_EQ(batch.size(), descriptors.size());
        EXPECT_EQ(std::memcmp(batch.data(), descriptors.data(), batch.size() * sizeof(float)), 0);
    }
}

} // namespace
