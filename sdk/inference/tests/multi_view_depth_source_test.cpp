// The multi-view depth source against a scripted service on loopback (CURVE): which frames
// become views, which views pair and when a view is asked for and handed out, what the request
// carries, and what the returned depth of a wall 2 m in front of a sideways sweep becomes.

#include "inference/depth/DepthFilters.h"
#include "inference/depth/MultiViewDepthSource.h"

#include "learned_depth_test_frames.h"
#include "scripted_inference_service.h"

#include "base/Exception.h"
#include "base/options/OptionErrors.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <cmath>
#include <iterator>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace multi_view_depth_source_test {

using bv::inference::LearnedDepthResult;
using bv::inference::MultiViewDepthSettings;
using bv::inference::MultiViewDepthSource;
using bv::inference::ViewRecord;
using inferencetest::Event;
using inferencetest::Frames;
using inferencetest::ScriptedInferenceService;
using learneddepthtest::colourFrame;
using learneddepthtest::freshFolder;
using learneddepthtest::trackedPose;
using kvjson::Json;

constexpr uint16_t kWallMillimetres = 2000;

// The depth of a wall 2 m ahead at the reference image's size, with the reference's camera tensor.
std::vector<Frames> wallReply(const Event& event)
{
    if (!event.request)
        return {};
    const bv::TensorMap& tensors = event.request->tensors;
    const cv::Mat& image = tensors.at("image0");
    const cv::Mat depth(image.rows, image.cols, CV_16UC1, cv::Scalar(kWallMillimetres));
    return {inferencetest::replyFrames(Json(), {{"depth_mm", depth}, {"cam", tensors.at("cam0")}})};
}

// The metadata text of a request payload (record 0).
std::string metadataText(const std::vector<uint8_t>& payload)
{
    int32_t length = 0;
    std::memcpy(&length, payload.data() + 4, sizeof(length));
    return std::string(payload.begin() + 8, payload.begin() + 8 + length);
}

// The pixels of a 64 × 48 depth frame that hold depth, each checked to be the wall's.
int wallPixels(const DepthFrameData& frame)
{
    const DepthImage& depth = frame.millimeterImage;
    EXPECT_EQ(depth.width, 64);
    EXPECT_EQ(depth.height, 48);
    int kept = 0;
    for (int32_t y = 0; y < depth.height; ++y)
        for (int32_t x = 0; x < depth.width; ++x)
            if (!std::isnan(depth.row(y)[x])) {
                EXPECT_NEAR(depth.row(y)[x], 2000.0f, 1.0f) << x << ", " << y;
                ++kept;
            }
    return kept;
}

class MultiViewDepth : public ::testing::Test
{
protected:
    explicit MultiViewDepth(inferencetest::Script script = wallReply)
        : m_keys(inferencetest::makeCurveKeys()), m_service(std::move(script), m_keys.secretKey)
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_cache = freshFolder(std::string("multiview-cache-") + test->name()).string();
    }

    // Settings on the scripted service, a cache of this test's own, a bounded wait.
    MultiViewDepthSettings settings() const
    {
        MultiViewDepthSettings s;
        s.endpoint = m_service.endpoint();
        s.serverPublicKey = m_keys.publicKey;
        s.cacheFolderPath = m_cache;
        s.timeoutSeconds = 60.0;
        s.name = "dps-test";
        return s;
    }

    // A frame of a camera at (x, 0, z) looking along +z, taken at time seconds.
    static void feed(MultiViewDepthSource& source, double seconds, float x, float z,
                     std::vector<LearnedDepthResult>& results)
    {
        source.processFrame(colourFrame(seconds), trackedPose(Pose3f::fromTranslation(x, 0, z)), results);
    }

    inferencetest::CurveKeys m_keys;
    ScriptedInferenceService m_service;
    std::string m_cache;
};

ViewRecord viewAt(const Pose3f& pose)
{
    ViewRecord view;
    view.pose = trackedPose(pose);
    view.inversePose = pose.inversed();
    return view;
}

