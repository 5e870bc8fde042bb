// The internal-state pages: the sample history, the tracking-event plots, the IMU page's text, the
// pages drawn (or not) into a framebuffer, and the exported renderer. Each drawn page is saved as a
// PNG in the test scratch folder for review.

#include "debug/state/InternalStateView.h"

#include "base/profiling/SteadyClock.h"
#include "kvgl/OffscreenGL.h"

#include <KV/InternalStateRenderer.h>
#include <KV/OpenGLContext.h>

#include <GL/glew.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using State = KV::PontraEngineInternalState;
using Points = std::vector<std::pair<double, double>>;

// Sets the time alone and leaves the other fields at State's defaults, which is enough for the
// history and event tests. A time of NAN makes a sample without a time.
State sampleAt(double time)
{
    State s;
    s.sampleTime() = time;
    return s;
}

// A plausible engine state at time t (its values vary with t).
State liveSample(double t, int i)
{
    // The index i drives the counters at different rates, so their changes fall on different
    // samples: the keyframe count steps at every 4th sample, the first KLT id at every 5th and the
    // bundle adjustment stamp at every 6th. The inlier count cycles through 200 to 320 with period
    // 7.
    State s = sampleAt(t);
    s.gyroTimeFromImage() = 0.0042;
    s.liveImuFromCameraRotation()[0] = 0.01;
    s.liveImuFromCameraRotation()[1] = 0.0;
    s.liveImuFromCameraRotation()[2] = 0.0;
    s.liveImuFromCameraRotation()[3] = 1.0;
    // Nine rotation values followed by the translation; worldFromColor and deltaPoseWithLH below
    // take the same twelve-value layout.
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.01f, 0.02f, 0.03f};
    std::copy(identity, identity + 12, s.referenceImuFromCamera());
    for (int k = 0; k < 3; ++k)
        s.gyroScale()[k] = 1.0 + 0.001 * k;
    s.trackingStrategy() = 1 + i % 3;
    s.inlierCount() = 200 + 20 * (i % 7);
    s.kltReferenceIds()[0] = i / 5;
    s.kltReferenceIds()[1] = 7;
    s.keyframeCount() = i / 4;
    s.bundleAdjustmentStamp() = i / 6;
    const double pose[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.1 * i, 0, 1};
    std::copy(pose, pose + 12, s.worldFromColor());
    std::copy(pose, pose + 12, s.deltaPoseWithLH());
    s.trackingDurationMs() = 12 + i % 5;
    s.trackingPeriodMs() = 33;
    s.eoeToStartTrackingMs() = 40 + i % 9;
    s.predictionGapMs() = 30 + i % 11;
    s.predictionPeriodMs() = 1 + (i % 3) * 0.5;
    // Samples 3, 7, 11 and so on have no gyro period, so the drawn pages must cope with NAN among
    // valid values.
    s.gyroPeriodMs() = i % 4 == 3 ? NAN : 2.5;
    s.gyroPeriodSecondaryMs() = 5.0;
    s.accelPeriodMs() = 4.0;
    s.accelPeriodSecondaryMs() = 1.0;
    s.translationPredictionError100ms()[0] = 0.1f + 0.01f * float(i % 10);
    s.translationPredictionError100ms()[1] = 0.05f;
    s.translationPredictionError100ms()[2] = 0.02f;
    return s;
}

TEST(InternalStateViewTest, HistoryKeepsDistinctTimesOfTheLastTenSeconds)
{
    const double now = 1000.0;
    bv::InternalStateView view;
    // The second argument is the current time by which age is judged. Here the sample is 1 s old
    // and stays, although it would be 12 s old at now.
    view.addSample(sampleAt(now - 12.0), now - 11.0);
    view.addSample(sampleAt(now - 12.0), now - 11.0); // the same time: stored once
    ASSERT_EQ(view.history().size(), 1u);
    view.addSample(sampleAt(now - 5.0), now - 5.0);
    ASSERT_EQ(view.history().size(), 2u);
    // A sample without a time is not stored, yet what is too old goes.
    view.addSample(sampleAt(NAN), now);
    // At now the first sample is 12 s old and goes, while the one from now - 5 stays. Pruning
    // therefore runs even when the incoming sample itself is refused.
    ASSERT_EQ(view.history().size(), 1u);
    EXPECT_EQ(view.history().front().sampleTime(), now - 5.0);
    view.setPreset(7);
    EXPECT_EQ(view.preset(), 7);
}

