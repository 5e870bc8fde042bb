#pragma once

// The host library started against a simulated chip, on a driver context of the test's own.

#include "driver/chip/ChipStatus.h"
#include "driver/chip/InuHost.h"
#include "driver/chip/SvcMngr.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedChip.h"

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Link events reported by the framework (sid, event).
struct LinkEvents
{
    static std::mutex mutex;
    static std::vector<std::pair<int, int>> events;

    static void record(int sid, int event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(sid, event);
    }
    static std::vector<std::pair<int, int>> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
};

template <typename Pred>
inline bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    return kvtest::eventually(done, limit);
}

class ChipFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LinkEvents::clear();
        SVC_MNGRG_setInterfaceBinder(chip.binder());
        prepare();
        ASSERT_EQ(INUG_init(&LinkEvents::record), SVC_MNGR__RET_SUCCESS);
    }
    void TearDown() override { INUG_deinit(); }
    // Runs before the framework starts (to install services of the test's own).
    virtual void prepare() {}

    // Every pool of the framework has all its buffers back.
    void expectPoolsFree()
    {
        for (int i = 0; i < kMngrPools; ++i) {
            MEM_POOLG_handleT pool = SVC_MNGRG_getPool(i);
            EXPECT_TRUE(eventually([&] { return MEM_POOLG_getNumFree(pool) == MEM_POOLG_getNumBufs(pool); },
                                   std::chrono::milliseconds(3000)))
                << "pool " << i << ": " << MEM_POOLG_getNumFree(pool) << " of " << MEM_POOLG_getNumBufs(pool);
        }
    }

    kvtest::LogCapture log;
    kvtest::SimulatedChip chip;
};
