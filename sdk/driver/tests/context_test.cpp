#include "base/threads/ThreadName.h"
#include "driver/Context.h"
#include "driver/OsLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::driver::Context;

struct Probe
{
    static std::atomic<int> constructed;
    static std::vector<int>* order;
    int id;
};
std::atomic<int> Probe::constructed{0};
std::vector<int>* Probe::order = nullptr;

void* makeProbe(void* userData)
{
    ++Probe::constructed;
    // Widen the window in which a second thread could also find the slot empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return new Probe{static_cast<int>(reinterpret_cast<std::intptr_t>(userData))};
}

void destroyProbe(void* value)
{
    auto* probe = static_cast<Probe*>(value);
    if (Probe::order)
        Probe::order->push_back(probe->id);
    delete probe;
}

const void* fixedKey(int n)
{
    return &KCContext_slotKeys[n];
}

class ContextTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { Probe::constructed = 0; }
    // The key under test: a fixed slot or a key of the keyed map.
    const void* key() const { return GetParam() ? fixedKey(4) : static_cast<const void*>(&m_mapKey); }

    int m_mapKey = 0;
};

TEST_P(ContextTest, ConcurrentGetOrCreateConstructsOnce)
{
    Context context;
    void* seen[2] = {};
    std::thread a([&] { seen[0] = context.getOrCreateSlot(key(), makeProbe, nullptr, destroyProbe); });
    std::thread b([&] { seen[1] = context.getOrCreateSlot(key(), makeProbe, nullptr, destroyProbe); });
    a.join();
    b.join();
    EXPECT_EQ(Probe::constructed.load(), 1);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(context.getSlot(key()), seen[0]);
}

TEST_P(ContextTest, SetSameValueKeepsItAndNullDestroys)
{
    std::vector<int> destroyed;
    Probe::order = &destroyed;
    {
        Context context;
        void* value = context.getOrCreateSlot(key(), makeProbe, reinterpret_cast<void*>(7), destroyProbe);
        context.setSlot(key(), value, destroyProbe);
        EXPECT_TRUE(destroyed.empty());
        EXPECT_EQ(context.getSlot(key()), value);

        context.setSlot(key(), nullptr, nullptr);
        EXPECT_EQ(destroyed, std::vector<int>{7});
        EXPECT_EQ(context.getSlot(key()), nullptr);

        context.getOrCreateSlot(key(), makeProbe, reinterpret_cast<void*>(8), destroyProbe);
        EXPECT_EQ(Probe::constructed.load(), 2);

        // Replacing with another value destroys the previous one at once.
        context.setSlot(key(), new Probe{9}, destroyProbe);
        EXPECT_EQ(destroyed, (std::vector<int>{7, 8}));
    }
    EXPECT_EQ(destroyed, (std::vector<int>{7, 8, 9}));
    Probe::order = nullptr;
}

TEST_P(ContextTest, NullConstructorResultIsRefusedAndNothingStored)
{
    Context context;
    auto nothing = [](void*) -> void* { return nullptr; };
    try {
        context.getOrCreateSlot(key(), nothing, nullptr, destroyProbe);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "KCContextSlotConstructor should never return null!");
    }
    EXPECT_EQ(context.getSlot(key()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Keys, ContextTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FixedSlot" : "KeyedMap"; });

TEST(ContextLifetime, LastHandleDestroysFixedSlotsInOrderThenMapEntries)
{
    std::vector<int> destroyed;
    Probe::order = &destroyed;
    static int mapKey = 0;
    KCContextHandle* handle = KCContext_create();
    KCContextHandle* second = new KCContextHandle{handle->context};
    KCContext_setSlot(handle->context.get(), &mapKey, new Probe{100}, destroyProbe);
    for (int slot : {26, 3, 0, 18, 25, 7})
        KCContext_setSlot(handle->context.get(), fixedKey(slot), new Probe{slot}, destroyProbe);
    KCContext_releaseHandle(handle);
    EXPECT_TRUE(destroyed.empty()) << "another handle still holds the context";
    KCContext_releaseHandle(second);
    EXPECT_EQ(destroyed, (std::vector<int>{0, 3, 7, 18, 25, 26, 100}));
    Probe::order = nullptr;
}

TEST(ContextCurrent, ThreadWithoutContextWorksOnTheDefault)
{
    std::thread([] {
        EXPECT_FALSE(KCContext_threadHasContext());
        EXPECT_TRUE(KCContext_isDefault(KCContext_current()));

        KCContextHandle* device = KCContext_create();
        Context* deviceContext = device->context.get();
        KCContext_makeCurrent(device); // releases the handle; the thread keeps the context
        EXPECT_TRUE(KCContext_threadHasContext());
        EXPECT_EQ(KCContext_current(), deviceContext);
        EXPECT_FALSE(KCContext_isDefault(KCContext_current()));

        KCContext_makeCurrent(nullptr);
        EXPECT_TRUE(KCContext_isDefault(KCContext_current()));
    }).join();
}

TEST(ContextCurrent, ScopeRestoresTheThreadsOwnContextOnly)
{
    std::thread([] {
        KCContextHandle* device = KCContext_create();
        {
            bv::driver::ContextScope scope(device->context);
            EXPECT_EQ(KCContext_current(), device->context.get());
        }
        // The thread had no context of its own: the device's stays current.
        EXPECT_EQ(KCContext_current(), device->context.get());

        KCContextHandle* other = KCContext_create();
        {
            bv::driver::ContextScope scope(other->context);
            EXPECT_EQ(KCContext_current(), other->context.get());
        }
        EXPECT_EQ(KCContext_current(), device->context.get());
        KCContext_makeCurrent(nullptr);
        KCContext_releaseHandle(other);
        KCContext_releaseHandle(device);
    }).join();
}

TEST(ContextCurrent, OsLayerThreadsRunInTheirCreatorsContext)
{
    std::thread([] {
        KCContextHandle* device = KCContext_create();
        Context* expected = device->context.get();
        KCContext_makeCurrent(device);

        struct Seen
        {
            Context* context = nullptr;
            void* slot = nullptr;
            std::string name;
        } seen;
        void* slot = KCContext_getOrCreateSlot(expected, fixedKey(9), makeProbe, nullptr, destroyProbe);
        OS_LYRG_threadParams params;
        params.func = [](void* arg) {
            auto* out = static_cast<Seen*>(arg);
            out->context = KCContext_current();
            out->slot = KCContext_getSlot(out->context, &KCContext_slotKeys[9]);
            out->name = bv::currentThreadName();
            return 0;
        };
        params.param = &seen;
        params.name = "context-probe-thread";
        OS_LYRG_threadT* thread = OS_LYRG_createThread(&params);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(params.threadHandle, thread);
        EXPECT_EQ(OS_LYRG_waitForThread(thread), 0);
        EXPECT_EQ(seen.context, expected);
        EXPECT_EQ(seen.slot, slot);
        EXPECT_EQ(seen.name, "context-probe-t") << "names are cut to 15 bytes";
        KCContext_makeCurrent(nullptr);
    }).join();
}

} // namespace
