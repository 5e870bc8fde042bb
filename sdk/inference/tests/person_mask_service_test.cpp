// The person mask of keypoint detection through the real inference client and a scripted
// service on loopback: one person pixel masks 13 quarter cells, the quantised gravity reaches
// the service, a wrong-shaped reply and a silent service give no mask (detection goes on
// unmasked), and the model path enters the reply cache only as a plain file name.

#include "scratch_paths.h"
#include "inference/RemoteInferenceClient.h"

#include "scripted_inference_service.h"

#include "frames/images/CameraImage.h"
#include "slam/frontend/PersonMask.h"
#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace person_mask_service_test {

using bv::InferenceTensor;
using inferencetest::Event;
using inferencetest::Frames;
using inferencetest::ScriptedInferenceService;
using inferencetest::replyFrames;

// The two sides differ, so a transposed reply can be told from a right one, and both divide by 4,
// so the image splits into 24 x 20 whole cells.
constexpr int32_t kWidth = 96;
constexpr int32_t kHeight = 80;
constexpr uint8_t kPerson = 7;

CameraImage grayImage()
{
    CameraImage image;
    image.allocate8bit(kWidth, kHeight);
    // Rows are addressed through the stride, so the gradient holds whatever padding the rows have.
    // The largest value is 95 + 79 = 174, which fits a byte without wrapping.
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            image.pixels.data()[int64_t(y) * image.stride + x] = uint8_t(x + y);
    return image;
}

// A segmentation of the given size, all background but one person pixel at (40, 40).
cv::Mat segmentation(int width, int height)
{
    cv::Mat labels(height, width, CV_8UC1, cv::Scalar(0));
    // The guard keeps the write inside the matrix: the half-size reply is 48 x 40, whose last row
    // is 39, so it stays all background.
    if (width > 40 && height > 40)
        labels.at<uint8_t>(40, 40) = kPerson;
    return labels;
}

inferencetest::Script replying(int width, int height)
{
    // The size is captured by value because the script runs after this function has returned.
    return [width, height](const Event& event) {
        if (!event.request)
            return std::vector<Frames>{};
        return std::vector<Frames>{replyFrames(kvjson::Json(), {{"segmentation", segmentation(width, height)}})};
    };
}

// Installs the library's client factory for the test's duration.
class RealClientScope
{
public:
    RealClientScope() { bv::inference::installRemoteInferenceClient(); }
    // Setting an empty factory undoes the installation, so no later test in the process picks up
    // this client.
    ~RealClientScope() { bv::setInferenceClientFactory({}); }
};

bv::SparseConfig maskingConfig(const std::string& endpoint)
{
    bv::SparseConfig config;
    config.maskingMode = 1;
    config.maskingPersonLabel = kPerson;
    config.maskingEndpoint = endpoint;
    // Long enough that a slow machine does not turn an answered request into a timeout; the silent
    // case sets its own short limit.
    config.maskingTimeoutSeconds = 30.0;
    return config;
}

TEST(PersonMaskService, OnePersonPixelMasksThirteenQuarterCells)
{
    ScriptedInferenceService service(replying(kWidth, kHeight));
    RealClientScope scope;
    const CameraImage image = grayImage();
    const auto mask =
        bv::slam::computePersonMask(maskingConfig(service.endpoint()), image, {0.99f, -0.06f, 9.81f});
    ASSERT_TRUE(mask);
    int cells = 0;
    for (int32_t cy = 0; cy < kHeight / 4; ++cy)
        for (int32_t cx = 0; cx < kWidth / 4; ++cx) {
            // Pixel (40, 40) lies in cell (10, 10), as 40 / 4 = 10. The masked cells are those at
            // most two steps away, counted along rows and columns: a diamond of 1 + 3 + 5 + 3 + 1
            // = 13.
            const bool near = std::abs(cx - 10) + std::abs(cy - 10) <= 2;
            // Every pixel of the cell's 4 x 4 block follows the cell.
            for (int32_t y = cy * 4; y < cy * 4 + 4; ++y)
                for (int32_t x = cx * 4; x < cx * 4 + 4; ++x)
                    ASSERT_EQ(bv::slam::isUnmasked(*mask, float(x), float(y)), !near) << x << ", " << y;
            // This counts the expected cells; the pixel checks above tie each of them to the mask
            // itself.
            cells += near ? 1 : 0;
        }
    EXPECT_EQ(cells, 13);
    EXPECT_FALSE(bv::slam::isUnmasked(*mask, 32.0f, 40.0f)); // cell (8, 10)
    // Pixel 31 lies in cell 7, three steps from the centre, so the mask's left edge runs exactly
    // between columns 31 and 32.
    EXPECT_TRUE(bv::slam::isUnmasked(*mask, 31.0f, 40.0f));

    // What the service was sent: the metadata {}, the image and the gravity in eighths.
    const std::vector<inferencetest::SeenRequest> requests = service.requests();
    // Checked before the second mask below adds a request of its own, and fatally, because the
    // lines that follow index the first one.
    ASSERT_EQ(requests.size(), 1u);
    // Eight bytes of the payload precede the metadata text, so its two characters sit at offsets 8
    // and 9.
    EXPECT_EQ(std::string(requests[0].payload.begin() + 8, requests[0].payload.begin() + 10), "{}");
    const cv::Mat& gravity = requests[0].tensors.at("gravity");
    // at<float> reinterprets the stored bytes, so the type and the 1 x 3 shape must hold before
    // any element is read.
    ASSERT_EQ(gravity.type(), CV_32FC1);
    ASSERT_EQ(gravity.size(), cv::Size(3, 1));
    // The inputs tell truncation from rounding: 0.99 x 8 = 7.92 becomes 7, so 0.875 and not 1;
    // -0.06 x 8 = -0.48 becomes 0 and not -1; 9.81 x 8 = 78.48 becomes 78, so 9.75.
    EXPECT_EQ(gravity.at<float>(0, 0), 0.875f);
    EXPECT_EQ(gravity.at<float>(0, 1), 0.0f);
    EXPECT_EQ(gravity.at<float>(0, 2), 9.75f);
    const cv::Mat& pixels = requests[0].tensors.at("image");
    EXPECT_EQ(pixels.type(), CV_8UC1);
    EXPECT_EQ(pixels.size(), cv::Size(kWidth, kHeight));
    // at takes the row first, so this is x = 5, y = 3 with the gradient value 8; swapped axes
    // alone would go unnoticed here, which the size check above covers.
    EXPECT_EQ(pixels.at<uint8_t>(3, 5), uint8_t(8));

    // Label -1 matches no pixel.
    bv::SparseConfig unlabelled = maskingConfig(service.endpoint());
    unlabelled.maskingPersonLabel = -1;
    const auto none = bv::slam::computePersonMask(unlabelled, image, {0.0f, 9.81f, 0.0f});
    // A mask that hides nothing is still a mask, unlike the failures of the next test, where no
    // mask comes back at all.
    ASSERT_TRUE(none);
    EXPECT_TRUE(bv::slam::isUnmasked(*none, 40.0f, 40.0f));
}