Pose3f rotationAboutY(double degrees)
{
    const float a = float(degrees * M_PI / 180.0);
    Pose3f pose = Pose3f::identity();
    pose.r(0, 0) = std::cos(a);
    pose.r(0, 2) = std::sin(a);
    pose.r(2, 0) = -std::sin(a);
    pose.r(2, 2) = std::cos(a);
    return pose;
}

TEST(MultiViewDepthSettings, ReadsTheKeysOverTheDefaults)
{
    const MultiViewDepthSettings defaults = MultiViewDepthSettings::fromJson(Json("not an object"));
    EXPECT_EQ(defaults.computeDepthFrameStep, 2);
    EXPECT_EQ(defaults.numViews, 5);
    EXPECT_EQ(defaults.maxSpeckleSize, 256);
    EXPECT_TRUE(defaults.doCrossCheck);
    EXPECT_EQ(defaults.cacheFolderPath, "~/tmp/_remote_cache_dps");
    EXPECT_EQ(defaults.name, "unspecified");

    std::string error;
    const Json options = Json::parse(R"({"numViews": 3.9, "ndepths": "many", "use_half": 1,
        "doCrossCheck": false, "logitsConfidence": 0.5, "modelPath": 7, "maxSpeckleSize": null,
        "frameSize": [320, 240.7, 9], "depthSize": [0, 240], "useUndistotedColor": false})", error);
    ASSERT_TRUE(error.empty()) << error;
    const MultiViewDepthSettings s = MultiViewDepthSettings::fromJson(options);
    EXPECT_EQ(s.numViews, 3);
    EXPECT_EQ(s.ndepths, 0);
    EXPECT_FALSE(s.useHalf); // not a boolean
    EXPECT_FALSE(s.doCrossCheck);
    EXPECT_EQ(s.logitsConfidence, 0.5f);
    EXPECT_EQ(s.modelPath, "");
    EXPECT_EQ(s.maxSpeckleSize, 256); // null keeps the default
    EXPECT_EQ(s.frameWidth, 320);
    EXPECT_EQ(s.frameHeight, 240);
    EXPECT_EQ(s.depthWidth, 0);
    EXPECT_EQ(s.depthHeight, 240);
    EXPECT_FALSE(s.useUndistortedColor);

    for (const char* text : {R"({"frameSize": 640})", R"({"frameSize": [640]})",
                             R"({"depthSize": ["a", 2]})", R"({"depthSize": {}})"}) {
        try {
            MultiViewDepthSettings::fromJson(Json::parse(text, error));
            ADD_FAILURE() << text;
        } catch (const bv::exception& failure) {
            EXPECT_EQ(std::string(failure.what()).find(bv::kOptionInvalidValueException), 0u) << failure.what();
        }
    }
}

// A queued view copied (as the source's queue and its requests copy them) shares its frames and
// carries every value.
TEST(MultiViewDepthViews, ACopiedViewSharesItsFramesAndKeepsItsValues)
{
    ViewRecord view;
    view.colour = std::make_shared<ColorFrameData>();
    view.depth = std::make_shared<DepthFrameData>();
    view.pose.frameId = 1;
    view.pose.pose.m[9] = 0.25f;
    view.inversePose.m[9] = -0.25f;
    view.time = 12.5;
    view.visibleCount = 3;
    view.emitted = true;
    const ViewRecord copy = view;
    EXPECT_EQ(copy.colour, view.colour);
    EXPECT_EQ(copy.depth, view.depth);
    EXPECT_EQ(view.colour.use_count(), 2);
    EXPECT_EQ(view.depth.use_count(), 2);
    EXPECT_EQ(copy.pose.frameId, 1);
    EXPECT_EQ(copy.pose.pose.m[9], 0.25f);
    EXPECT_EQ(copy.inversePose.m[9], -0.25f);
    EXPECT_EQ(copy.time, 12.5);
    EXPECT_EQ(copy.visibleCount, 3);
    EXPECT_TRUE(copy.emitted);
}

