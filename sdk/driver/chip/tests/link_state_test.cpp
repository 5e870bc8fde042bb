#include "driver/chip/Service.h"

#include "kvtest/LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> g_events;

void recordEvent(int, int event)
{
    g_events.push_back(event);
}

const char* managerName()
{
    return "SVC_MNGR";
}

enum : int
{
    START = LINK_EVENT_START,
    TICK = LINK_EVENT_TIMER_EXPIRED,
    RX = LINK_EVENT_RX,
    STOP = LINK_EVENT_STOP,
};

struct Row
{
    const char* name;
    std::vector<int> events;
    int state;
    std::vector<int> callbacks;
    const char* logged; // a line that must appear (empty: none required)
    std::uint32_t lastStatus;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

std::vector<int> repeat(std::vector<int> events, int event, int times)
{
    events.insert(events.end(), std::size_t(times), event);
    return events;
}

const std::vector<int> kConnected = {START, RX};
const std::vector<int> kDead = repeat(kConnected, TICK, 10);
const std::vector<int> kDisconnecting = repeat(kDead, TICK, 1);

class LinkStateTest : public ::testing::TestWithParam<Row>
{
};

// The state machine on a supervised record without channels or a bound timer: the test is the
// only source of events.
TEST_P(LinkStateTest, EventSequence)
{
    const Row& row = GetParam();
    kvtest::LogCapture log;
    g_events.clear();
    SERVICEG_opsT ops;
    ops.name = managerName;
    SERVICEG_serviceT service;
    service.ops = &ops;
    service.linkSupervision = true;
    service.linkEventCb = recordEvent;
    std::uint32_t status = 0;
    for (int event : row.events)
        status = SERVICEP_linkStateMachineInvoke(&service, event);
    EXPECT_EQ(service.linkState, row.state) << SERVICEG_linkStateName(service.linkState);
    EXPECT_EQ(g_events, row.callbacks);
    EXPECT_EQ(status, row.lastStatus);
    if (*row.logged) {
        EXPECT_TRUE(log.contains(row.logged)) << row.logged;
    }
}

const Row kRows[] = {
    {"TickInInit", {TICK}, LINK_INIT, {}, "", SERVICE__ERR_ILLEGAL_STATE},
    {"StartDisconnects", {START}, LINK_DISCONNECT, {}, "", SERVICE__RET_SUCCESS},
    {"SilentTicksStayDisconnected", repeat({START}, TICK, 15), LINK_DISCONNECT, {}, "", SERVICE__RET_SUCCESS},
    {"ReplyConnects", kConnected, LINK_CONNECT, {0}, "Service SVC_MNGR Connected", SERVICE__RET_SUCCESS},
    {"StartOutsideInit", repeat(kConnected, START, 1), LINK_CONNECT, {0},
     "Link state machine: service SVC_MNGR event START, state CONNECT", SERVICE__ERR_ILLEGAL_STATE},
    {"NineSilentTicksStayConnected", repeat(kConnected, TICK, 9), LINK_CONNECT, {0}, "", SERVICE__RET_SUCCESS},
    {"TenSilentTicksDeadLink", kDead, LINK_DEAD_LINK, {0}, "Service SVC_MNGR disconnect pending (timeout)",
     SERVICE__RET_SUCCESS},
    {"NextTickDisconnecting", kDisconnecting, LINK_DISCONNECT, {0, 2}, "Service SVC_MNGR disconnecting (timeout)",
     SERVICE__RET_SUCCESS},
    {"TenMoreDisconnected", repeat(kDisconnecting, TICK, 10), LINK_DISCONNECT, {0, 2, 1},
     "Service SVC_MNGR disconnected (timeout)", SERVICE__RET_SUCCESS},
    {"ReplyRevivesDeadLink", repeat(kDead, RX, 1), LINK_CONNECT, {0}, "", SERVICE__RET_SUCCESS},
    {"ReplyAfterDisconnectReconnects", repeat(repeat(kDisconnecting, TICK, 10), RX, 1), LINK_CONNECT, {0, 2, 1, 0},
     "", SERVICE__RET_SUCCESS},
    {"StopConnected", repeat(kConnected, STOP, 1), LINK_INIT, {0, 1}, "Service SVC_MNGR Disconnected (stopped)",
     SERVICE__RET_SUCCESS},
    {"StopDeadLink", repeat(kDead, STOP, 1), LINK_INIT, {0, 1}, "Service SVC_MNGR Disconnected (stopped)",
     SERVICE__RET_SUCCESS},
    {"StopDisconnectedIsSilent", {START, STOP}, LINK_INIT, {}, "", SERVICE__RET_SUCCESS},
    {"RestartAfterStop", {START, STOP, START}, LINK_DISCONNECT, {}, "", SERVICE__RET_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Sequences, LinkStateTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
