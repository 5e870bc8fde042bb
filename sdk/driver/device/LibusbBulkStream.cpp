/*
 * Moves bytes over a USB interface as a loop of short libusb bulk transfers, looking at a cancel
 * flag between them. read() and write() both run bulkTransfer(), but under separate mutexes and
 * with separate state, so one read and one write can be in progress at once; the cancel flag is
 * shared. With the default transfer function, claimInterface() has to succeed before data can
 * move.
 */
#include "driver/device/LibusbBulkStream.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace KelvoraCore {

namespace {

// A 4-byte chunk in a longer transfer is the device's end-of-data marker, never data.
constexpr int kMarkerChunkBytes = 4;

// A time-out or interruption is no failure: bytes that arrived before it still count, and the loop
// may go round again.
bool continues(int result)
{
    return result == LIBUSB_SUCCESS || result == LIBUSB_ERROR_TIMEOUT ||
           result == LIBUSB_ERROR_INTERRUPTED;
}

} // namespace

// With firstData a read returns after the first pass that yields data; otherwise it tries to fill
// `length`. A time-out does not end a write, so a stalled device holds it until cancel or an
// error. `transferred` must not be null; it is set on failure too.
int bulkTransfer(const BulkTransferFunction& transfer, unsigned char endpoint, bool reading,
                 BulkTransferState& state, const std::atomic<bool>& cancelled, unsigned char* data,
                 std::uint32_t length, std::uint32_t* transferred)
{
    std::uint32_t done = 0;
    int largest = 0;
    int result = LIBUSB_SUCCESS;
    while (!cancelled && done < length && !(reading && state.firstData && done > 0))
    {
        if (reading && state.buffered)
        {
            if (state.bytesLeft > 0)
            {
                // Bytes left in the packet buffer are handed out before a new transfer starts.
                // With 512 buffered and a read of 100, 412 stay for the next call and readPosition
                // is 100.
                const std::size_t n = std::min<std::size_t>(state.bytesLeft, length - done);
                std::memcpy(data + done, state.readBuffer.data() + state.readPosition, n);
                state.readPosition += n;
                state.bytesLeft -= n;
                done += static_cast<std::uint32_t>(n);
                continue;
            }
            int got = 0;
            result = transfer(endpoint, state.readBuffer.data(), static_cast<int>(state.readBuffer.size()),
                              &got, kBulkTransferTimeoutMs);
            // Done before the result is checked, so bytes that came with a failed transfer stay
            // buffered for the next read.
            state.readPosition = 0;
            state.bytesLeft = static_cast<std::size_t>(std::max(got, 0));
        }
        else
        {
            int got = 0;
            result = transfer(endpoint, data + done, static_cast<int>(length - done), &got,
                              kBulkTransferTimeoutMs);
            got = std::max(got, 0);
            const std::uint32_t missingAfter = length - done - static_cast<std::uint32_t>(got);
            if ((got == kMarkerChunkBytes && length > kMarkerChunkBytes) ||
                (got > 0 && got < largest && missingAfter >= static_cast<std::uint32_t>(largest)))
                break; // a short closing chunk: the transfer is over
            done += static_cast<std::uint32_t>(got);
            largest = std::max(largest, got);
        }
        if (!continues(result))
            break;
        // A plain read that got nothing in a whole time-out returns empty-handed, so its caller
        // can look at its own stop flag instead of waiting here for data that may never come.
        if (reading && !state.firstData && done == 0 && result == LIBUSB_ERROR_TIMEOUT)
            break;
    }
    *transferred = done;
    if (cancelled || result == LIBUSB_ERROR_PIPE || result == LIBUSB_ERROR_NO_DEVICE ||
        result == LIBUSB_ERROR_IO)
        return 1;
    return continues(result) ? 0 : 2;
}

LibusbBulkStream::LibusbBulkStream(std::shared_ptr<libusb_device_handle> handle, int interfaceNumber,
                                   int readEndpoint, int writeEndpoint, int readBufferSize,
                                   bool buffered, bool firstData, BulkTransferFunction transfer)
    : m_handle(std::move(handle)), m_interface(interfaceNumber),
      m_readEndpoint(static_cast<unsigned char>(readEndpoint)),
      m_writeEndpoint(static_cast<unsigned char>(writeEndpoint)), m_transfer(std::move(transfer))
{
    // Bit 7 of an endpoint address gives the direction: 0x81 passes as the read endpoint, 0x02 as
    // the write endpoint.
    if (!(m_readEndpoint & LIBUSB_ENDPOINT_IN))
        throw std::runtime_error("readEndpoint does not have IN bit set!");
    if (m_writeEndpoint & LIBUSB_ENDPOINT_IN)
        throw std::runtime_error("writeEndpoint has IN bit set!");
    m_readState.buffered = buffered;
    m_readState.firstData = firstData;
    // At least one byte, since a transfer into an empty buffer could not make progress.
    if (buffered)
        m_readState.readBuffer.resize(static_cast<std::size_t>(std::max(readBufferSize, 1)));
    if (!m_transfer)
    {
        // The raw pointer stays valid because m_handle keeps the handle open as long as this
        // object exists.
        libusb_device_handle* raw = m_handle.get();
        m_transfer = [raw](unsigned char endpoint, unsigned char* data, int length, int* got,
                           unsigned timeoutMs) {
            return libusb_bulk_transfer(raw, endpoint, data, length, got, timeoutMs);
        };
    }
}

LibusbBulkStream::~LibusbBulkStream()
{
    if (m_claimed && m_handle)
        libusb_release_interface(m_handle.get(), m_interface);
}

int LibusbBulkStream::claimInterface(int alternateSetting)
{
    if (!m_handle)
        return 3;
    const int rc = libusb_claim_interface(m_handle.get(), m_interface);
    if (rc == LIBUSB_ERROR_ACCESS || rc == LIBUSB_ERROR_BUSY)
    {
        std::printf("[LibusbBulkStream::claimInterface] Failed to claim USB interface %d (NotAvailable)\n",
                    m_interface);
        return 2;
    }
    if (rc != LIBUSB_SUCCESS)
    {
        std::printf("[LibusbBulkStream::claimInterface] Failed to claim USB interface %d (UnknownError)\n",
                    m_interface);
        return 3;
    }
    // Set before the alternate setting is selected, so the destructor releases the interface even
    // if that selection fails.
    m_claimed = true;
    return libusb_set_interface_alt_setting(m_handle.get(), m_interface, alternateSetting) == LIBUSB_SUCCESS
               ? 0
               : 3;
}

int LibusbBulkStream::read(void* buffer, std::uint32_t length, std::uint32_t* transferred)
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    return bulkTransfer(m_transfer, m_readEndpoint, true, m_readState, m_cancelled,
                        static_cast<unsigned char*>(buffer), length, transferred);
}

int LibusbBulkStream::write(const void* buffer, std::uint32_t length, std::uint32_t* transferred)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // libusb takes a non-const buffer for both directions; an OUT transfer does not write to it.
    return bulkTransfer(m_transfer, m_writeEndpoint, false, m_writeState, m_cancelled,
                        static_cast<unsigned char*>(const_cast<void*>(buffer)), length, transferred);
}

// Takes no mutex, so it can be called while a read or write is blocked; the loop sees the flag
// once the current transfer ends. Nothing here clears the flag again. Returns whether the stream
// was already cancelled.
bool LibusbBulkStream::cancel()
{
    return m_cancelled.exchange(true);
}

} // namespace KelvoraCore
