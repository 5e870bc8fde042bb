/*
 * Imitates a chip's USB boot ROM in memory: each bulk write is one complete request that reads
 * memory, writes memory or jumps to an address, and its answer is queued for a later bulk read.
 * Registers are ordinary words in a sparse memory, so jumps and state writes show their effect
 * through what the host reads next. Jumps to known addresses run the detection program, start the
 * loader or finish the boot, which triggers a callback. Entry points take m_mutex; the helpers
 * below them expect it to be held.
 */
#include "kvtest/SimulatedRom.h"

#include "driver/chip/UsbBoot.h"
#include "driver/chip/UsbMonitor.h"

#include <cstring>

namespace kvtest {

namespace {

// Polls of the loader state word before the loader reports ready.
constexpr int kLoaderPollsUntilReady = 3;

// Lowest byte first: 01 02 00 00 gives 0x201. putWord() is the inverse.
std::uint32_t word(const std::uint8_t* in)
{
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

void putWord(std::vector<std::uint8_t>& out, std::uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

} // namespace

// Fills in what the host can read before any program has run: chip version, boot mode, the table
// of four boot addresses and the production record.
SimulatedRom::SimulatedRom(std::uint32_t chipVersion)
{
    setChipVersion(chipVersion);
    setBootMode(0);
    const std::uint32_t table[4] = {kJumpAddress, kZImageAddress, kDtbAddress, kAppAddress};
    poke(kBootTableAddress, table, sizeof(table));
    setProductionData(2, "SIM-ROM-1", "Kelvora Core");
}

// The hooks carry a raw pointer to this object, which must outlive their use.
KCUsbBulkHooks SimulatedRom::hooks()
{
    KCUsbBulkHooks h;
    h.context = this;
    h.read = &SimulatedRom::read;
    h.write = &SimulatedRom::write;
    return h;
}

void SimulatedRom::setChipVersion(std::uint32_t version)
{
    // The integer's bytes are copied as they lie in memory, which matches word() on a
    // little-endian machine.
    poke(kChipVersionRegister, &version, 4);
}

void SimulatedRom::setBootMode(std::uint32_t mode)
{
    poke(kBootModeRegister, &mode, 4);
}

// Builds a validity word followed by the record: boot id at byte 4, serial at 8, manufacturer at
// 136 and model at 264. Text fields start 128 bytes apart and copies stop at 127, so at least one
// zero ends each string; longer serials and models are cut.
void SimulatedRom::setProductionData(std::int32_t bootId, const std::string& serial,
                                     const std::string& model, std::uint32_t validity)
{
    std::vector<std::uint8_t> data(4 + kProductionRecordBytes, 0);
    std::memcpy(data.data(), &validity, 4);
    std::memcpy(data.data() + 4, &bootId, 4);
    std::memcpy(data.data() + 8, serial.data(), std::min<std::size_t>(serial.size(), 127));
    const std::string manufacturer = "Kelvora";
    std::memcpy(data.data() + 4 + 132, manufacturer.data(), manufacturer.size());
    std::memcpy(data.data() + 4 + 260, model.data(), std::min<std::size_t>(model.size(), 127));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Kept apart from memory so the detection program can write the record again after the
        // host has overwritten it. The lock ends before poke(), which takes it itself.
        m_production = data;
    }
    poke(kProductionDataAddress, data.data(), static_cast<std::uint32_t>(data.size()));
}

void SimulatedRom::setFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = fault;
}

void SimulatedRom::setLoaderNeverReady(bool never)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loaderNeverReady = never;
}

void SimulatedRom::setEndlessDetection(bool endless)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_endlessDetection = endless;
}

void SimulatedRom::onBooted(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onBooted = std::move(callback);
}

// Memory is split into 4 KiB pages made on first write: address 0x12345 is page 0x12, offset
// 0x345. Going byte by byte lets a range cross pages. The caller holds m_mutex.
void SimulatedRom::store(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    for (std::uint32_t i = 0; i < length; ++i)
    {
        const std::uint32_t a = address + i;
        m_pages[a >> 12][a & 0xFFF] = data[i];
    }
}

// Memory that was never written reads as zero, and reading creates no page. The caller holds
// m_mutex.
void SimulatedRom::load(std::uint32_t address, std::uint8_t* data, std::uint32_t length) const
{
    for (std::uint32_t i = 0; i < length; ++i)
    {
        const std::uint32_t a = address + i;
        const auto it = m_pages.find(a >> 12);
        data[i] = it == m_pages.end() ? 0 : it->second[a & 0xFFF];
    }
}

void SimulatedRom::poke(std::uint32_t address, const void* data, std::uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    store(address, static_cast<const std::uint8_t*>(data), length);
}

std::vector<std::uint8_t> SimulatedRom::memory(std::uint32_t address, std::uint32_t length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::uint8_t> out(length);
    load(address, out.data(), length);
    return out;
}

std::vector<std::vector<std::uint8_t>> SimulatedRom::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> SimulatedRom::writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

std::vector<std::uint32_t> SimulatedRom::jumps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jumps;
}

bool SimulatedRom::booted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_booted;
}

// Resets boot progress and drops unread answers, but keeps memory, logs and fault settings. The
// loader state word is zeroed so that the next boot does not see a leftover ready state.
void SimulatedRom::powerCycle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_booted = false;
    m_loaderRunning = false;
    m_loaderPolls = 0;
    m_answers.clear();
    const std::uint8_t zero[4] = {};
    store(kSplStateRegister, zero, 4);
}

void SimulatedRom::clearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_writes.clear();
    m_jumps.clear();
}