TEST(MultiViewDepthViews, PairOnlyPastTheBaselineAndWithinTheAngle)
{
    MultiViewDepthSettings s;
    MultiViewDepthSource source(s);
    const ViewRecord origin = viewAt(Pose3f::identity());
    const struct {
        const char* what;
        Pose3f pose;
        bool pairs2d, pairs3d;
    } rows[] = {
        {"exactly the least baseline", Pose3f::fromTranslation(0.1f, 0, 0), false, false},
        {"just past it", Pose3f::fromTranslation(0.1001f, 0, 0), true, true},
        {"sideways in y", Pose3f::fromTranslation(0, -0.3f, 0), true, true},
        {"along the viewing axis", Pose3f::fromTranslation(0, 0, 0.5f), false, true},
        {"turned 44.9 degrees", Pose3f::fromTranslation(0.5f, 0, 0) * rotationAboutY(44.9), true, true},
        // 45 degrees itself lands within float rounding of the limit, on either side of it.
        {"turned 45.1 degrees", Pose3f::fromTranslation(0.5f, 0, 0) * rotationAboutY(45.1), false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(source.viewTest(origin, viewAt(row.pose), s.viewMinBaseline1), row.pairs2d) << row.what;
    }
    s.use2DBaselineCheck = false;
    MultiViewDepthSource spatial(s);
    for (const auto& row : rows)
        EXPECT_EQ(spatial.viewTest(origin, viewAt(row.pose), s.viewMinBaseline1), row.pairs3d) << row.what;
}

TEST_F(MultiViewDepth, TakesEveryNthFrameAndPurgesStaleViews)
{
    MultiViewDepthSettings s = settings();
    s.numViews = 50; // no view gathers enough companions: nothing is asked
    MultiViewDepthSource source(s);
    std::vector<LearnedDepthResult> results(1);
    for (int f = 0; f < 5; ++f)
        feed(source, 1.0 + 0.1 * f, 0.01f * float(f), 0, results);
    ASSERT_EQ(source.views().size(), 3u);
    EXPECT_DOUBLE_EQ(source.views()[1].time, 1.2);
    EXPECT_DOUBLE_EQ(source.views()[2].time, 1.4);
    EXPECT_TRUE(results.empty());

    // A step below 1 takes every frame.
    s.computeDepthFrameStep = 0;
    MultiViewDepthSource everyFrame(s);
    for (int f = 0; f < 3; ++f)
        feed(everyFrame, 1.0 + 0.1 * f, 0, 0, results);
    EXPECT_EQ(everyFrame.views().size(), 3u);

    // A view 1.2 m from the current pose goes at the next intake; so does one 90+ degrees away.
    s.computeDepthFrameStep = 1;
    MultiViewDepthSource moving(s);
    feed(moving, 1.0, 0, 0, results);
    feed(moving, 1.1, 1.2f, 0, results);
    ASSERT_EQ(moving.views().size(), 1u);
    EXPECT_DOUBLE_EQ(moving.views()[0].time, 1.1);

    // Epoch times 4 s apart stay (as floats they would be 128 s apart); 6 s apart go.
    MultiViewDepthSource epoch(s);
    feed(epoch, 1305031102.0, 0, 0, results);
    feed(epoch, 1305031106.0, 0, 0, results);
    EXPECT_EQ(epoch.views().size(), 2u);
    feed(epoch, 1305031108.0, 0, 0, results);
    ASSERT_EQ(epoch.views().size(), 2u);
    EXPECT_DOUBLE_EQ(epoch.views()[0].time, 1305031106.0);
    EXPECT_EQ(m_service.requestCount(), 0u);
}

TEST_F(MultiViewDepth, AsksForAViewOnceItHasTwoLaterCompanions)
{
    MultiViewDepthSource source(settings()); // five views, step 2
    std::vector<LearnedDepthResult> results;
    // Views every 0.15 m along x (frames every 0.075 m).
    auto feedFrame = [&](int f) { feed(source, 10.0 + 0.05 * f, 0.075f * float(f), 0, results); };
    for (int f = 0; f < 4; ++f)
        feedFrame(f);
    EXPECT_EQ(m_service.requestCount(), 0u); // two views: view 0 has one companion
    EXPECT_EQ(source.views()[0].visibleCount, 1);
    feedFrame(4);
    ASSERT_EQ(m_service.requestCount(), 1u);
    EXPECT_TRUE(source.views()[0].depth);
    EXPECT_FALSE(source.views()[1].depth); // only one later view
    EXPECT_EQ(source.views()[0].visibleCount, 2);
    EXPECT_TRUE(results.empty()); // the newest view with depth waits for a later one
    EXPECT_EQ(m_service.requests()[0].tensors.size(), 6u); // three views: itself and two forward

    feedFrame(5);
    feedFrame(6);
    // View 1 goes with views 2 and 3 forward and view 0 backward; view 0 comes out.
    ASSERT_EQ(m_service.requestCount(), 2u);
    EXPECT_EQ(m_service.requests()[1].tensors.size(), 8u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].timestampMs, 10000);
    EXPECT_TRUE(source.views()[0].emitted);
    EXPECT_EQ(wallPixels(*results[0].depth), 64 * 48); // two views: no cross-check
    EXPECT_EQ(results[0].pose.frameId, 0);
    EXPECT_FLOAT_EQ(results[0].depth->metadata.recordedIntrinsics.fx, 50.0f);

    // View 1 comes out after view 2 got depth, cross-checked against views 2 and 0.
    for (int f = 7; f < 9; ++f)
        feedFrame(f);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].timestampMs, 10100);
    // Every pixel lands in view 0 or view 2 (3.75 pixels either way) and agrees there.
    EXPECT_EQ(wallPixels(*results[0].depth), 64 * 48);
}

