// The mixed-reality engine through the shared library's public header only: its records, and an
// engine that is not initialised answering with neutral values.

#include <KV/PontraEngine.h>

#include <KV/Mesh.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(PontraEngineApiTest, RecordsAndAnUninitialisedEngine)
{
    const KV::PontraEngine::Options options;
    EXPECT_EQ(options.mode, 2);
    EXPECT_EQ(options.sceneFolderPath, nullptr);
    EXPECT_TRUE(std::isnan(KV::PontraEngine::PrivateOptions().gyroTimeOffset));

    KV::PontraEngine engine(0, 1);
    ASSERT_NE(engine.privateAPI(), nullptr);
    EXPECT_EQ(engine.privateAPI()->engine(), &engine);
    EXPECT_FALSE(engine.isInitialized());
    EXPECT_GT(KV::PontraEngine::getTimestampNow(), 0.0);

    const KV::PontraEngine::TrackerStatus status = engine.lastTrackerStatus();
    EXPECT_FALSE(status.isTrackingGood || status.isReady);
    EXPECT_TRUE(std::isnan(status.progress));
    EXPECT_TRUE(engine.lastWorldFromColorFrame().hasNan());
    EXPECT_FALSE(engine.predictCameraPose(KV::TrackerPoseFrameOfReferenceColorCamera, 0.0).isValid);
    EXPECT_EQ(engine.performanceMetrics().trackingFps, 0.0f);
    EXPECT_EQ(engine.getDenseMap().numberOfMeshes(), 0);

    // Mode 6 sets nothing up: the engine stays uninitialised.
    KV::PontraEngine::Options idle;
    idle.mode = 6;
    engine.initialize(idle, nullptr, nullptr);
    EXPECT_FALSE(engine.isInitialized());
}

} // namespace