// Hands out one queued answer per call, oldest first. If length is shorter than the answer, the
// rest is lost: reading 12 bytes of a 16-byte answer drops the last 4.
int SimulatedRom::read(void* context, int interface, void* data, std::uint32_t length, std::uint32_t* got)
{
    auto* self = static_cast<SimulatedRom*>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (interface != 0 || self->m_answers.empty())
        return 1; // nothing to read: the transfer times out
    const auto answer = std::move(self->m_answers.front());
    self->m_answers.pop_front();
    const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(answer.size()));
    std::memcpy(data, answer.data(), n);
    *got = n;
    return 0;
}

int SimulatedRom::write(void* context, int interface, const void* data, std::uint32_t length)
{
    auto* self = static_cast<SimulatedRom*>(context);
    if (interface != 0)
        return 1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::function<void()> booted;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // The callback is due only when this request changes the state to booted; a repeated jump
        // does not trigger it again until powerCycle(). It is copied here and called after the
        // lock ends, so it may use this object.
        const bool wasBooted = self->m_booted;
        self->handle(std::vector<std::uint8_t>(bytes, bytes + length));
        if (!wasBooted && self->m_booted)
            booted = self->m_onBooted;
    }
    if (booted)
        booted();
    return 0;
}

// Queues code, length, error and payload. The length counts the error word too, so a 4-byte read
// has length 8 and takes 16 bytes in all.
void SimulatedRom::answer(std::uint32_t code, std::uint32_t error, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> payload = data;
    // Faults are applied before the length is worked out, so long and short answers stay
    // consistent in themselves: a 4-byte payload made long is 8 bytes with length 12. NoAnswer
    // drops only the reply; the request has still taken effect.
    switch (m_fault)
    {
    case Fault::BadCode: code += 1; break;
    case Fault::ErrorWord: error = 1; break;
    case Fault::LongAnswer: payload.resize(payload.size() + 4, 0xEE); break;
    case Fault::ShortAnswer:
        if (payload.size() >= 4)
            payload.resize(payload.size() - 4);
        break;
    case Fault::NoAnswer: return;
    case Fault::None: break;
    }
    putWord(out, code);
    putWord(out, static_cast<std::uint32_t>(payload.size()) + 4);
    putWord(out, error);
    out.insert(out.end(), payload.begin(), payload.end());
    m_answers.push_back(std::move(out));
}

std::uint32_t SimulatedRom::readWord(std::uint32_t address)
{
    std::uint8_t bytes[4];
    load(address, bytes, 4);
    return word(bytes);
}

void SimulatedRom::writeProductionData()
{
    store(kProductionDataAddress, m_production.data(), static_cast<std::uint32_t>(m_production.size()));
}

// Carries out one request and queues its answer; the caller holds m_mutex. Answer codes are the
// request code plus 3, such as 0x103 for 0x100. Requests under 12 bytes are logged but get no
// answer.
void SimulatedRom::handle(const std::vector<std::uint8_t>& request)
{
    m_requests.push_back(request);
    if (request.size() < 12)
        return;
    const std::uint32_t code = word(request.data()), length = word(request.data() + 4),
                        address = word(request.data() + 8);
    if (code == 0x100 && request.size() == 16)
    {
        const std::uint32_t n = word(request.data() + 12);
        // The order of the tests matters: the poll counter moves only for reads of the state word
        // while the loader runs and may become ready. The first two polls still see kSplStart; the
        // third stores kSplReady before the load below, so that same read already reports it.
        if (address == kSplStateRegister && m_loaderRunning && !m_loaderNeverReady &&
            ++m_loaderPolls >= kLoaderPollsUntilReady && readWord(kSplStateRegister) == kSplStart)
        {
            const std::uint32_t ready = kSplReady;
            store(kSplStateRegister, reinterpret_cast<const std::uint8_t*>(&ready), 4);
            const std::uint32_t table = kBootTableAddress;
            store(kSplBootTableRegister, reinterpret_cast<const std::uint8_t*>(&table), 4);
        }
        std::vector<std::uint8_t> data(n);
        load(address, data.data(), n);
        answer(0x103, 0, data);
    }
    else if (code == 0x120 && length >= 4 && request.size() == 8 + length)
    {
        // The length covers the address word and the data: length 12 means 8 data bytes in a
        // 20-byte request.
        const std::uint32_t n = length - 4;
        m_writes.emplace_back(address, n);
        store(address, request.data() + 12, n);
        // Storing the start value by a plain write has the same effect as jumping to the loader
        // address.
        if (address == kSplStateRegister && n == 4 && word(request.data() + 12) == kSplStart)
        {
            m_loaderRunning = true; // the chip's own loader starts
            m_loaderPolls = 0;
        }
        answer(0x123, 0, {});
    }
    else if (code == 0x310)
    {
        m_jumps.push_back(address);
        // Detection finishes within the jump itself, so the host's first status read sees the
        // result. In endless mode the status is 1 on every such jump.
        if (address == kDetectionProgramAddress)
        {
            writeProductionData();
            const std::uint32_t status = m_endlessDetection ? 1 : kDetectionDone;
            store(kDetectionStatusRegister, reinterpret_cast<const std::uint8_t*>(&status), 4);
        }
        else if (address == kSplLoadAddress)
        {
            m_loaderRunning = true;
            m_loaderPolls = 0;
            const std::uint32_t start = kSplStart;
            store(kSplStateRegister, reinterpret_cast<const std::uint8_t*>(&start), 4);
        }
        else if (address == kJumpAddress)
        {
            m_booted = true;
        }
        // Jumps to other addresses are logged and acknowledged with no further effect.
        answer(0x313, 0, {});
    }
    else
    {
        // Reached by unknown codes and by reads or writes whose size does not fit their header.
        answer(0xFFFFFFFF, 1, {});
    }
}

} // namespace kvtest
