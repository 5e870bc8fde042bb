#include "kvtest/SimulatedChip.h"

#include <cstring>

namespace kvtest {

namespace {

// The chip's own view of the link, independent of the host's tables.
constexpr std::uint32_t kLinkKind = 3;
constexpr std::uint32_t kRequestKind = 0;
constexpr std::uint32_t kResponseKind = 1;
constexpr std::uint32_t kPingCode = 15;
constexpr std::uint32_t kOpenCode = 2;
constexpr std::uint32_t kCloseCode = 3;
constexpr std::uint32_t kChipRequestCode = 18;
constexpr std::uint32_t kManagerOk = 0x02010000;
// Which interface carries a channel: the camera channels have interfaces of their own.
constexpr int kInterfaceOfChannel[19] = {1, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1};
// Longest packet the chip accepts from the host.
constexpr std::uint32_t kChipMaxPacket = 16u << 20;
constexpr std::uint32_t kStatusFail = 0x01060007;

void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

std::uint32_t get32(const std::uint8_t* in)
{
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

} // namespace

struct SimulatedChip::Link
{
    SimulatedChip* chip = nullptr;
    int interface = 0;
    std::shared_ptr<BytePipe> toChip;
    std::shared_ptr<BytePipe> toHost;
    std::thread reader;
    bool open = false;
    bool stalled = false;
};

SimulatedChip::SimulatedChip()
{
    for (int i = 0; i < 4; ++i) {
        m_links[i] = std::make_unique<Link>();
        m_links[i]->chip = this;
        m_links[i]->interface = i + 1;
    }
}

SimulatedChip::~SimulatedChip()
{
    for (auto& link : m_links) {
        if (link->toChip)
            link->toChip->close();
        if (link->toHost)
            link->toHost->close();
        if (link->reader.joinable())
            link->reader.join();
    }
    for (std::thread& t : m_delayed)
        t.join();
}

CONN_LYRG_interfaceBinderT SimulatedChip::binder()
{
    CONN_LYRG_interfaceBinderT b;
    b.bind = bindOps;
    b.context = this;
    return b;
}

void SimulatedChip::bindOps(CONN_LYRG_interfaceOpsT* ops, void*)
{
    ops->open = opOpen;
    ops->close = opClose;
    ops->caps = opCaps;
    ops->write = opWrite;
    ops->writeChain = opWriteChain;
    ops->read = opRead;
}

SimulatedChip::Link* SimulatedChip::openLink(int interface)
{
    Link* link = m_links[interface - 1].get();
    if (link->reader.joinable())
        link->reader.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    link->toChip = std::make_shared<BytePipe>();
    link->toHost = std::make_shared<BytePipe>();
    link->toChip->setStalled(link->stalled);
    link->open = true;
    link->reader = std::thread([this, link] { chipReader(link); });
    return link;
}

std::uint32_t SimulatedChip::opOpen(void* context, std::uint32_t params, void** handle)
{
    auto* chip = static_cast<SimulatedChip*>(context);
    if (params < 1 || params > 4)
        return kStatusFail;
    *handle = chip->openLink(int(params));
    return 0x01060000;
}

void SimulatedChip::connectUsb()
{
    for (int interface = 1; interface <= 4; ++interface)
        openLink(interface);
}

void SimulatedChip::disconnectUsb()
{
    for (auto& link : m_links) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (link->toChip)
            link->toChip->close();
        if (link->toHost)
            link->toHost->close();
        link->open = false;
    }
}

bool SimulatedChip::usbWrite(int interface, const void* data, std::size_t length)
{
    if (interface < 1 || interface > 4)
        return false;
    std::shared_ptr<BytePipe> pipe;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pipe = m_links[interface - 1]->toChip;
    }
    return pipe && pipe->write(data, length) == length;
}

long SimulatedChip::usbRead(int interface, void* data, std::size_t length, unsigned waitMs)
{
    if (interface < 1 || interface > 4)
        return -1;
    std::shared_ptr<BytePipe> pipe;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pipe = m_links[interface - 1]->toHost;
    }
    return pipe ? pipe->readAll(data, length, waitMs) : -1;
}