TEST(PersonMaskService, WrongShapesAndSilenceDetectUnmasked)
{
    struct Row {
        const char* what;
        inferencetest::Script script;
        double timeout;
    };
    // The transposed reply has as many bytes as the right one (80 x 96 = 96 x 80 = 7680), so only
    // a comparison of the shape can reject it. The silent row waits just 0.2 seconds.
    const Row rows[] = {
        {"half the size", replying(kWidth / 2, kHeight / 2), 30.0},
        {"transposed", replying(kHeight, kWidth), 30.0},
        {"silent", [](const Event&) { return std::vector<Frames>(); }, 0.2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedInferenceService service(row.script);
        RealClientScope scope;
        bv::SparseConfig config = maskingConfig(service.endpoint());
        config.maskingTimeoutSeconds = row.timeout;
        // The capture spans this one call and must be collected before the next one starts, since
        // the test framework allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        const auto mask = bv::slam::computePersonMask(config, grayImage(), {0.0f, 9.81f, 0.0f});
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(mask);
        EXPECT_NE(log.find("detecting unmasked"), std::string::npos) << log;
        // The request did go out, so the missing mask comes from the reply or its absence and not
        // from a client that never asked.
        EXPECT_EQ(service.requestCount(), 1u);
    }
    // An endpoint the client refuses (plaintext off the loopback) gives no mask either.
    RealClientScope scope;
    testing::internal::CaptureStderr();
    // The configuration carries no server key, so this connection would be plaintext. The message
    // checked below shows that the endpoint rule stopped it, not the timeout.
    EXPECT_FALSE(bv::slam::computePersonMask(maskingConfig("tcp://192.0.2.1:7764"), grayImage(),
                                             {0.0f, 9.81f, 0.0f}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("plaintext is allowed only to a loopback address"), std::string::npos) << log;
}

TEST(PersonMaskService, ModelPathEntersTheCacheAsAPlainFileName)
{
    const std::filesystem::path root =
        inferencetest::scratchPath("person-mask-cache") / "root";
    // Clears what an earlier run left, both in the root and beside it, since either would distort
    // the checks below. The root sits one level down so that its parent can be inspected.
    std::filesystem::remove_all(root.parent_path());
    struct Row {
        const char* model;
        const char* folder;
    };
    // Only the last path component counts, so "../x" gives "x". A last component of ".." or an
    // empty path names no file and falls back to "unspecified".
    const Row rows[] = {{"../x", "x"}, {"nets/..", "unspecified"}, {"", "unspecified"},
                        {"nets/people.onnx", "people.onnx"}};
    ScriptedInferenceService service(replying(kWidth, kHeight));
    RealClientScope scope;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        bv::SparseConfig config = maskingConfig(service.endpoint());
        config.maskingCacheRoot = root.string();
        config.maskingModel = row.model;
        ASSERT_TRUE(bv::slam::computePersonMask(config, grayImage(), {0.0f, 9.81f, 0.0f}));
        const std::filesystem::path folder = root / row.folder / "person_masking";
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        EXPECT_FALSE(std::filesystem::is_empty(folder));
    }
    // Nothing was written beside the root.
    size_t besideRoot = 0;
    // The listing is not recursive, so it sees just the root and its siblings. Joined unchanged,
    // "../x" would have landed here as a sibling named x.
    for (const auto& entry : std::filesystem::directory_iterator(root.parent_path()))
        besideRoot += entry.path() == root ? 0 : 1;
    EXPECT_EQ(besideRoot, 0u);
}

} // namespace person_mask_service_test
