#include "driver/chip/UsbMonitor.h"

#include "driver/DriverLog.h"
#include "driver/OsLayer.h"
#include "driver/chip/UsbBulk.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kMonitorInterface = 0;
constexpr std::uint32_t kReadRequest = 0x100, kReadAnswer = 0x103;
constexpr std::uint32_t kWriteRequest = 0x120, kWriteAnswer = 0x123;
constexpr std::uint32_t kJumpRequest = 0x310, kJumpAnswer = 0x313;
// Zero bytes that follow the jump address in a jump request.
constexpr std::uint32_t kJumpPaddingBytes = 256;
// Answer words: code, length, error code.
constexpr std::uint32_t kAnswerHeaderBytes = 12;
// One read answer is received into a buffer of this size.
constexpr std::uint32_t kReadAnswerBufferBytes = 4096;
// Detection status polls, 50 ms apart: a chip that never finishes fails after about 5 s.
constexpr int kDetectionMaxPolls = 100;
constexpr std::uint32_t kDetectionPollUs = 50000;

// Placeholder detection programs, one per chip version, of the sizes the chips expect. The real
// programs are chip machine code shipped with the sensor's boot files.
constexpr std::uint32_t kNu3000DetectionBytes = 7452;
constexpr std::uint32_t kNu4000DetectionBytes = 460;
const std::array<std::uint8_t, kNu3000DetectionBytes> kNu3000Detection{};
const std::array<std::uint8_t, kNu4000DetectionBytes> kNu4000Detection{};

std::uint32_t roundUp4(std::uint32_t n)
{
    return (n + 3u) & ~3u;
}

void putWord(std::vector<std::uint8_t>& out, std::uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

std::uint32_t getWord(const std::uint8_t* in)
{
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

// Sends a request and receives its answer of at most `capacity` bytes. 0, 1 (send failed) or
// 2 (no answer).
int exchange(const std::vector<std::uint8_t>& request, std::uint8_t* answer, std::uint32_t capacity,
             std::uint32_t* got)
{
    if (inu_usb_write_bulk(kMonitorInterface, request.data(), static_cast<std::uint32_t>(request.size())) != 0)
        return 1;
    *got = 0;
    if (inu_usb_read_bulk(kMonitorInterface, answer, capacity, got) != 0 || *got < kAnswerHeaderBytes)
        return 2;
    return 0;
}

// Write and jump acknowledgements; logs with the caller's name.
int acknowledge(const char* function, const char* what, const std::vector<std::uint8_t>& request,
                std::uint32_t expectedCode)
{
    std::uint8_t answer[kAnswerHeaderBytes + 4];
    std::uint32_t got = 0;
    const int rc = exchange(request, answer, sizeof(answer), &got);
    if (rc == 1)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "%s(): Failed to send request to device\n", function);
        return kMonitorFailed;
    }
    if (rc == 2 || got != kAnswerHeaderBytes)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "%s(): Ack wasn't received from device\n", function);
        return kMonitorFailed;
    }
    const std::uint32_t code = getWord(answer), length = getWord(answer + 4), error = getWord(answer + 8);
    if (code != expectedCode || error != 0)
    {
        if (expectedCode == kJumpAnswer)
            LOGG_PRINT(LOG_ERROR_E, 0, "%s(): Error in %s response: code=0x%x errCode=0x%x\n",
                       function, what, code, error);
        else
            LOGG_PRINT(LOG_ERROR_E, 0, "%s(): Error in %s response: code=0x%x len=%d errCode=0x%x\n",
                       function, what, code, int(length) - 4, error);
        return kMonitorFailed;
    }
    return 0;
}

} // namespace

