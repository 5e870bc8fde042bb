// The passive place recogniser: empty answers that keep none of their inputs, an empty stored
// form, and the renderer it takes from the scene renderer (sharing its GL objects, on a context
// of its own) when its settings ask for one, released with that context when replaced or
// destroyed.

#include "mapping/places/PassivePlaceRecognizer.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using bv::PassivePlaceRecognizer;
using bv::SharedRendererParameter;
using bv::SharedRendererSettings;

// The defaults have 0 in integers[3], the entry that lets setRenderContext take a renderer; the
// tests below that expect a renderer or a context depend on it.
PassivePlaceRecognizer engineRecognizer()
{
    return PassivePlaceRecognizer(SharedRendererSettings::engineDefaults(), SharedRendererParameter::engineDefaults());
}

// A live context of the GL layer can be made current; a destroyed one is refused.
bool isLiveContext(bv::OpenGLContextWrapper* context)
{
    // The probe has to switch contexts to get its answer, so the caller's context is remembered
    // first. Callers also pass pointers to contexts already destroyed, so nothing here may
    // dereference the argument.
    bv::OpenGLContextWrapper* previous = bv::currentGLContext();
    const bool live = bv::makeGLContextCurrent(context);
    // Put back whether or not the switch worked; the tests compare currentGLContext() with the
    // scene's context straight after probing.
    bv::makeGLContextCurrent(previous);
    return live;
}

} // namespace

TEST(PassivePlaceRecognizer, KeepsTheEngineRecordsAsGiven)
{
    const PassivePlaceRecognizer recognizer = engineRecognizer();
    const SharedRendererSettings& s = recognizer.state().settings();
    EXPECT_EQ(s.integers, (std::array<int32_t, 7>{0, 40, 30, 0, 500, 0, 4}));
    EXPECT_EQ(s.reals, (std::array<float, 4>{0.0f, 255.0f, 800.0f, 4000.0f}));
    EXPECT_TRUE(s.takesSharedRenderer());
    EXPECT_EQ(recognizer.state().parameter().count, 5);
    EXPECT_FALSE(recognizer.state().parameter().flag);
    EXPECT_EQ(recognizer.state().renderer(), nullptr);
    EXPECT_EQ(recognizer.state().context(), nullptr);
    EXPECT_EQ(recognizer.state().selected(), -1);
    // At least, not exactly: an unordered container may round the requested number of buckets up.
    EXPECT_GE(recognizer.state().index().bucket_count(), bv::SharedRendererState::kInitialIndexBuckets);
}

TEST(PassivePlaceRecognizer, AnswersEveryQueryEmptyAndKeepsNoInput)
{
    PassivePlaceRecognizer recognizer = engineRecognizer();
    auto grey = std::make_shared<CameraImage>();
    auto colour = std::make_shared<bv::MultiCameraColorFrame>();
    auto debug = std::make_shared<CameraImage>();
    // Weak pointers watch the images without keeping them alive. They must be taken before the
    // moves below, which leave the shared pointers empty.
    const std::weak_ptr<CameraImage> greySeen = grey, debugSeen = debug;
    const std::weak_ptr<bv::MultiCameraColorFrame> colourSeen = colour;
    DepthImage depth;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The moves hand over the only strong references. Once the call is done, an image can be alive
    // only if the recogniser stored it, which is what the expired() checks rule out.
    const bv::RelocalizerResult result =
        recognizer.relocalize(depth, std::move(grey), std::move(colour), {nan, nan, nan}, std::move(debug));

    // NaN compares unequal even to itself, so the empty poses are recognised by hasNaN() and not
    // by comparison with an expected pose.
    EXPECT_TRUE(result.cameraPose.hasNaN());
    EXPECT_TRUE(result.extrinsicPoses[0].hasNaN());
    EXPECT_TRUE(result.extrinsicPoses[1].hasNaN());
    EXPECT_EQ(result.sensorCode, -1);
    EXPECT_EQ(result.key, -1);
    EXPECT_EQ(result.timestamp, 0.0);
    EXPECT_FALSE(result.isValid());
    EXPECT_TRUE(greySeen.expired());
    EXPECT_TRUE(colourSeen.expired());
    EXPECT_TRUE(debugSeen.expired());

    EXPECT_FALSE(recognizer.hasKeyframes());
    EXPECT_FALSE(recognizer.collectsKeyframes());
    double when = 1.0, duration = 2.0;
    EXPECT_FALSE(recognizer.lastInsertionTiming(when, duration));
    EXPECT_FALSE(recognizer.lastQueryTiming(when, duration));
}