TEST_F(MultiViewDepth, ViewsAloneAreAskedAtOnceAndWaitForALaterViewWithDepth)
{
    MultiViewDepthSettings s = settings();
    s.numViews = 1;
    s.computeDepthFrameStep = 1;
    MultiViewDepthSource source(s);
    std::vector<LearnedDepthResult> results;
    feed(source, 2.0, 0, 0, results);
    EXPECT_EQ(m_service.requestCount(), 1u);
    EXPECT_TRUE(results.empty());
    feed(source, 2.1, 0.05f, 0, results); // too near to confirm view 0
    EXPECT_EQ(m_service.requestCount(), 2u);
    EXPECT_TRUE(results.empty());
    feed(source, 2.2, 0.25f, 0, results);
    ASSERT_EQ(results.size(), 2u); // views 0 and 1 each have a later view with depth past 0.1 m
    EXPECT_EQ(results[0].timestampMs, 2000);
    EXPECT_EQ(results[1].timestampMs, 2100);

    // Without the cross-check each view comes out at once.
    s.doCrossCheck = false;
    s.cacheFolderPath = freshFolder("multiview-no-cross-check").string();
    MultiViewDepthSource direct(s);
    feed(direct, 2.0, 0, 0, results);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].timestampMs, 2000);
}

TEST_F(MultiViewDepth, SendsTheGoldenMetadataAndCameraTensors)
{
    MultiViewDepthSettings s = settings();
    s.numViews = 1;
    s.computeDepthFrameStep = 1;
    const struct {
        int32_t width, height;
        const char* outputSize;
    } sizes[] = {{0, 0, "null"}, {320, 240, "[320, 240]"}, {0, 240, "[0, 240]"}};
    std::vector<LearnedDepthResult> results;
    for (size_t n = 0; n < 3; ++n) {
        s.depthWidth = sizes[n].width;
        s.depthHeight = sizes[n].height;
        MultiViewDepthSource source(s);
        feed(source, 3.0 + double(n), 0.5f, -0.25f, results);
        ASSERT_EQ(m_service.requestCount(), n + 1);
        const inferencetest::SeenRequest request = m_service.requests()[n];
        EXPECT_EQ(metadataText(request.payload),
                  std::string("{\"frameSize\": [0, 0], \"image_format\": \"BGR\", \"init_config\": "
                              "{\"model_path\": \"[PretrainedModels]/DPSNet/dpsnet_updated.pth.tar\", "
                              "\"output_size\": ") +
                      sizes[n].outputSize + ", \"use_half\": false}, \"logits_confidence\": 0.20000000298023224}");
    }

    // The images go at the colour size unless frameSize says otherwise; the camera tensor
    // scales the intrinsics with them.
    s.frameWidth = 32;
    s.frameHeight = 0;
    MultiViewDepthSource halved(s);
    feed(halved, 9.0, 0.5f, -0.25f, results);
    const inferencetest::SeenRequest request = m_service.requests()[3];
    const cv::Mat& image = request.tensors.at("image0");
    EXPECT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.size(), cv::Size(32, 48));
    const cv::Mat& camera = request.tensors.at("cam0");
    ASSERT_EQ(camera.type(), CV_32FC4);
    ASSERT_EQ(camera.size(), cv::Size(4, 2));
    const float* c = camera.ptr<float>(0);
    const float expected[32] = {1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, -0.25f, 0, 0, 0, 1,
                                25, 0, 16, 0, 0, 50, 24, 0, 0, 0, 1, 0, 0.3f, 0.02f, 192, 0};
    for (int i = 0; i < 32; ++i)
        EXPECT_FLOAT_EQ(c[i], expected[i]) << i;
    EXPECT_TRUE(std::strstr(metadataText(request.payload).c_str(), "\"frameSize\": [32, 0]"));
}

