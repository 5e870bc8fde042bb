#pragma once

// The service manager: builds the host side of the chip's service framework from fixed tables
// (ten buffer pools, four connections, nineteen channels, ten services, in that order) and tears
// it down in the reverse order. As service id 0 it answers the open-service and close-service
// requests through which the other services are opened on both sides of the link, and it runs the
// link supervision.

#include "driver/chip/ConnLayer.h"
#include "driver/chip/Service.h"

#include <cstdint>

inline constexpr std::uint32_t SVC_MNGR__RET_SUCCESS = 0x01010000;
inline constexpr std::uint32_t SVC_MNGR__ERR_INVALID_ARGS = 0x01010002;
inline constexpr std::uint32_t SVC_MNGR__ERR_OUT_OF_MEM = 0x01010003;
inline constexpr std::uint32_t SVC_MNGR__ERR_CREATE_GP_HOST_CONNECTION_FAIL = 0x01010017;

inline constexpr int kMngrPools = 10;
inline constexpr std::uint32_t kSvcMngrOpenService = 2;
inline constexpr std::uint32_t kSvcMngrCloseService = 3;
inline constexpr std::uint32_t kSvcMngrChipRequest = 18;

// The binder of the four connections' interfaces (interface k + 1 for connection k). Kept across
// init and de-init; set before SVC_MNGRG_init.
void SVC_MNGRG_setInterfaceBinder(const CONN_LYRG_interfaceBinderT& binder);
// True once an interface binder was set in the current context.
bool SVC_MNGRG_hasInterfaceBinder();
// Replaces the operations of a service row (by sid) from the next SVC_MNGRG_init on; null restores
// the placeholder. The manager's own row cannot be replaced.
void SVC_MNGRG_setServiceOps(int sid, const SERVICEG_opsT* ops);

std::uint32_t SVC_MNGRG_init(SERVICEG_linkEventCb linkEventCb);
void SVC_MNGRG_deInit();
void SVC_MNGRG_showStats();
// Row of the service with that sid, 10 when none.
int SVC_MNGRP_sid2Idx(int sid);
SERVICEG_serviceT* SVC_MNGRG_getService(int sid);
std::uint32_t SVC_MNGRG_hostOpen(SERVICEG_handlerFrameT* frame);
std::uint32_t SVC_MNGRG_hostIoctl(SERVICEG_handlerFrameT* frame);

// The running framework's parts (null when not built).
CONN_LYRG_handleT SVC_MNGRG_getConnection(int index);
MEM_POOLG_handleT SVC_MNGRG_getPool(int index);