void SimulatedChip::setRequestListener(std::function<void(const ChipPacket&, const ChipReply*)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

std::uint32_t SimulatedChip::opClose(void* handle)
{
    auto* link = static_cast<Link*>(handle);
    link->toChip->close();
    link->toHost->close();
    if (link->reader.joinable())
        link->reader.join();
    std::lock_guard<std::mutex> lock(link->chip->m_mutex);
    link->open = false;
    return 0x01060000;
}

std::uint32_t SimulatedChip::opCaps(void*, std::uint32_t* caps)
{
    *caps = CONN_LYRG_CAP_RX | CONN_LYRG_CAP_TX | CONN_LYRG_CAP_TX_CHAIN | CONN_LYRG_CAP_STREAM;
    return 0x01060000;
}

std::uint32_t SimulatedChip::opWrite(void* handle, const void* data, std::uint32_t length, std::uint32_t* written)
{
    auto* link = static_cast<Link*>(handle);
    *written = std::uint32_t(link->toChip->write(data, length));
    return *written == length ? 0x01060000 : kStatusFail;
}

std::uint32_t SimulatedChip::opWriteChain(void* handle, MEM_POOLG_bufDescH chain, std::uint32_t* written)
{
    std::vector<std::uint8_t> bytes;
    for (MEM_POOLG_bufDescH b = chain; b; b = b->nextP)
        bytes.insert(bytes.end(), b->dataP, b->dataP + b->dataLen);
    return opWrite(handle, bytes.data(), std::uint32_t(bytes.size()), written);
}

std::uint32_t SimulatedChip::opRead(void* handle, void* data, std::uint32_t length, std::uint32_t* read)
{
    auto* link = static_cast<Link*>(handle);
    *read = std::uint32_t(link->toHost->read(data, length));
    return *read == 0 && length > 0 ? kStatusFail : 0x01060000;
}

void SimulatedChip::chipReader(Link* link)
{
    std::shared_ptr<BytePipe> pipe = link->toChip;
    std::uint8_t header[16];
    while (true) {
        if (pipe->read(header, 4) != 4)
            return;
        const std::uint32_t word = get32(header);
        const std::uint32_t length = word & 0x3FFFFFF;
        if (length < 12 || length > kChipMaxPacket)
            return; // the chip gives up on a broken stream
        std::vector<std::uint8_t> rest(length);
        if (pipe->read(rest.data(), length) != length)
            return;
        ChipPacket packet;
        packet.interface = link->interface;
        packet.channel = int(word >> 26);
        packet.flags = get32(rest.data());
        packet.code = get32(rest.data() + 4);
        packet.status = get32(rest.data() + 8);
        packet.body.assign(rest.begin() + 12, rest.end());
        handle(link, std::move(packet));
    }
}

void SimulatedChip::handle(Link*, ChipPacket packet)
{
    ChipReply answer;
    bool answerIt = false;
    bool echo = false;
    std::function<void(const ChipPacket&, const ChipReply*)> listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(packet);
        m_cv.notify_all();
        if (m_silent)
            return;
        if (packet.kind() == kLinkKind) {
            echo = packet.origin() == 0;
        } else if (packet.kind() == kRequestKind && packet.origin() == 0) {
            auto scripted = m_scripts.find(packet.code);
            if (scripted != m_scripts.end()) {
                answer = scripted->second;
                answerIt = true;
            } else if (packet.code == kOpenCode || packet.code == kCloseCode || packet.code == kChipRequestCode) {
                answer.status = kManagerOk;
                answer.body = packet.body;
                answerIt = true;
            } else if ((packet.code >> 24) != 0) {
                // The chip's services: stream starts are checked and get a stream id; other
                // requests are acknowledged with their struct.
                const std::uint32_t sid = packet.code >> 24;
                answer.status = 0x02000000u | (sid << 16);
                answer.body = packet.body;
                answerIt = true;
                const bool streamStart = (sid >= 3 && sid <= 5) && (packet.code & 0xFFFFFF) == 1;
                if (streamStart && packet.body.size() >= 8) {
                    if (get32(packet.body.data()) >> 24 != sid) {
                        answer.status = 0x02000014u | (sid << 16);
                    } else {
                        const std::uint32_t id = m_nextStreamId++ % 8;
                        for (int i = 0; i < 4; ++i)
                            answer.body[4 + i] = std::uint8_t(id >> (8 * i));
                    }
                }
            }
        }
        listener = m_listener;
    }
    if (listener)
        listener(packet, answerIt ? &answer : nullptr);
    if (echo) {
        // The ping goes back exactly as it came, length field included.
        std::vector<std::uint8_t> bytes;
        put32(bytes, std::uint32_t(12 + packet.body.size()) | (std::uint32_t(packet.channel) << 26));
        put32(bytes, packet.flags);
        put32(bytes, packet.code);
        put32(bytes, packet.status);
        bytes.insert(bytes.end(), packet.body.begin(), packet.body.end());
        writeToHost(interfaceOfChannel(packet.channel), bytes);
        return;
    }
    if (answerIt)
        reply(packet.channel, packet, answer);
}

