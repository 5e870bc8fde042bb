#pragma once

// The host halves of the chip's SYSTEM, ALG, LOGGER and POS_SENSORS services.
//
// SYSTEM forwards the system requests and logs the chip's acknowledgements; ALG, LOGGER and
// POS_SENSORS queue what the chip sends while they are started, for their read functions (each
// record carries a payload buffer that the reader gives back with INU_CMDG_FREE_BUF_E). LOGGER
// also prints chip log lines into the driver log and forwards host log lines to the chip.

#include "driver/chip/Service.h"

#include <cstdint>

const SERVICEG_opsT* SYSTEMG_getOps();
const SERVICEG_opsT* ALGG_getOps();
const SERVICEG_opsT* LOGGERG_getOps();
const SERVICEG_opsT* POS_SENSORSG_getOps();

void SYSTEMG_showStats();
void LOGGERG_showStats();
bool SYSTEMG_isOpen();
bool LOGGERG_isOpen();

// Counters of the position-sensor service.
struct POS_SENSORSG_countersT
{
    std::uint32_t frames;
    std::uint32_t lost;
    std::uint32_t overflows;
    std::uint32_t timeouts;
};
POS_SENSORSG_countersT POS_SENSORSG_getCounters();
// Records waiting in the logger's and the position sensors' queues.
std::uint32_t LOGGERG_queued();
std::uint32_t POS_SENSORSG_queued();

// Request structs of the services (unpacked host forms).
struct LOGGERG_paramsT
{
    std::int32_t severity;
    std::uint8_t print;
    std::uint8_t printGp;
    std::uint8_t sendGp;
    std::uint8_t pad0;
    std::uint32_t reserved;
    std::uint8_t extra[4];
};
static_assert(sizeof(LOGGERG_paramsT) == 16, "the logger's parameters are 16 bytes");

// A record of the position sensors: the payload and the 32-byte frame header
// (sensor u16, kind u16, device time u64 at 8, four values at 16-31).
struct POS_SENSORSG_recordT
{
    MEM_POOLG_bufDescH buffer;
    std::uint8_t header[32];
};
static_assert(sizeof(POS_SENSORSG_recordT) == 40, "a position-sensor record is 40 bytes");