int inu_usb_monitor_read(std::uint32_t address, void* buffer, std::uint32_t length,
                         std::uint32_t* bytesRead)
{
    std::uint32_t done = 0;
    if (bytesRead)
        *bytesRead = 0;
    std::vector<std::uint8_t> answer(kReadAnswerBufferBytes);
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (done < length)
    {
        const std::uint32_t n = std::min(length - done, kMonitorChunkBytes);
        const std::uint32_t padded = roundUp4(n);
        std::vector<std::uint8_t> request;
        putWord(request, kReadRequest);
        putWord(request, 8);
        putWord(request, address + done);
        putWord(request, padded);
        std::uint32_t got = 0;
        const int rc = exchange(request, answer.data(), static_cast<std::uint32_t>(answer.size()), &got);
        bool failed = true;
        if (rc == 1)
            LOGG_PRINT(LOG_ERROR_E, 0, "%s(): Failed to send request to device\n", "inu_usb_monitor_read_chunk");
        else if (rc == 2)
            LOGG_PRINT(LOG_ERROR_E, 0, "%s(): Ack wasn't received from device\n", "inu_usb_monitor_read_chunk");
        else
        {
            const std::uint32_t code = getWord(answer.data()), answerLength = getWord(answer.data() + 4),
                                error = getWord(answer.data() + 8);
            if (code != kReadAnswer || error != 0)
                LOGG_PRINT(LOG_ERROR_E, 0, "%s(): Error in read response: code=0x%x len=%d errCode=0x%x\n",
                           "inu_usb_monitor_read_chunk", code, int(answerLength) - 4, error);
            else if (answerLength != padded + 4 || got != kAnswerHeaderBytes + padded)
                // The chip answers exactly the padded chunk: anything else is not this answer.
                LOGG_PRINT(LOG_ERROR_E, 0, "\nFailed read expected=%dB read=%dB\n", int(n),
                           int(std::min(answerLength, got - 8)) - 4);
            else
                failed = false;
        }
        if (failed)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "\nError in inu_usb_monitor_read offset=%d expected=%d got=%d\n",
                       int(done), int(length), int(done));
            return kMonitorFailed;
        }
        std::memcpy(out + done, answer.data() + kAnswerHeaderBytes, n);
        done += n;
        if (bytesRead)
            *bytesRead = done;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "Completed reading from target %d Bytes @0x%08x\n", int(done), address);
    return 0;
}

int inu_usb_monitor_write(std::uint32_t address, const void* data, std::uint32_t length)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::uint32_t done = 0;
    while (done < length)
    {
        const std::uint32_t n = std::min(length - done, kMonitorChunkBytes);
        const std::uint32_t padded = roundUp4(n);
        std::vector<std::uint8_t> request;
        request.reserve(12 + padded);
        putWord(request, kWriteRequest);
        putWord(request, padded + 4);
        putWord(request, address + done);
        request.insert(request.end(), in + done, in + done + n);
        request.resize(12 + padded, 0);
        if (acknowledge("inu_usb_monitor_write_chunk", "write", request, kWriteAnswer) != 0)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "ERROR: write %08x %d failed\n", address + done, int(n));
            LOGG_PRINT(LOG_DEBUG_E, 0, "\n");
            return kMonitorFailed;
        }
        LOGG_PRINT(LOG_DEBUG_E, 0, "#");
        done += n;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "\n");
    LOGG_PRINT(LOG_DEBUG_E, 0, "Completed writing to target %d Bytes @0x%08x\n", int(length), address);
    return 0;
}

int inu_usb_monitor_jump(std::uint32_t address)
{
    std::vector<std::uint8_t> request;
    putWord(request, kJumpRequest);
    putWord(request, 4);
    putWord(request, address);
    request.resize(12 + kJumpPaddingBytes, 0);
    if (acknowledge("inu_usb_monitor_jump", "jump", request, kJumpAnswer) != 0)
        return kMonitorFailed;
    LOGG_PRINT(LOG_DEBUG_E, 0, "Ack For Jump received from device\n");
    return 0;
}