TEST(PassivePlaceRecognizer, StoresNothing)
{
    PassivePlaceRecognizer recognizer = engineRecognizer();
    bv::MemoryBlockBuffer sink;
    EXPECT_EQ(recognizer.serializedSize(), 0u);
    EXPECT_EQ(recognizer.serialize(sink), 0u);
    EXPECT_EQ(sink.position(), 0u);
    ByteBuffer source;
    // Sixteen real bytes, so the zero at offset 0 is not owed to an empty source; offset 64 lies
    // 48 bytes past the end.
    ASSERT_TRUE(source.resize(16, 0));
    EXPECT_EQ(recognizer.deserialize(source, 0), 0u);
    EXPECT_EQ(recognizer.deserialize(source, 64), 0u); // past the end: still nothing read
}

TEST(PassivePlaceRecognizer, TakesASharingRendererOnlyWhenItsSettingsAskForOne)
{
    // Declared before the renderer and so destroyed after it: the context outlives the objects
    // made on it.
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 sceneRenderer;
    // The order matters: initialize is tried only once the context is ready. A machine without
    // OpenGL skips the test and does not fail it.
    if (!gl.ready() || !sceneRenderer.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";

    {
        // The inner scope ends the recogniser's life, so the check after it sees which context is
        // current once the renderer has been released.
        PassivePlaceRecognizer recognizer = engineRecognizer();
        recognizer.setRenderContext(nullptr);
        EXPECT_EQ(recognizer.state().renderer(), nullptr);
        recognizer.setRenderContext(&sceneRenderer);
        const bv::SharedRendererState& state = recognizer.state();
        // These two must stop the test on failure, because the next lines dereference the
        // renderer.
        ASSERT_NE(state.renderer(), nullptr);
        ASSERT_NE(state.context(), nullptr);
        EXPECT_EQ(state.renderer()->context(), state.context());
        EXPECT_NE(state.context(), gl.context());
        // The same GPU mesh is drawn on both contexts.
        EXPECT_EQ(state.renderer()->gpuMesh(), sceneRenderer.gpuMesh());
        // Attaching sets up a second context, yet the caller must find its own one current
        // afterwards.
        EXPECT_EQ(bv::currentGLContext(), gl.context());
    }
    EXPECT_EQ(bv::currentGLContext(), gl.context());

    SharedRendererSettings noRenderer = SharedRendererSettings::engineDefaults();
    // The default here is 0; with 1 the same call creates neither a renderer nor a context.
    noRenderer.integers[3] = 1;
    PassivePlaceRecognizer passive(noRenderer, SharedRendererParameter::engineDefaults());
    passive.setRenderContext(&sceneRenderer);
    EXPECT_EQ(passive.state().renderer(), nullptr);
    EXPECT_EQ(passive.state().context(), nullptr);
}

TEST(PassivePlaceRecognizer, ReleasesTheRendererAndThenItsContext)
{
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 sceneRenderer;
    if (!gl.ready() || !sceneRenderer.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";

    // Held by pointer so that reset() can destroy it in mid-test, while the scene's context is
    // still there to probe from.
    auto recognizer = std::make_unique<PassivePlaceRecognizer>(SharedRendererSettings::engineDefaults(),
                                                               SharedRendererParameter::engineDefaults());
    recognizer->setRenderContext(&sceneRenderer);
    // Kept beyond the context's life, as an identity to probe and never to dereference.
    bv::OpenGLContextWrapper* first = recognizer->state().context();
    ASSERT_NE(first, nullptr);
    // Shows that the probe does answer true for this context, which gives the later false its
    // meaning.
    ASSERT_TRUE(isLiveContext(first));

    // A second attachment keeps only the new pair: the first context is gone.
    recognizer->setRenderContext(&sceneRenderer);
    bv::OpenGLContextWrapper* second = recognizer->state().context();
    ASSERT_NE(second, nullptr);
    // The probe goes by address, so this holds only while the second context lies at another
    // address than the first.
    EXPECT_FALSE(isLiveContext(first));
    EXPECT_TRUE(isLiveContext(second));
    EXPECT_EQ(bv::currentGLContext(), gl.context());

    recognizer.reset();
    EXPECT_FALSE(isLiveContext(second));
    EXPECT_EQ(bv::currentGLContext(), gl.context());
    // The scene renderer's own objects survive the sharing renderer.
    EXPECT_TRUE(sceneRenderer.gpuMesh() != nullptr);
    // Read last, with the scene's context current again, so errors left on it by the release are
    // seen too.
    EXPECT_EQ(gl.takeGLError(), 0u);
}
