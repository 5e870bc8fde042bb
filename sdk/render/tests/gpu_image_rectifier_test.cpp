// The GL rectifier: identity meshes, half-size outputs at the threshold, asynchronous reads
// completed by poll and wait (on another thread), pool growth, refused small sources on guarded
// pages, and agreement with the CPU warp through the preprocessor on a fisheye rig.

#include "render/processing/GpuImageRectifier.h"

#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"
#include "render/gl/GLFrameFence.h"
#include "render/processing/ReadbackRequest.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using bv::GpuImageRectifier;

namespace {

// A camera whose warp grid maps every target point onto itself: rectification is a copy.
std::shared_ptr<RectifiedCameraModel> identityCamera(int width, int height)
{
    auto model = std::make_shared<RectifiedCameraModel>();
    model->target = KV::Intrinsics(width, height, 200.0f, 200.0f, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
    model->fisheye.setKBIntrinsics(200.0f, 200.0f, width / 2.0f, height / 2.0f, 0, 0, 0, 0, width, height);
    // The non-zero first entry lets a test see that the pose reaches the output's metadata.
    const float pose[7] = {0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    std::copy(pose, pose + 7, model->pose);
    // Nine nodes make eight equal steps from 0 to the full width and height. For a 64 × 48 camera
    // the nodes are 8 columns and 6 rows apart, and the last one lies at 64, 48, the outer edge
    // rather than the last pixel. The order is row by row, x before y.
    constexpr int kNodes = 9;
    model->gridColumns = model->gridRows = kNodes;
    for (int j = 0; j < kNodes; ++j)
        for (int i = 0; i < kNodes; ++i) {
            model->grid.push_back(float(i) * float(width) / float(kNodes - 1));
            model->grid.push_back(float(j) * float(height) / float(kNodes - 1));
        }
    return model;
}

// Neighbouring pixels differ by 7 across and 13 down, modulo 251, so a shift by one row or column
// changes the bytes. The seed adds 31 each, which tells images of the same size apart.
std::shared_ptr<CameraImage> patternImage(int width, int height, int seed)
{
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image->pixels.data()[y * image->stride + x] = uint8_t((x * 7 + y * 13 + seed * 31) % 251);
    // The focal length of 1 differs from the cameras' 200, so output that kept the source's
    // intrinsics would fail the metadata checks.
    image->metadata.intrinsics = KV::Intrinsics(width, height, 1, 1, 0, 0, 0, 0, 0, 0, 0);
    return image;
}

// A fence whose GPU finishes when the test says: query(0) answers pending until released; a
// query with a timeout waits for the release.
class ScriptedFence : public bv::GLFrameFence
{
public:
    using GLFrameFence::GLFrameFence;
    void place() override { m_placed = true; }
    State query(uint64_t timeout) override
    {
        // Counted before any early return, so a test can tell whether a later poll reached the
        // fence at all.
        ++queries;
        std::unique_lock<std::mutex> lock(m_gate);
        if (!m_placed)
            return NotPlaced;
        // The length of the timeout is ignored: a non-zero one blocks until release, so a test
        // that waits without ever releasing would hang. The wait gives up m_gate, which lets
        // release take it.
        if (timeout > 0)
            m_released.wait(lock, [this] { return m_open; });
        return m_open ? Signalled : Pending;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_gate);
        // Set under the same mutex the waiter checks it with. Otherwise the release could fall
        // between the check and the sleep, and the wake-up would be lost. The flag stays set, so a
        // query after the release returns at once.
        m_open = true;
        m_released.notify_all();
    }
    std::atomic<int> queries{0};

private:
    std::mutex m_gate;
    std::condition_variable m_released;
    bool m_open = false;
    std::atomic<bool> m_placed{false};
};

// Compares row by row and only the visible width, because the two images may have different
// strides and padding bytes carry no meaning.
bool sameRows(const CameraImage& a, const CameraImage& b)
{
    if (a.width != b.width || a.height != b.height)
        return false;
    for (int y = 0; y < a.height; ++y)
        if (std::memcmp(a.pixels.data() + y * a.stride, b.pixels.data() + y * b.stride, size_t(a.width)) != 0)
            return false;
    return true;
}

struct RectifierFixture : ::testing::Test
{
    // As a fixture member the context outlives the rectifiers, which are locals of the test bodies
    // and so are destroyed first.
    kvgltest::OffscreenGL gl{4, 4};
    bv::MultiCameraColorFrame frame;
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the bodies need no check of
        // their own.
        if (!gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
    }
};

using GpuImageRectifierTest = RectifierFixture;

} // namespace

TEST_F(GpuImageRectifierTest, IdentityMeshesReturnTheInputWithTheCamerasMetadata)
{
    const RectifiedCameraModels cameras = {identityCamera(64, 48), identityCamera(30, 22)};
    GpuImageRectifier rectifier(cameras, GpuRectifierParameters());
    ASSERT_TRUE(rectifier.ready());
    const std::vector<std::shared_ptr<CameraImage>> sources = {patternImage(64, 48, 1), patternImage(30, 22, 2)};
    const GpuRectifier::Output output = rectifier.process(frame, sources);
    ASSERT_EQ(output.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(output[i]);
        EXPECT_GE(rectifier.lastReadbackIds()[i], 1);
        ASSERT_TRUE(output[i]->preReadCallback);
        // The pixels arrive asynchronously; this hook completes the read, so it has to run before
        // they are compared.
        output[i]->preReadCallback(); // the wait hook
        EXPECT_TRUE(sameRows(*output[i], *sources[i]));
        EXPECT_EQ(output[i]->metadata.intrinsics, cameras[i]->target);
        EXPECT_FLOAT_EQ(output[i]->metadata.cameraPose[0], 0.1f);
        // The hook has already completed the read, so a poll now reports it done.
        EXPECT_TRUE(rectifier.lastImages()[i]->poll());
    }
}

TEST_F(GpuImageRectifierTest, OwnContextLeavesTheCallersCurrentAndNewSourceSizesGetTargets)
{
    // The last argument makes the rectifier work in a context of its own, which it must put aside
    // again after construction and after each process call.
    GpuImageRectifier rectifier({identityCamera(32, 24)}, GpuRectifierParameters(), false);
    ASSERT_TRUE(rectifier.ready());
    EXPECT_EQ(bv::currentGLContext(), gl.context());
    // Construction already makes the targets for the camera's own 32 × 24; the 40 × 30 source then
    // adds a second size.
    EXPECT_EQ(rectifier.targetSizeCount(), 1u);
    // A larger source: its top-left rectified-size window is warped into targets of its size,
    // made on first use.
    const auto source = patternImage(40, 30, 6);
    const GpuRectifier::Output output = rectifier.process(frame, {source});
    EXPECT_EQ(bv::currentGLContext(), gl.context());
    ASSERT_TRUE(output[0]);
    EXPECT_EQ(rectifier.targetSizeCount(), 2u);
    output[0]->preReadCallback();
    EXPECT_EQ(output[0]->width, 40);
    EXPECT_EQ(output[0]->height, 30);
    // The image takes the source's size, while the intrinsics still describe the camera's
    // 32-pixel-wide target.
    EXPECT_EQ(output[0]->metadata.intrinsics.width, 32);
}

TEST_F(GpuImageRectifierTest, HalfSizeImageOnlyAboveTheThreshold)
{
    struct Case
    {
        int width;
        bool half;
    };
    // The comparison is strict: a width equal to the threshold of 40 gives no half-size image, 41
    // does.
    for (const Case c : {Case{40, false}, Case{41, true}}) {
        SCOPED_TRACE(c.width);
        GpuRectifierParameters parameters;
        parameters.halfSizeOutput = true;
        parameters.halfSizeThreshold = 40;
        GpuImageRectifier rectifier({identityCamera(c.width, 30)}, parameters);
        ASSERT_TRUE(rectifier.ready());
        const auto source = patternImage(c.width, 30, 3);
        const GpuRectifier::Output output = rectifier.process(frame, {source});
        ASSERT_TRUE(output[0]);
        const auto& images = rectifier.lastImages()[0];
        ASSERT_TRUE(images);
        EXPECT_EQ(bool(images->halfRead), c.half);
        // Completes the pending reads; the pixel comparisons below need both images filled.
        images->wait();
        // With a half-size image the output is that one, and the full-size image is still
        // available through the record.
        EXPECT_EQ(output[0] == images->full, !c.half);
        EXPECT_TRUE(sameRows(*images->full, *source));
        if (c.half) {
            // Integer division drops the odd column: 41 becomes 20. The focal length scales by the
            // real ratio, 200 · 20 / 41 ≈ 97.6, not by one half.
            EXPECT_EQ(output[0]->width, c.width / 2);
            EXPECT_EQ(output[0]->height, 15);
            EXPECT_EQ(output[0]->metadata.intrinsics.width, c.width / 2);
            EXPECT_NEAR(output[0]->metadata.intrinsics.fx, 200.0f * float(c.width / 2) / float(c.width), 1e-3f);
            // Each half-size pixel is the mean of its 2×2 block.
            const uint8_t* s = source->pixels.data();
            // For the 41-wide source with seed 3 the block is 93, 100, 106 and 113, so the mean is
            // 103. One grey level is allowed for rounding.
            const float mean = (s[0] + s[1] + s[source->stride] + s[source->stride + 1]) / 4.0f;
            EXPECT_NEAR(output[0]->pixels.data()[0], mean, 1.0f);
        }
    }
}

TEST_F(GpuImageRectifierTest, PollBeforeTheFenceIsEmptyAWaitElsewhereFillsALaterPollNeedsNoGL)
{
    GpuImageRectifier rectifier({identityCamera(32, 24)}, GpuRectifierParameters());
    ASSERT_TRUE(rectifier.ready());
    std::shared_ptr<ScriptedFence> fence;
    // The factory runs inside process, so fence is null until then. It is captured by reference,
    // which is why it must outlive the call.
    rectifier.setFenceFactory([&fence](const std::shared_ptr<bv::GLContextGuard>& guard) {
        fence = std::make_shared<ScriptedFence>(guard);
        return fence;
    });
    const auto source = patternImage(32, 24, 4);
    const GpuRectifier::Output output = rectifier.process(frame, {source});
    ASSERT_TRUE(output[0] && fence);
    const auto images = rectifier.lastImages()[0];

    // The fence is placed but not released, so the poll finds it pending and must return without
    // blocking or filling any pixels.
    EXPECT_FALSE(images->poll());
    EXPECT_TRUE(output[0]->pixels.empty());

    bool filled = false;
    // This thread never makes a GL context current, so the wait must manage without the caller
    // providing one.
    std::thread consumer([&] {
        output[0]->preReadCallback(); // blocks in the fence until released
        filled = sameRows(*output[0], *source);
    });
    // May come before or after the consumer reaches the fence; the flag stays set, so either order
    // completes.
    fence->release();
    consumer.join();
    // Written by the consumer without a lock; the join before this line makes the read well
    // ordered.
    EXPECT_TRUE(filled);

    const int queries = fence->queries;
    EXPECT_TRUE(images->poll());
    EXPECT_EQ(fence->queries, queries); // answered from the done flag
    // A completed record answers on a thread with no current context as well, since it no longer
    // asks GL.
    std::thread([&] { EXPECT_TRUE(images->poll()); }).join();
}

TEST_F(GpuImageRectifierTest, SevenOutstandingReadsGrowThePoolToSeven)
{
    GpuRectifierParameters parameters;
    parameters.poolSize = 6;
    GpuImageRectifier rectifier({identityCamera(16, 16)}, parameters);
    ASSERT_TRUE(rectifier.ready());
    EXPECT_EQ(rectifier.readbackBufferCount(), 6u);
    // Holding the images keeps their buffers in use. With six in the pool, the seventh read finds
    // none free and has to add one.
    std::vector<std::shared_ptr<CameraImage>> held;
    std::vector<int32_t> ids;
    for (int i = 0; i < 7; ++i) {
        held.push_back(rectifier.process(frame, {patternImage(16, 16, i)})[0]);
        ids.push_back(rectifier.lastReadbackIds()[0]);
    }
    EXPECT_EQ(rectifier.readbackBufferCount(), 7u);
    // unique removes only neighbouring duplicates, so the ids have to be sorted first.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()); // seven distinct buffers
    // Completed and let go, a buffer is reused by the next read.
    held[0]->preReadCallback();
    EXPECT_EQ(held[0]->pixels.data()[1], patternImage(16, 16, 0)->pixels.data()[1]);
    // Only the first read was completed; the count staying at 7 after the next read shows that a
    // buffer came back.
    held.clear();
    rectifier.process(frame, {patternImage(16, 16, 9)});
    EXPECT_EQ(rectifier.readbackBufferCount(), 7u);
}

TEST_F(GpuImageRectifierTest, MissingCamerasAndSourcesGiveNullEntries)
{
    // Entries are matched by index, so a missing camera or source leaves a null in its place and
    // the others do not move up. A null entry has the readback id −1.
    GpuImageRectifier rectifier({nullptr, identityCamera(16, 12), identityCamera(16, 12)}, GpuRectifierParameters());
    ASSERT_TRUE(rectifier.ready());
    const auto source = patternImage(16, 12, 8);
    const GpuRectifier::Output output = rectifier.process(frame, {source, source, nullptr});
    ASSERT_EQ(output.size(), 3u);
    EXPECT_FALSE(output[0]);
    EXPECT_FALSE(output[2]);
    ASSERT_TRUE(output[1]);
    output[1]->preReadCallback();
    EXPECT_TRUE(sameRows(*output[1], *source));
    EXPECT_EQ(rectifier.lastReadbackIds()[0], -1);
    EXPECT_EQ(rectifier.lastReadbackIds()[2], -1);
}

TEST_F(GpuImageRectifierTest, SourceSmallerThanItsCameraIsRefusedWithoutReadingPastIt)
{
    constexpr int kWidth = 64, kHeight = 32;
    const long page = sysconf(_SC_PAGESIZE);
    // Pixels that end exactly where an inaccessible page begins.
    const size_t span = 4 * size_t(page);
    auto* region = static_cast<uint8_t*>(mmap(nullptr, span + size_t(page), PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(mprotect(region + span, size_t(page), PROT_NONE), 0);
    auto guarded = [&](int width, int height, int64_t stride) {
        auto image = std::make_shared<CameraImage>();
        // The last row has no padding after it. For the padded case that is 88 · 31 + 64 = 2792
        // bytes, while reading whole strides for all 32 rows would take 2816 and run 24 bytes into
        // the protected page.
        const uint64_t bytes = uint64_t(stride) * uint64_t(height - 1) + uint64_t(width);
        uint8_t* start = region + span - bytes;
        for (uint64_t k = 0; k < bytes; ++k)
            start[k] = uint8_t(k % 199);
        image->pixels.wrap(start, bytes, bytes);
        image->width = width;
        image->height = height;
        image->stride = stride;
        return image;
    };

    GpuImageRectifier rectifier({identityCamera(kWidth, kHeight), identityCamera(kWidth, kHeight)},
                                GpuRectifierParameters());
    ASSERT_TRUE(rectifier.ready());
    struct Case
    {
        const char* name;
        int width;
        int height;
        int64_t stride;
        bool accepted;
    };
    // One column group or a single row too few is enough to refuse a source. Padding is no reason
    // to refuse, provided that reading stops at the visible width of the last row.
    const Case cases[] = {{"narrower", kWidth - 8, kHeight, kWidth - 8, false},
                          {"shorter", kWidth, kHeight - 1, kWidth, false},
                          {"exact, packed", kWidth, kHeight, kWidth, true},
                          {"exact, padded rows", kWidth, kHeight, kWidth + 24, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = guarded(c.width, c.height, c.stride);
        const auto other = patternImage(kWidth, kHeight, 5);
        const GpuRectifier::Output output = rectifier.process(frame, {source, other});
        ASSERT_EQ(output.size(), 2u);
        EXPECT_EQ(bool(output[0]), c.accepted);
        // A refused source leaves a negative id, the same sign a missing one gives.
        EXPECT_EQ(rectifier.lastReadbackIds()[0] >= 0, c.accepted);
        ASSERT_TRUE(output[1]); // the other camera goes on
        output[1]->preReadCallback();
        EXPECT_TRUE(sameRows(*output[1], *other));
        if (c.accepted) {
            output[0]->preReadCallback();
            EXPECT_TRUE(sameRows(*output[0], *source));
        }
    }
    munmap(region, span + size_t(page));
}

TEST_F(GpuImageRectifierTest, HooksRacingOnManyThreadsCompleteEachReadOnceAndReleaseAnywhere)
{
    GpuRectifierParameters parameters;
    // Three frames of two cameras leave six reads outstanding, so a pool that starts at 2 has to
    // grow to 6.
    parameters.poolSize = 2;
    GpuImageRectifier rectifier({identityCamera(24, 16), identityCamera(24, 16)}, parameters);
    ASSERT_TRUE(rectifier.ready());
    constexpr int kFrames = 3, kThreads = 4;
    std::vector<std::shared_ptr<bv::RectifiedImages>> records;
    std::vector<std::shared_ptr<CameraImage>> sources;
    for (int f = 0; f < kFrames; ++f) {
        const auto a = patternImage(24, 16, 2 * f), b = patternImage(24, 16, 2 * f + 1);
        rectifier.process(frame, {a, b});
        // The records keep the images and their buffers in use after lastImages moves on to the
        // next frame.
        for (const auto& images : rectifier.lastImages())
            records.push_back(images);
        sources.push_back(a);
        sources.push_back(b);
    }
    const size_t buffers = rectifier.readbackBufferCount();
    EXPECT_EQ(buffers, size_t(2 * kFrames));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < records.size(); ++k) {
                // Each thread starts at its own number: thread 3 begins with record 3 of 6 and
                // wraps round. The threads so meet on the same records at different moments, some
                // polling while others wait.
                const auto& images = records[(k + size_t(t)) % records.size()];
                // A false poll only means not finished yet; after the wait the pixels must be
                // complete, whichever thread did the work.
                if (!images->poll())
                    images->wait();
                if (!sameRows(*images->full, *sources[(k + size_t(t)) % records.size()]))
                    ++mismatches;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Let go of the images on another thread: the buffers are unmapped there and come back.
    std::thread([&] { records.clear(); }).join();
    rectifier.process(frame, {sources[0], sources[1]});
    rectifier.lastImages()[0]->wait();
    EXPECT_TRUE(sameRows(*rectifier.lastImages()[0]->full, *sources[0]));
    // The two new reads fit into returned buffers. A growing count would mean that buffers
    // released on the other thread were lost.
    EXPECT_EQ(rectifier.readbackBufferCount(), buffers);
}