TEST(InternalStateViewTest, EventPlotsMarkChangesAgainstTheLastReference)
{
    struct Case {
        const char* name;
        bv::InternalStateView::Event event;
        std::vector<std::array<double, 3>> values; // per sample: the field (pairs use two values)
        Points expected;
    };
    // The first sample serves just as the reference, so the expected points start at time 2, with
    // 1 for a change and 0 for none. Whole-number comparison makes 3.2 and 3.7 equal, while 4.1 is
    // a change. The KLT sample (-1, 7) is not marked although it differs, yet the return to (5, 7)
    // is. A NAN stamp after 2 counts as a change.
    const Case cases[] = {
        {"keyframes 3, 3, 4", bv::InternalStateView::Event::Keyframe, {{3, 0, 0}, {3, 0, 0}, {4, 0, 0}},
         {{2, 0}, {3, 1}}},
        {"keyframes compared as whole numbers", bv::InternalStateView::Event::Keyframe,
         {{3.2, 0, 0}, {3.7, 0, 0}, {4.1, 0, 0}}, {{2, 0}, {3, 1}}},
        {"KLT ids (5, 7), (-1, 7), (5, 7)", bv::InternalStateView::Event::KltReference,
         {{5, 7, 0}, {-1, 7, 0}, {5, 7, 0}}, {{2, 0}, {3, 1}}},
        {"bundle adjustment stamps", bv::InternalStateView::Event::BundleAdjustment,
         {{1, 0, 0}, {1, 0, 0}, {2, 0, 0}, {NAN, 0, 0}}, {{2, 0}, {3, 1}, {4, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<State> history;
        for (size_t i = 0; i < c.values.size(); ++i) {
            // Times run 1, 2, 3, which are the first coordinates of the expected points.
            State s = sampleAt(double(i + 1));
            s.keyframeCount() = c.values[i][0];
            s.bundleAdjustmentStamp() = c.values[i][0];
            s.kltReferenceIds()[0] = int64_t(c.values[i][0]);
            s.kltReferenceIds()[1] = int64_t(c.values[i][1]);
            history.push_back(s);
        }
        EXPECT_EQ(bv::InternalStateView::eventPoints(history, c.event), c.expected);
    }
}

TEST(InternalStateViewTest, ImuPageWarnsOfSaturatedAxes)
{
    State s = liveSample(1.0, 0);
    for (int k = 0; k < 3; ++k)
        s.saturationReferenceAngles()[k] = 100.0;
    s.saturationAngles()[0] = 90.0; // 10 short
    s.saturationAngles()[1] = 84.0; // 16 short
    s.saturationAngles()[2] = 98.0; // 2 short
    std::vector<std::string> lines = bv::InternalStateView::imuPageLines(s);
    // The flags in brackets are per axis: with a limit of 15 degrees, 10 short gives 0, 16 short
    // gives 1 and 2 short gives 0. The comparison covers the whole line, so the one-decimal format
    // is checked too.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "!! Saturation: 90.0 84.0 98.0 deg [0 1 0]"), lines.end());
    // A prefix test, because values follow the bracket.
    EXPECT_EQ(lines[0].rfind("Ref Cam from Imu rotation (", 0), 0u);
    // The field is in seconds and the page in milliseconds: 0.0042 becomes 4.2. The leading line
    // break belongs to the line's text.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\nGyroTimeFromImage: 4.2 ms"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\nLive Stereo Calibration Disabled? Hit 'i' to enable"),
              lines.end());

    // Within 15 degrees: no warning.
    s.saturationAngles()[1] = 86.0;
    lines = bv::InternalStateView::imuPageLines(s);
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("!!", 0) == 0; }));
}

class InternalStatePagesTest : public testing::Test
{
protected:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;

    void SetUp() override
    {
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        m_view.initializeGL();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after SetUp has skipped, so the check is needed again
        // here.
        if (!m_gl.ready())
            return;
        // Released before the error check, so that errors raised by the release are caught as
        // well, and while the context still exists.
        m_view.releaseGL();
        EXPECT_EQ(m_gl.takeGLError(), 0u);
    }
    // The framebuffer filled with one colour, then the page drawn over it.
    std::vector<uint8_t> drawPage(int32_t preset)
    {
        m_gl.bindAndClear(0.2f, 0.4f, 0.6f, 1.0f);
        m_view.renderState(preset, kWidth, kHeight);
        return m_gl.readRgba();
    }
    // The tolerance of 1 covers rounding: an alpha of 0.5 is 127.5 in bytes and may read back as
    // 127 or 128.
    static bool allPixels(const std::vector<uint8_t>& rgba, std::array<int, 4> value)
    {
        for (size_t i = 0; i < rgba.size(); i += 4)
            for (int c = 0; c < 4; ++c)
                if (std::abs(int(rgba[i + size_t(c)]) - value[size_t(c)]) > 1)
                    return false;
        return true;
    }
    void savePng(const std::vector<uint8_t>& rgba, const std::string& name) const
    {
        // Wraps the caller's buffer without copying it; the const_cast is needed by the
        // constructor's signature, and the image is just read.
        cv::Mat image(kHeight, kWidth, CV_8UC4, const_cast<uint8_t*>(rgba.data()));
        cv::Mat upright, bgra;
        // OpenGL's rows start at the bottom and a PNG's at the top.
        cv::flip(image, upright, 0);
        cv::cvtColor(upright, bgra, cv::COLOR_RGBA2BGRA);
        const std::filesystem::path folder = std::filesystem::path(MARAVEL_TEST_TMP_DIR) / "internal_state_pages";
        // imwrite does not create folders; an existing folder is no error here.
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(cv::imwrite((folder / name).string(), bgra));
    }