void SimulatedChip::reply(int channel, const ChipPacket& request, const ChipReply& answer)
{
    const std::vector<std::uint8_t> bytes =
        packet(channel, kResponseKind, request.code, answer.status, answer.body, 0);
    const int interface = interfaceOfChannel(channel);
    if (answer.delay.count() > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delayed.emplace_back([this, interface, bytes, delay = answer.delay] {
            std::this_thread::sleep_for(delay);
            writeToHost(interface, bytes);
        });
        return;
    }
    writeToHost(interface, bytes);
}

std::vector<std::uint8_t> SimulatedChip::packet(int channel, std::uint32_t kind, std::uint32_t code,
                                                std::uint32_t status, const std::vector<std::uint8_t>& body,
                                                std::uint32_t origin)
{
    std::vector<std::uint8_t> bytes;
    put32(bytes, std::uint32_t(12 + body.size()) | (std::uint32_t(channel & 63) << 26));
    put32(bytes, (kind & 3) | (std::uint32_t(body.size()) << 2) | ((origin & 3) << 28));
    put32(bytes, code);
    put32(bytes, status);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

int SimulatedChip::interfaceOfChannel(int channel)
{
    return channel >= 0 && channel < 19 ? kInterfaceOfChannel[channel] : 1;
}

void SimulatedChip::writeToHost(int interface, const std::vector<std::uint8_t>& bytes)
{
    std::shared_ptr<BytePipe> pipe;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pipe = m_links[interface - 1]->toHost;
    }
    if (pipe)
        pipe->write(bytes.data(), bytes.size());
}

void SimulatedChip::script(std::uint32_t code, const ChipReply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[code] = reply;
}

void SimulatedChip::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void SimulatedChip::stallHostWrites(int interface, bool stalled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Link* link = m_links[interface - 1].get();
    link->stalled = stalled;
    if (link->toChip)
        link->toChip->setStalled(stalled);
}

void SimulatedChip::send(int channel, std::uint32_t kind, std::uint32_t code, std::uint32_t status,
                         const std::vector<std::uint8_t>& body, std::uint32_t origin)
{
    writeToHost(interfaceOfChannel(channel), packet(channel, kind, code, status, body, origin));
}

void SimulatedChip::sendPing()
{
    // A ping's length field names its 4-byte struct, but no bytes follow.
    std::vector<std::uint8_t> bytes;
    put32(bytes, 12u);
    put32(bytes, kLinkKind | (4u << 2) | (kChipOrigin << 28));
    put32(bytes, kPingCode);
    put32(bytes, 0);
    writeToHost(1, bytes);
}

void SimulatedChip::sendRaw(int interface, const std::vector<std::uint8_t>& bytes)
{
    writeToHost(interface, bytes);
}

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}