TEST(MultiViewDepthFilters, CrossCheckKeepsWhatAnotherViewSees)
{
    // A wall 2 m ahead seen from x = 0 (reference), 0.25 and 0.5 m: columns left of 6 land in
    // no other view (6.25 pixels per 0.25 m at focal 50).
    const KV::Intrinsics k(64, 48, 50, 50, 32, 24, 0, 0, 0, 0, 0);
    auto wall = [&] {
        DepthImage image = DepthImage::createSized(64, 48, DepthImageMetadata::forIntrinsics(k, 0.0));
        for (int32_t y = 0; y < 48; ++y)
            for (int32_t x = 0; x < 64; ++x)
                image.row(y)[x] = 2000.0f;
        return image;
    };
    DepthImage reference = wall();
    const DepthImage near = wall(), far = wall();
    reference.row(10)[40] = 1500.0f; // nearer than the wall: its neighbours disagree
    bv::inference::crossCheckDepth(reference, Pose3f::identity(),
                                   {{&near, Pose3f::fromTranslation(0.25f, 0, 0)},
                                    {&far, Pose3f::fromTranslation(0.5f, 0, 0)}});
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            const bool keeps = x >= 6 && !(y == 10 && x == 40);
            ASSERT_EQ(!std::isnan(reference.row(y)[x]), keeps) << x << ", " << y;
        }
}

TEST(MultiViewDepthFilters, VisibilityAndSpeckles)
{
    const KV::Intrinsics k(64, 48, 50, 50, 32, 24, 0, 0, 0, 0, 0);
    const std::vector<Pose3f> two = {Pose3f::identity(), Pose3f::fromTranslation(0.25f, 0, 0)};
    cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(2000));
    bv::inference::filterDepthByVisibility(two, k, depth, 1);
    EXPECT_EQ(cv::countNonZero(depth), 64 * 48);
    bv::inference::filterDepthByVisibility(two, k, depth, 2);
    // Pixel corners project 6.25 pixels left in view 1: the seven left columns leave it.
    EXPECT_EQ(cv::countNonZero(depth), 64 * 48 - 7 * 48);
    bv::inference::filterDepthByVisibility(two, k, depth, 3); // needs two other views
    EXPECT_EQ(cv::countNonZero(depth), 0);
    // A view behind the points sees none of them.
    cv::Mat behind(48, 64, CV_16UC1, cv::Scalar(2000));
    bv::inference::filterDepthByVisibility({Pose3f::identity(), Pose3f::fromTranslation(0, 0, 3.0f)}, k, behind, 2);
    EXPECT_EQ(cv::countNonZero(behind), 0);

    // A 2 × 2 island at 1 m inside a wall at 2 m, and a hole.
    DepthImage image = DepthImage::createSized(16, 16, DepthImageMetadata());
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            image.row(y)[x] = (x >= 4 && x < 6 && y >= 4 && y < 6) ? 1000.0f : 2000.0f;
    image.row(12)[12] = std::numeric_limits<float>::quiet_NaN();
    bv::inference::filterDepthSpeckles(image, 0, 10.0f);
    EXPECT_EQ(image.row(4)[4], 1000.0f);
    EXPECT_TRUE(std::isnan(image.row(12)[12]));
    bv::inference::filterDepthSpeckles(image, 8, 10.0f);
    EXPECT_TRUE(std::isnan(image.row(4)[4]));
    EXPECT_TRUE(std::isnan(image.row(5)[5]));
    EXPECT_TRUE(std::isnan(image.row(12)[12]));
    EXPECT_EQ(image.row(0)[0], 2000.0f);
    EXPECT_EQ(image.row(6)[6], 2000.0f);
}

