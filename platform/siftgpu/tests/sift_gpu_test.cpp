// The CPU stand-in of the GPU SIFT kit: set-up arguments, the context checks, and keypoints of a
// known blob with unit descriptors.

#include <siftgpu/SiftGPU.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace {

// Draws a Gaussian spot on a 200 x 160 image. Brightness runs from 20 far away to at most 220 at
// the centre, so the cast to 8 bits never overflows.
cv::Mat blobImage(float sigma, cv::Point2f centre)
{
    cv::Mat image(160, 200, CV_8UC1);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const float r2 = (x - centre.x) * (x - centre.x) + (y - centre.y) * (y - centre.y);
            image.at<uchar>(y, x) = uchar(20 + 200 * std::exp(-0.5f * r2 / (sigma * sigma)));
        }
    return image;
}

TEST(SiftGpu, RunsOnlyOnceItsContextIsUp)
{
    SiftGPU sift;
    const cv::Mat image = blobImage(6, {100, 80});
    EXPECT_EQ(sift.VerifyContextGL(), 0);
    // The image is valid, so the 0 comes from the missing context alone. The two calls further
    // down have the context and fail on their arguments.
    EXPECT_EQ(sift.RunSIFT(image.cols, image.rows, image.data), 0);
    ASSERT_EQ(sift.CreateContextGL(), 1);
    EXPECT_EQ(sift.VerifyContextGL(), 1);
    EXPECT_EQ(sift.IsFullSupported(), 1);
    EXPECT_EQ(sift.RunSIFT(0, image.rows, image.data), 0);
    EXPECT_EQ(sift.RunSIFT(image.cols, image.rows, nullptr), 0);
    EXPECT_EQ(sift.GetFeatureNum(), 0);
}

TEST(SiftGpu, ReadsTheOptionsItKnows)
{
    struct Case
    {
        std::vector<const char*> args;
        int firstOctave;
        int verbosity;
    };
    // A lone "-fo" has nothing after it and keeps the default -1. In the fourth case "x" isn't
    // consumed as a value, so scanning goes on and still reaches "-v 2".
    const Case cases[] = {
        {{"-fo", "-1", "-v", "0"}, -1, 0},
        {{"-fo", "0"}, 0, 1},
        {{"-fo"}, -1, 1},               // no value
        {{"-fo", "x", "-v", "2"}, -1, 2}, // not a number
        {{"-unknown", "3", "-v", "1"}, -1, 1},
    };
    for (const Case& c : cases) {
        SiftGPU sift;
        sift.ParseParam(int(c.args.size()), c.args.data());
        EXPECT_EQ(sift.firstOctave(), c.firstOctave) << c.args.size();
        EXPECT_EQ(sift.verbosity(), c.verbosity) << c.args.size();
    }
}

TEST(SiftGpu, FindsABlobAtItsScaleWithUnitDescriptors)
{
    // With -1 the image goes to the detector at full size. With 0 it is first halved to 100 x 80,
    // so positions and scales must come back multiplied by 2.
    for (const char* firstOctave : {"-1", "0"}) {
        SiftGPU sift;
        const char* args[] = {"-fo", firstOctave, "-v", "0"};
        sift.ParseParam(4, args);
        ASSERT_EQ(sift.CreateContextGL(), 1);
        const float sigma = 8;
        const cv::Mat image = blobImage(sigma, {90.5f, 70.5f});
        ASSERT_EQ(sift.RunSIFT(image.cols, image.rows, image.data), 1);
        const int n = sift.GetFeatureNum();
        ASSERT_GE(n, 1) << firstOctave;
        // Both arrays are sized from the feature count because GetFeatureVector copies everything
        // it holds without asking for their length.
        std::vector<SiftGPU::SiftKeypoint> keys(static_cast<size_t>(n));
        std::vector<float> descriptors(static_cast<size_t>(n) * SiftGPU::kDescriptorSize);
        sift.GetFeatureVector(keys.data(), descriptors.data());
        bool found = false;
        for (int i = 0; i < n; ++i) {
            const SiftGPU::SiftKeypoint& k = keys[size_t(i)];
            // Other keypoints may turn up as well; one match is enough. For sigma 8 the accepted
            // scales lie between 6 and 10.
            if (std::hypot(k.x - 90.5f, k.y - 70.5f) < 2 && std::abs(k.s - sigma) < 0.25f * sigma)
                found = true;
            EXPECT_GE(k.o, 0.0f);
            EXPECT_LT(k.o, float(2 * M_PI));
            double norm = 0;
            for (int c = 0; c < SiftGPU::kDescriptorSize; ++c)
                norm += double(descriptors[size_t(i) * SiftGPU::kDescriptorSize + c]) *
                        descriptors[size_t(i) * SiftGPU::kDescriptorSize + c];
            // The norm is taken per feature, over its own run of 128 floats starting at i * 128.
            EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
        }
        EXPECT_TRUE(found) << "first octave " << firstOctave;
    }
}

} // namespace
