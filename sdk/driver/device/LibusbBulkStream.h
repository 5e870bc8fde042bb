#pragma once

// A bulk interface of a sensor opened through libusb: reads from its IN endpoint (optionally
// through a buffer of one packet, and optionally returning as soon as some data arrived), writes
// to its OUT endpoint. Each transfer is a loop of libusb bulk transfers of at most 1 s each.

#include "driver/device/BulkStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct libusb_device_handle;

namespace KelvoraCore {

// One libusb bulk transfer: libusb's result code; *transferred receives the bytes moved.
using BulkTransferFunction = std::function<int(unsigned char endpoint, unsigned char* data,
                                               int length, int* transferred, unsigned timeoutMs)>;

// Time-out of one libusb bulk transfer.
inline constexpr unsigned kBulkTransferTimeoutMs = 1000;

struct BulkTransferState
{
    bool buffered = false;
    bool firstData = false;
    std::vector<unsigned char> readBuffer; // one packet when buffered
    std::size_t readPosition = 0;
    std::size_t bytesLeft = 0;
};

// The transfer loop: 0 done (success, time-out or interruption), 1 cancelled or the pipe,
// no-device or I/O error, 2 other errors.
int bulkTransfer(const BulkTransferFunction& transfer, unsigned char endpoint, bool reading,
                 BulkTransferState& state, const std::atomic<bool>& cancelled, unsigned char* data,
                 std::uint32_t length, std::uint32_t* transferred);

class LibusbBulkStream : public BulkStream
{
public:
    // Throws std::runtime_error when the read endpoint lacks the IN bit or the write endpoint has
    // it. `handle` may be null when a transfer function is given (tests).
    LibusbBulkStream(std::shared_ptr<libusb_device_handle> handle, int interfaceNumber,
                     int readEndpoint, int writeEndpoint, int readBufferSize, bool buffered,
                     bool firstData, BulkTransferFunction transfer = nullptr);
    ~LibusbBulkStream() override;

    // 0 claimed and the alternate setting selected, 2 interface not available, 3 other failure.
    int claimInterface(int alternateSetting);

    int read(void* buffer, std::uint32_t length, std::uint32_t* transferred) override;
    int write(const void* buffer, std::uint32_t length, std::uint32_t* transferred) override;
    bool cancel() override;

private:
    std::shared_ptr<libusb_device_handle> m_handle;
    int m_interface;
    unsigned char m_readEndpoint;
    unsigned char m_writeEndpoint;
    BulkTransferFunction m_transfer;
    std::atomic<bool> m_cancelled{false};
    bool m_claimed = false;
    std::mutex m_readMutex;
    std::mutex m_writeMutex;
    BulkTransferState m_readState;
    BulkTransferState m_writeState;
};

} // namespace KelvoraCore