TEST_F(MultiViewDepth, VisibilityOfThreeWithTwoViewsLeavesNoDepth)
{
    MultiViewDepthSettings s = settings();
    s.numViews = 2;
    s.computeDepthFrameStep = 1;
    s.minViewVisibility = 3;
    s.doCrossCheck = false;
    MultiViewDepthSource source(s);
    std::vector<LearnedDepthResult> results;
    feed(source, 4.0, 0, 0, results);
    feed(source, 4.1, 0.25f, 0, results); // view 0 goes with view 1
    ASSERT_EQ(results.size(), 1u);
    const DepthImage& depth = results[0].depth->millimeterImage;
    ASSERT_EQ(depth.width, 64);
    for (int32_t y = 0; y < depth.height; ++y)
        for (int32_t x = 0; x < depth.width; ++x)
            ASSERT_TRUE(std::isnan(depth.row(y)[x]));
}

// The first reply lacks its camera tensor; later ones are whole.
std::vector<Frames> brokenFirstReply(const Event& event)
{
    if (event.request && event.requestsBefore == 0)
        return {inferencetest::replyFrames(Json(), {{"depth_mm", cv::Mat(4, 4, CV_16UC1, cv::Scalar(1))}})};
    return wallReply(event);
}

class MultiViewDepthFailures : public MultiViewDepth
{
protected:
    MultiViewDepthFailures() : MultiViewDepth(brokenFirstReply) {}
};

TEST_F(MultiViewDepthFailures, AFailedRequestIsAskedAgainAndTheReplyIsCached)
{
    MultiViewDepthSettings s = settings();
    s.numViews = 1;
    s.computeDepthFrameStep = 1;
    s.doCrossCheck = false;
    MultiViewDepthSource source(s);
    std::vector<LearnedDepthResult> results;
    feed(source, 5.0, 0, 0, results); // the damaged reply is logged, not thrown
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(source.views()[0].depth);
    EXPECT_EQ(m_service.requestCount(), 1u);
    feed(source, 5.1, 0.3f, 0, results); // both views asked: the first again
    EXPECT_EQ(m_service.requestCount(), 3u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].timestampMs, 5000);

    // The same frames again are answered from the reply cache.
    MultiViewDepthSource again(s);
    feed(again, 5.0, 0, 0, results);
    EXPECT_EQ(m_service.requestCount(), 3u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].depth->millimeterImage.row(0)[0], 2000.0f);
}

// A reply's camera against its depth. The request carries 64 x 48 images of a camera with
// fx = fy = 50, cx = 32, cy = 24.
struct ReplyCameraCase {
    const char* name;
    int32_t width, height;        // of the returned depth
    float fx, fy, cx, cy;         // of the returned camera
    const char* refusal;          // a part of the error; null: the depth is taken
};

class MultiViewDepthReplyCamera : public MultiViewDepth
{
protected:
    MultiViewDepthReplyCamera() : MultiViewDepth([this](const Event& event) { return reply(event); }) {}