void put64(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    put32(out, std::uint32_t(value));
    put32(out, std::uint32_t(value >> 32));
}

// Data channels of the services.
constexpr int kDataChannelOfSid[10] = {1, 2, 14, 6, 8, 10, 4, 12, 16, 18};
constexpr std::uint32_t kDataKind = 2;

} // namespace

std::uint32_t SimulatedChip::fragmentHeaderSize(int sid)
{
    return sid == 4 ? 84 : sid == 3 ? 90 : 50;
}

std::uint32_t SimulatedChip::fragmentMetadataSize(int sid)
{
    return fragmentHeaderSize(sid) - 30;
}

void SimulatedChip::sendFragment(int sid, const Fragment& f)
{
    std::vector<std::uint8_t> body;
    put32(body, f.streamId);
    put16(body, f.field4);
    put16(body, f.field6);
    put16(body, f.index);
    put32(body, f.headerLength);
    put32(body, f.count);
    put32(body, f.field20);
    put64(body, f.field24);
    std::vector<std::uint8_t> metadata = f.metadata;
    metadata.resize(fragmentMetadataSize(sid), 0);
    body.insert(body.end(), metadata.begin(), metadata.end());
    body.insert(body.end(), f.data.begin(), f.data.end());
    const int channel = kDataChannelOfSid[sid];
    send(channel, kDataKind, (std::uint32_t(sid) << 24) | 3u, 0, body);
}

void SimulatedChip::sendFrame(int sid, Fragment header, const std::vector<std::uint8_t>& bytes, int fragments)
{
    const std::size_t piece = bytes.size() / std::size_t(fragments);
    header.count = std::uint32_t(fragments);
    for (int i = 0; i < fragments; ++i) {
        const std::size_t begin = piece * std::size_t(i);
        const std::size_t end = i + 1 == fragments ? bytes.size() : begin + piece;
        header.index = std::uint16_t(i);
        header.data.assign(bytes.begin() + std::ptrdiff_t(begin), bytes.begin() + std::ptrdiff_t(end));
        header.headerLength = std::uint32_t(header.data.size());
        sendFragment(sid, header);
    }
}

void SimulatedChip::sendPositionPacket(std::uint16_t sensor, std::uint16_t kind, std::uint64_t deviceTime,
                                       const std::uint32_t values[4], const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> body;
    put16(body, sensor);
    put16(body, kind);
    put64(body, deviceTime);
    for (int i = 0; i < 4; ++i)
        put32(body, values[i]);
    body.insert(body.end(), payload.begin(), payload.end());
    send(kDataChannelOfSid[9], kDataKind, 0x09000005, 0, body);
}

void SimulatedChip::sendLogLine(const std::string& line)
{
    std::vector<std::uint8_t> body;
    put32(body, 2); // the chip's processor
    put32(body, 0);
    put32(body, std::uint32_t(line.size()));
    body.insert(body.end(), line.begin(), line.end());
    send(kDataChannelOfSid[2], kDataKind, 0x02000005, 0, body);
}

void SimulatedChip::setFirstStreamId(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextStreamId = id;
}

std::vector<ChipPacket> SimulatedChip::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

int SimulatedChip::count(const std::function<bool(const ChipPacket&)>& match) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const ChipPacket& p : m_received)
        n += match(p);
    return n;
}

int SimulatedChip::requests(std::uint32_t code) const
{
    return count([code](const ChipPacket& p) { return p.kind() == kRequestKind && p.code == code; });
}

bool SimulatedChip::waitFor(const std::function<bool(const ChipPacket&)>& match, int n,
                            std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] {
        int found = 0;
        for (const ChipPacket& p : m_received)
            found += match(p);
        return found >= n;
    });
}

int SimulatedChip::pingEchoes() const
{
    return count([](const ChipPacket& p) { return p.kind() == kLinkKind && p.origin() == kChipOrigin; });
}

bool SimulatedChip::interfaceOpen(int interface) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_links[interface - 1]->open;
}

} // namespace kvtest