    // Declared before the view, so the context is created first and destroyed last.
    kvgltest::OffscreenGL m_gl{kWidth, kHeight};
    bv::InternalStateView m_view;
};

TEST_F(InternalStatePagesTest, PresetsWithoutAPageLeaveTheTargetAlone)
{
    // The time comes from the running clock, because a fixed small time could count as older than
    // ten seconds and be dropped.
    m_view.addSample(liveSample(bv::nowInSeconds(), 0));
    for (const int32_t preset : {0, 5, -1})
        EXPECT_TRUE(allPixels(drawPage(preset), {51, 102, 153, 255})) << preset;
}

TEST_F(InternalStatePagesTest, TheTrackingPageNeedsTwoSamples)
{
    m_view.addSample(liveSample(bv::nowInSeconds(), 0));
    EXPECT_TRUE(allPixels(drawPage(2), {0, 0, 0, 128})); // cleared only
    // After the page the clear alpha reads 0, not the half used for its background, so that value
    // does not leak into a later glClear.
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[3], 0.0f);
    // The other pages draw with one sample.
    for (const int32_t preset : {1, 3, 4})
        EXPECT_FALSE(allPixels(drawPage(preset), {0, 0, 0, 128})) << preset;
}

TEST_F(InternalStatePagesTest, EveryPageDrawsAndIsSavedForReview)
{
    const double now = bv::nowInSeconds();
    // Samples 0.1 s apart from now - 6.0 to now - 0.1, all inside the ten-second history.
    for (int i = 0; i < 60; ++i)
        m_view.addSample(liveSample(now - 6.0 + 0.1 * i, i), now);
    for (const int32_t preset : {1, 2, 3, 4}) {
        const std::vector<uint8_t> page = drawPage(preset);
        // Text and plots in white over the half-transparent background.
        const size_t white = size_t(std::count_if(page.begin(), page.end(), [](uint8_t b) { return b > 200; }));
        // This counts bytes, not pixels: 500 bytes are at least 125 white pixels. The background's
        // 0 and 128 stay below the threshold of 200.
        EXPECT_GT(white, 500u) << preset;
        savePng(page, "page_" + std::to_string(preset) + ".png");
    }
}

TEST(InternalStateRendererTest, RendersItsPageIntoItsOwnTarget)
{
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    // Declared after the context, so it is destroyed first; the context stays owned by the test,
    // which passes a plain pointer.
    KV::InternalStateRenderer renderer;
    renderer.renderState(); // before initialize: nothing
    EXPECT_EQ(renderer.colorTexture(), 0u);
    ASSERT_TRUE(renderer.initialize(context.get()));
    EXPECT_EQ(KV::GetCurrentGLContext(), nullptr); // the caller's (none) put back
    EXPECT_EQ(renderer.getCurrentPreset(), KV::SLAMRendererPresetNone);
    renderer.setCurrentPreset(KV::SLAMRendererPresetTiming);
    EXPECT_EQ(renderer.getCurrentPreset(), KV::SLAMRendererPresetTiming);
    const double now = bv::nowInSeconds();
    // Samples are added while no context is current.
    for (int i = 0; i < 10; ++i)
        renderer.addPontraEngineStateSample(liveSample(now - 1.0 + 0.1 * i, i));
    // initialize left no context current, so the test sets one before rendering and before
    // glGetError.
    ASSERT_TRUE(KV::SetCurrentOpenGLContext(context.get()));
    renderer.renderState();
    EXPECT_NE(renderer.colorTexture(), 0u);
    // No size was given, so this is the renderer's default.
    EXPECT_EQ(renderer.width(), 640);
    EXPECT_EQ(renderer.height(), 480);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    KV::SetCurrentOpenGLContext(nullptr);
}

} // namespace