    std::vector<Frames> reply(const Event& event) const
    {
        const ReplyCameraCase* c = m_case.load();
        if (!event.request || !c)
            return {};
        cv::Mat camera = event.request->tensors.at("cam0").clone();
        float* intrinsics = camera.ptr<float>(0) + 16;
        intrinsics[0] = c->fx;
        intrinsics[5] = c->fy;
        intrinsics[2] = c->cx;
        intrinsics[6] = c->cy;
        const cv::Mat depth(c->height, c->width, CV_16UC1, cv::Scalar(kWallMillimetres));
        return {inferencetest::replyFrames(Json(), {{"depth_mm", depth}, {"cam", camera}})};
    }

    std::atomic<const ReplyCameraCase*> m_case{nullptr};
};

TEST_F(MultiViewDepthReplyCamera, AReplyWhoseCameraIsNotItsDepthsIsRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const char* asSent = "is the request's camera of 64 x 48 images, but its \"depth_mm\" is ";
    const char* offImage = "the principal point lies off the image";
    const char* focal = "the focal lengths must be finite and positive";
    const ReplyCameraCase cases[] = {
        {"as sent", 64, 48, 50, 50, 32, 24, nullptr},
        {"halved with its camera", 32, 24, 25, 25, 16, 12, nullptr},
        {"cropped with its camera", 64, 32, 50, 50, 32, 8, nullptr},
        {"halved, the camera as sent", 32, 24, 50, 50, 32, 24, asSent},
        {"doubled, the camera as sent", 128, 96, 50, 50, 32, 24, asSent},
        {"centre right of the image", 64, 48, 50, 50, 64.5f, 24, offImage},
        {"centre above the image", 64, 48, 50, 50, 32, -1, offImage},
        {"centre not a number", 64, 48, 50, 50, nan, 24, offImage},
        {"zero focal length", 64, 48, 0, 50, 32, 24, focal},
        {"negative focal length", 64, 48, 50, -50, 32, 24, focal},
        {"infinite focal length", 64, 48, inf, 50, 32, 24, focal},
        {"focal length not a number", 64, 48, 50, nan, 32, 24, focal},
    };
    MultiViewDepthSettings s = settings();
    s.numViews = 1;
    s.computeDepthFrameStep = 1;
    s.doCrossCheck = false;
    for (size_t n = 0; n < std::size(cases); ++n) {
        const ReplyCameraCase& c = cases[n];
        SCOPED_TRACE(c.name);
        m_case = &c;
        MultiViewDepthSource source(s);
        std::vector<LearnedDepthResult> results;
        // A pose of its own per case: no case is answered from another's cached reply.
        feed(source, 5.0, 0.01f * float(n), 0, results);
        const size_t asked = m_service.requestCount();
        if (!c.refusal) {
            ASSERT_EQ(results.size(), 1u);
            const DepthImage& depth = results[0].depth->millimeterImage;
            EXPECT_EQ(depth.width, c.width);
            EXPECT_EQ(depth.height, c.height);
            const KV::Intrinsics& k = depth.metadata.intrinsics;
            EXPECT_EQ(k.width, c.width);
            EXPECT_EQ(k.height, c.height);
            EXPECT_EQ(k.fx, c.fx);
            EXPECT_EQ(k.cy, c.cy);
            EXPECT_EQ(depth.row(0)[0], 2000.0f);
            continue;
        }
        EXPECT_TRUE(results.empty());
        ASSERT_EQ(source.views().size(), 1u);
        EXPECT_FALSE(source.views()[0].depth);
        // Asked again, the service is asked again (the refused reply was not cached) and the
        // error says what does not match.
        std::string message;
        try {
            source.requestDepth({0});
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_NE(message.find("Multi-view depth"), std::string::npos) << message;
        EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
        EXPECT_EQ(m_service.requestCount(), asked + 1);
        EXPECT_FALSE(source.views()[0].depth);
    }
    m_case = nullptr;
}

} // namespace multi_view_depth_source_test