const std::uint8_t* bootdetect_program(std::uint32_t chipVersion, std::uint32_t* size)
{
    if (chipVersion == kChipVersionNu3000)
    {
        *size = kNu3000DetectionBytes;
        return kNu3000Detection.data();
    }
    if (chipVersion == kChipVersionNu4000)
    {
        *size = kNu4000DetectionBytes;
        return kNu4000Detection.data();
    }
    *size = 0;
    return nullptr;
}

int inu_bootdetect_init(std::uint32_t chipVersion)
{
    const std::vector<std::uint8_t> zeros(kProductionRecordBytes, 0);
    if (inu_usb_monitor_write(kProductionDataAddress, zeros.data(), kProductionRecordBytes) != 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb: can't access chip for writing, check USB connection...\n");
        return -1;
    }
    std::uint32_t size = 0;
    const std::uint8_t* program = bootdetect_program(chipVersion, &size);
    if (!program)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Unhandled chip version: %x\n", chipVersion);
        return -1;
    }
    if (inu_usb_monitor_write(kDetectionProgramAddress, program, size) != 0 ||
        inu_usb_monitor_jump(kDetectionProgramAddress) != 0)
        return -1;
    for (int poll = 0; poll < kDetectionMaxPolls; ++poll)
    {
        std::uint32_t status = 0;
        if (inu_usb_monitor_read(kDetectionStatusRegister, &status, 4, nullptr) != 0)
            return -1;
        OS_LYRG_usleep(kDetectionPollUs);
        if (status == kDetectionDone)
            return 0;
    }
    LOGG_PRINT(LOG_ERROR_E, 0, "Boot detection did not finish within %d polls\n", kDetectionMaxPolls);
    return -1;
}

int bootdetect_read_production_data(BootDetectProductionRecord* record, std::uint32_t address,
                                    std::uint32_t validity)
{
    std::memset(record, 0, sizeof(*record));
    if (validity == kProductionDataValid)
    {
        std::uint8_t raw[kProductionRecordBytes];
        if (inu_usb_monitor_read(address, raw, kProductionRecordBytes, nullptr) != 0)
            return 1;
        std::memcpy(&record->bootId, raw, 4);
        // Texts are NUL-terminated inside their 128-byte fields; the last byte is forced.
        std::memcpy(record->serial, raw + 4, 128);
        std::memcpy(record->manufacturer, raw + 132, 128);
        std::memcpy(record->model, raw + 260, 128);
        std::memcpy(record->fourth, raw + 388, 128);
        record->serial[127] = record->manufacturer[127] = record->model[127] = record->fourth[127] = '\0';
        LOGG_PRINT(LOG_INFO_E, 0, "inu_flash: manufacturer=%s, model=%s, serial=%s, bootId=%d\n",
                   record->manufacturer, record->model, record->serial, int(record->bootId));
    }
    else
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_flash: can't read production data (assuming bootId=0) \n");
        record->bootId = 0;
        for (char* text : {record->serial, record->manufacturer, record->model, record->fourth})
            std::snprintf(text, 128, "%s", "unknown");
    }
    return 0;
}

int inu_bootdetect_get_bootid(bool bootfix)
{
    std::uint32_t validity = 0;
    inu_usb_monitor_read(kProductionDataAddress, &validity, 4, nullptr);
    BootDetectProductionRecord record;
    bootdetect_read_production_data(&record, kProductionRecordAddress, validity);
    LOGG_PRINT(LOG_INFO_E, 0, "inu_usb_bootdetect (%s):\n", bootfix ? "bootfix" : "sbl");
    LOGG_PRINT(LOG_INFO_E, 0, "\t\tdetected bootId: %d\n", int(record.bootId));
    LOGG_PRINT(LOG_INFO_E, 0, "\t\t    modelNumber: %s\n", record.model);
    LOGG_PRINT(LOG_INFO_E, 0, "\t\t   serialNumber: %s\n", record.serial);
    return record.bootId;
}
