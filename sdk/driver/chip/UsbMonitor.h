#pragma once

// The vision chip's boot-ROM monitor on USB interface 0: read, write and jump requests with their
// acknowledgements (32-bit little-endian words), and boot detection (a small program run on the
// chip that leaves the sensor's production data in chip memory).

#include <cstdint>

// Largest data part of one monitor chunk.
inline constexpr std::uint32_t kMonitorChunkBytes = 256;
// Production data: validity word and record.
inline constexpr std::uint32_t kProductionDataAddress = 0x02030000;
inline constexpr std::uint32_t kProductionRecordAddress = 0x02030004;
inline constexpr std::uint32_t kProductionRecordBytes = 659;
inline constexpr std::uint32_t kProductionDataValid = 218;
// Detection programs are loaded and started here; their status word reads 2 when done.
inline constexpr std::uint32_t kDetectionProgramAddress = 0x02020000;
inline constexpr std::uint32_t kDetectionStatusRegister = 0x08020108;
inline constexpr std::uint32_t kDetectionDone = 2;
// Chip versions.
inline constexpr std::uint32_t kChipVersionNu3000 = 0x30000001;
inline constexpr std::uint32_t kChipVersionNu4000 = 0x40000000;

// Monitor status: success, or failure of a request.
inline constexpr int kMonitorFailed = 7;

struct BootDetectProductionRecord
{
    std::int32_t bootId;
    char serial[128];
    char manufacturer[128];
    char model[128];
    char fourth[128];
};

// Reads `length` bytes from chip memory; 0, or 7 when a request or its answer fails (an answer
// shorter or longer than asked for fails too).
int inu_usb_monitor_read(std::uint32_t address, void* buffer, std::uint32_t length,
                         std::uint32_t* bytesRead);
int inu_usb_monitor_write(std::uint32_t address, const void* data, std::uint32_t length);
int inu_usb_monitor_jump(std::uint32_t address);

// Runs the detection program of the chip version: 0, or -1 (access failure, unknown version,
// or no result within the detection bound).
int inu_bootdetect_init(std::uint32_t chipVersion);
// The boot id from the production data (0 when there is none).
int inu_bootdetect_get_bootid(bool bootfix);
// Reads the production record when the validity word says it is there; otherwise boot id 0 and
// "unknown" texts. 0, or 1 when the read fails.
int bootdetect_read_production_data(BootDetectProductionRecord* record, std::uint32_t address,
                                    std::uint32_t validity);

// The detection programs carried by the driver (one per chip version); null for other versions.
const std::uint8_t* bootdetect_program(std::uint32_t chipVersion, std::uint32_t* size);
