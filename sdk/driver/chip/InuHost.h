#pragma once

// The entry of the chip host library: starts and stops the service framework, opens and closes
// the chip's services by id, reads a service's next received buffer and runs host ioctls.
//
// Service ids are 0 to 9; id 0, the service manager, is opened by INUG_init and cannot be opened or
// closed here. Opens are counted: a service opened twice needs two closes before the close request
// goes to the chip. The entry holds no lock of its own: the driver opens and closes services from
// its start-up and clean-up paths and reads each service from one thread.

#include "driver/chip/Service.h"

#include <cstdint>

inline constexpr std::uint32_t INUG_SERVICE_MNGR_E = 0;
inline constexpr std::uint32_t kInuReadTimeoutMs = 250;

using INUG_serviceH = SERVICEG_serviceT*;

// What a read hands back: the received buffer (give it back with INU_CMDG_FREE_BUF_E), its data
// and length, the header fields the stream services pass on, and optional service metadata.
struct INUG_rcvDescT
{
    MEM_POOLG_bufDescH buffer = nullptr;
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    std::uint16_t field4 = 0;
    std::uint32_t field20 = 0;
    std::uint64_t field24 = 0;
    std::uint32_t reserved = 0;
    void* metadata = nullptr;
    std::uint32_t streamId = 0; // in: the stream to read
};

std::uint32_t INUG_init(SERVICEG_linkEventCb eventCb);
std::uint32_t INUG_deinit();
std::uint32_t INUG_open(INUG_serviceH* handle, std::uint32_t sid);
std::uint32_t INUG_close(INUG_serviceH handle, bool force);
std::uint32_t INUG_read(INUG_serviceH handle, INUG_rcvDescT* descriptor);
// Runs a host ioctl with the payload size fixed for the code.
std::uint32_t INUG_ioctl(INUG_serviceH handle, std::uint32_t code, void* payload);
// Outstanding opens of a service (for diagnostics).
int INUG_openCount(std::uint32_t sid);
