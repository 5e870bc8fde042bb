// How a local bundle adjustment run is composed: the component list by request mode and
// configuration, the per-class pools components come from and return to, and the lookup of the
// pose component.

#include "local_ba_fixture.h"

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"

#include "base/pools/ObjectPool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bv::PoolRegistry;
using bv::SparseConfig;
using bv::slam::LocalBaComponent;
using bv::slam::LocalBaComponentList;
using bv::slam::LocalBaInertialComponent;
using bv::slam::LocalBaPoseComponent;
using bv::slam::composeLocalBaCreations;
using bv::slam::createLocalBaComponent;
using bv::slam::createLocalBaComponents;
using bv::slam::findPoseComponent;
using bv::slam::kLocalBaLocalWindow;
using bv::slam::kLocalBaPoseGraph;
using bv::slam::kLocalBaPoseKind;

std::vector<int32_t> kindsOf(const LocalBaComponentList& components)
{
    std::vector<int32_t> kinds;
    for (const auto& component : components)
        kinds.push_back(component ? component->kind() : -1);
    return kinds;
}

TEST(LocalBaComposition, ListFollowsRequestModeAndConfiguration)
{
    struct Case {
        const char* name;
        int32_t requestMode;
        int32_t sensorMode;
        int32_t inertialWindow;
        bool lines;
        bool linesGlobalOff;
        std::vector<int32_t> creations;
        std::vector<int32_t> kinds;
    };
    const Case cases[] = {
        {"pose graph ignores the other settings", 4, 2, 1, true, false, {2, 6}, {2, 6}},
        {"points", 2, 1, 0, false, false, {2, 0}, {2, 0}},
        {"depth points", 2, 0, 0, false, false, {2, 1}, {2, 1}},
        {"stereo points (sensor 2)", 2, 2, 0, false, false, {2, 5}, {2, 1}},
        {"stereo points (sensor 3)", 2, 3, 0, false, false, {2, 5}, {2, 1}},
        {"inertial before the points", 2, 1, 3, false, false, {2, 3, 0}, {2, 3, 0}},
        {"lines last", 2, 1, 1, true, false, {2, 3, 0, 4}, {2, 3, 0, 4}},
        {"local window keeps lines off globally", 2, 1, 0, true, true, {2, 0, 4}, {2, 0, 4}},
        {"global run without lines", 3, 1, 0, true, true, {2, 0}, {2, 0}},
        {"global run with lines", 3, 1, 0, true, false, {2, 0, 4}, {2, 0, 4}},
        {"follow-up run", 5, 0, 0, false, false, {2, 1}, {2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SparseConfig config;
        config.sensorMode = c.sensorMode;
        config.inertialWindow = c.inertialWindow;
        config.lineLandmarks = c.lines;
        config.lineLandmarksGlobalOff = c.linesGlobalOff;
        EXPECT_EQ(composeLocalBaCreations(config, c.requestMode), c.creations);
        PoolRegistry pools;
        EXPECT_EQ(kindsOf(createLocalBaComponents(config, c.requestMode, pools)), c.kinds);
    }
}

TEST(LocalBaComposition, UnknownSensorModeThrowsBeforeAnyComponentIsMade)
{
    SparseConfig config;
    config.sensorMode = 4;
    PoolRegistry pools;
    try {
        createLocalBaComponents(config, kLocalBaLocalWindow, pools);
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_EQ(std::string(error.what()), "invalid map<K, T> key");
    }
    EXPECT_EQ(pools.poolCount(), 0u);
    // The pose graph does not read the sensor mode.
    EXPECT_EQ(composeLocalBaCreations(config, kLocalBaPoseGraph), (std::vector<int32_t>{2, 6}));
}

TEST(LocalBaComposition, CreationNumbersOutsideTheTableGiveNoComponent)
{
    PoolRegistry pools;
    for (const int32_t creation : {-1, 7, 100})
        EXPECT_EQ(createLocalBaComponent(creation, pools), nullptr) << creation;
    for (int32_t creation = 0; creation <= 6; ++creation)
        EXPECT_NE(createLocalBaComponent(creation, pools), nullptr) << creation;
}

TEST(LocalBaPools, ReleasingTheLastHandleResetsTheComponentAndReturnsItFirst)
{
    PoolRegistry pools;
    std::shared_ptr<LocalBaComponent> first = createLocalBaComponent(3, pools);
    auto* inertial = dynamic_cast<LocalBaInertialComponent*>(first.get());
    ASSERT_NE(inertial, nullptr);
    auto pool = pools.poolFor<LocalBaInertialComponent>();
    EXPECT_EQ(pool->freeCount(), 0u); // the pool's ready object was handed out

    // A second holder keeps the component out of the pool and unreset.
    std::shared_ptr<LocalBaComponent> copy = first;
    std::shared_ptr<LocalBaComponent> other = createLocalBaComponent(3, pools);
    ASSERT_NE(other.get(), first.get());
    inertial->factorOption = 0;
    first.reset();
    EXPECT_EQ(inertial->factorOption, 0);
    EXPECT_EQ(pool->freeCount(), 0u);

    copy.reset();
    EXPECT_EQ(inertial->factorOption, LocalBaInertialComponent::kDefaultFactorOption);
    EXPECT_EQ(pool->freeCount(), 1u);
    std::shared_ptr<LocalBaComponent> again = createLocalBaComponent(3, pools);
    EXPECT_EQ(again.get(), inertial);
    EXPECT_EQ(pool->pooledCount(), 2u);
}

TEST(LocalBaPools, PoseComponentComesBackEmpty)
{
    localba::WindowWorld window(3);
    SparseConfig config;
    std::shared_ptr<LocalBaComponent> handle =
        createLocalBaComponent(2, *window.world.scratchPools);
    auto* pose = dynamic_cast<LocalBaPoseComponent*>(handle.get());
    ASSERT_NE(pose, nullptr);
    ASSERT_TRUE(pose->addNode(localba::frameId(1, 1), true, config, window.world, false));
    handle.reset();
    EXPECT_TRUE(pose->nodes().empty());
    EXPECT_FALSE(pose->newestNodeId().isValid());
    EXPECT_EQ(createLocalBaComponent(2, *window.world.scratchPools).get(), pose);
}

TEST(LocalBaComposition, FindPoseComponentTakesTheFirstKindTwo)
{
    PoolRegistry pools;
    auto journal = std::make_shared<localba::Journal>();
    localba::ScriptedSettings poseKindDouble;
    poseKindDouble.kind = kLocalBaPoseKind;

    const LocalBaComponentList withoutPose = {createLocalBaComponent(0, pools),
                                              createLocalBaComponent(6, pools)};
    EXPECT_EQ(findPoseComponent(withoutPose), nullptr);
    EXPECT_EQ(findPoseComponent({}), nullptr);

    // Kind 2 that is not the pose class: empty.
    const LocalBaComponentList impostor = {
        std::make_shared<localba::ScriptedComponent>("x", journal, poseKindDouble)};
    EXPECT_EQ(findPoseComponent(impostor), nullptr);

    const std::shared_ptr<LocalBaComponent> pose = createLocalBaComponent(2, pools);
    const LocalBaComponentList later = {createLocalBaComponent(3, pools), pose,
                                        createLocalBaComponent(2, pools)};
    EXPECT_EQ(findPoseComponent(later).get(), pose.get());
}

} // namespace
