#pragma once

// An unbooted sensor's boot ROM behind USB interface 0: it answers the monitor's read, write and
// jump requests over a chip memory holding the boot registers (chip version, boot mode, loader
// state, boot-table pointer, detection status) and the production data. A jump to the detection
// program finishes it; a loader written at 0x01000000 and started (or the chip's own, started
// through the loader state word) turns ready after a few polls with a boot table of its own; the
// final jump to the kernel marks the device booted. Faults: recovery mode, bad acknowledgement
// codes or error words, answers longer or shorter than asked, a loader never ready, an endless
// detection.

#include "driver/chip/UsbBulk.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvtest {

class SimulatedRom
{
public:
    enum class Fault
    {
        None,
        BadCode,     // acknowledgement code off by one
        ErrorWord,   // error code 1
        LongAnswer,  // four more data bytes than asked
        ShortAnswer, // four data bytes fewer than asked
        NoAnswer,
    };

    // Addresses the loader reports in its boot table.
    static constexpr std::uint32_t kJumpAddress = 0x80000000;
    static constexpr std::uint32_t kZImageAddress = 0x80008000;
    static constexpr std::uint32_t kDtbAddress = 0x81000000;
    static constexpr std::uint32_t kAppAddress = 0x82000000;
    static constexpr std::uint32_t kBootTableAddress = 0x02100000;

    explicit SimulatedRom(std::uint32_t chipVersion = 0x30000001);

    // Hooks for inu_usb_set_bulk_hooks.
    KCUsbBulkHooks hooks();

    void setChipVersion(std::uint32_t version);
    void setBootMode(std::uint32_t mode);
    // Production data as the detection program leaves it (validity word 218 unless given).
    void setProductionData(std::int32_t bootId, const std::string& serial, const std::string& model,
                           std::uint32_t validity = 218);
    void setFault(Fault fault);
    void setLoaderNeverReady(bool never);
    void setEndlessDetection(bool endless);
    // Called once when the final jump starts the kernel.
    void onBooted(std::function<void()> callback);

    std::vector<std::uint8_t> memory(std::uint32_t address, std::uint32_t length) const;
    void poke(std::uint32_t address, const void* data, std::uint32_t length);
    // Raw requests as received, oldest first.
    std::vector<std::vector<std::uint8_t>> requests() const;
    // (address, byte count) of every write request.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes() const;
    std::vector<std::uint32_t> jumps() const;
    bool booted() const;
    void clearLog();
    // Power lost: the ROM starts over unbooted (memory and the log stay, the loader stops).
    void powerCycle();

private:
    static int read(void* context, int interface, void* data, std::uint32_t length, std::uint32_t* got);
    static int write(void* context, int interface, const void* data, std::uint32_t length);
    void handle(const std::vector<std::uint8_t>& request);
    void answer(std::uint32_t code, std::uint32_t error, const std::vector<std::uint8_t>& data);
    std::uint32_t readWord(std::uint32_t address);
    void store(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    void load(std::uint32_t address, std::uint8_t* data, std::uint32_t length) const;
    void writeProductionData();

    mutable std::mutex m_mutex;
    std::unordered_map<std::uint32_t, std::array<std::uint8_t, 4096>> m_pages;
    std::deque<std::vector<std::uint8_t>> m_answers;
    std::vector<std::vector<std::uint8_t>> m_requests;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_writes;
    std::vector<std::uint32_t> m_jumps;
    std::vector<std::uint8_t> m_production;
    Fault m_fault = Fault::None;
    bool m_loaderNeverReady = false;
    bool m_endlessDetection = false;
    bool m_loaderRunning = false;
    int m_loaderPolls = 0;
    bool m_booted = false;
    std::function<void()> m_onBooted;
};

} // namespace kvtest
