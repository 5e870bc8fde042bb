#pragma once

// The host halves of the chip's stream services DEPTH, VIDEO and WEBCAM: one family that differs
// only in its status module, data type, fragment header and texts.
//
// Start requests are checked on the host (the data type's service byte must name the service)
// and go on to the chip; the chip's answer, carrying the stream id, adds a sink of depth 6 to the
// service's streamer, and the answer to a stop removes it. The data-channel hook feeds every
// fragment to the streamer, which queues completed frames for the service's read function.

#include "driver/chip/Service.h"

#include <cstdint>

inline constexpr std::uint16_t kStreamSinkDepth = 6;

// The operations tables.
const SERVICEG_opsT* DEPTHG_getOps();
const SERVICEG_opsT* VIDEOG_getOps();
const SERVICEG_opsT* WEBCAMG_getOps();

// Statistics pages (only while the service is open).
void DEPTHG_showStats();
void VIDEOG_showStats();
void WEBCAMG_showStats();
bool DEPTHG_isOpen();
bool VIDEOG_isOpen();
bool WEBCAMG_isOpen();

// The sink statistics of a stream of a service (sid 3, 4 or 5); false without such a sink.
struct STREAMERG_sinkStatsT;
bool STREAMG_getSinkStats(int sid, int streamId, STREAMERG_sinkStatsT* stats);
