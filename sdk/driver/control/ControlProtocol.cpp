#include "driver/control/ControlProtocol.h"

#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include <cstring>
#include <string>

namespace bv::control {

namespace {

std::uint8_t magicByte(int k)
{
    return static_cast<std::uint8_t>((MAGIC >> (8 * k)) & 0xFF);
}

// Fills `length` bytes by repeated reads; a read that returns nothing re-checks the running flag.
ReadResult readExact(const KCControlTransport& transport, void* data, std::size_t length,
                     const std::atomic<bool>* running)
{
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < length)
    {
        if (running && !running->load())
            return ReadResult::Interrupted;
        std::uint32_t got = 0;
        const auto want = static_cast<std::uint32_t>(length - done);
        if (transport.read(transport.context, out + done, want, &got) != 0 || got > want)
            return ReadResult::Failed;
        done += got;
    }
    return ReadResult::Ok;
}

// One bulk write per write call of the Cap'n Proto stream.
class BulkOutputStream : public kj::OutputStream
{
public:
    explicit BulkOutputStream(const KCControlTransport& transport) : m_transport(transport) {}
    void write(const void* buffer, size_t size) override
    {
        if (m_failed || size == 0)
            return;
        if (m_transport.write(m_transport.context, buffer, static_cast<std::uint32_t>(size)) != 0)
            m_failed = true;
    }
    bool failed() const { return m_failed; }

private:
    const KCControlTransport& m_transport;
    bool m_failed = false;
};

template <typename Union>
const char* unionMemberName(std::uint16_t which)
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        const auto fields = capnp::Schema::from<Union>().getUnionFields();
        for (auto field : fields)
            out.emplace_back(field.getProto().getName().cStr());
        return out;
    }();
    return which < names.size() ? names[which].c_str() : "<msgtype not set>";
}

template <typename Enum>
const char* enumerantName(std::uint16_t value)
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (auto e : capnp::Schema::from<Enum>().getEnumerants())
            out.emplace_back(e.getProto().getName().cStr());
        return out;
    }();
    return value < names.size() ? names[value].c_str() : "?";
}

} // namespace

ReadResult findStartOfMsg(const KCControlTransport& transport, const std::atomic<bool>* running,
                          int* error)
{
    int k = 0;
    while (k < 4)
    {
        if (running && !running->load())
            return ReadResult::Interrupted;
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        const int rc = transport.read(transport.context, &byte, 1, &got);
        if (rc != 0)
        {
            if (error)
                *error = rc;
            return ReadResult::Failed;
        }
        if (got == 0)
            continue;
        if (byte == magicByte(k))
            ++k;
        else
            k = byte == magicByte(0) ? 1 : 0;
    }
    return ReadResult::Ok;
}

bool ReceivedMessage::setSegments(const std::vector<std::uint32_t>& sizes)
{
    m_segments.clear();
    std::size_t offset = 0;
    for (std::uint32_t size : sizes)
    {
        m_segments.emplace_back(m_words.get() + offset, size);
        offset += size;
    }
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kTraversalLimitWords;
    options.nestingLimit = kNestingLimit;
    m_reader = std::make_unique<capnp::SegmentArrayMessageReader>(
        kj::arrayPtr(m_segments.data(), m_segments.size()), options);
    return true;
}

ReadResult ReceivedMessage::read(const KCControlTransport& transport,
                                 const std::atomic<bool>* running)
{
    m_reader.reset();
    std::uint32_t first = 0;
    if (auto r = readExact(transport, &first, 4, running); r != ReadResult::Ok)
        return r;
    const std::uint64_t count = static_cast<std::uint64_t>(first) + 1;
    if (count > kMaxSegments)
        return ReadResult::Failed;
    // The segment count, then the size of each segment, padded to a whole word.
    std::vector<std::uint32_t> sizes(count);
    const std::size_t tableRest = count * 4 + (count % 2 == 0 ? 4 : 0);
    std::vector<std::uint8_t> table(4 + tableRest);
    if (auto r = readExact(transport, table.data() + 4, tableRest, running); r != ReadResult::Ok)
        return r;
    std::memcpy(table.data(), &first, 4);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        std::memcpy(&sizes[i], table.data() + 4 + 4 * i, 4);
        total += sizes[i];
    }
    if (total > kTraversalLimitWords || total == 0)
        return ReadResult::Failed;
    allocateWords(total);
    if (auto r = readExact(transport, m_words.get(), total * sizeof(capnp::word), running);
        r != ReadResult::Ok)
        return r;
    return setSegments(sizes) ? ReadResult::Ok : ReadResult::Failed;
}

void ReceivedMessage::allocateWords(std::uint64_t count)
{
    // The reader and segments point into the old words: drop them first.
    m_reader.reset();
    m_segments.clear();
    m_words.reset();
    m_wordCount = 0;
    m_words.reset(new capnp::word[count]());
    m_wordCount = count;
}

capnp::MessageReader& ReceivedMessage::reader()
{
    return *m_reader;
}

int writeFramed(const KCControlTransport& transport, capnp::MessageBuilder& message,
                const void* payload, std::size_t payloadLength)
{
    std::uint8_t magic[4];
    for (int k = 0; k < 4; ++k)
        magic[k] = magicByte(k);
    if (transport.write(transport.context, magic, 4) != 0)
        return 1;
    BulkOutputStream stream(transport);
    try
    {
        capnp::writeMessage(stream, message);
    }
    catch (const kj::Exception&)
    {
        return 2;
    }
    if (stream.failed())
        return 2;
    if (payload && payloadLength > 0 &&
        transport.write(transport.context, payload, static_cast<std::uint32_t>(payloadLength)) != 0)
        return 3;
    return 0;
}

const char* requestMemberName(std::uint16_t which)
{
    return unionMemberName<Request::Msg>(which);
}

const char* responseMemberName(std::uint16_t which)
{
    return unionMemberName<Response::Msg>(which);
}

const char* errorName(std::uint16_t error)
{
    return enumerantName<Error>(error);
}

const char* notificationName(std::uint16_t type)
{
    return enumerantName<Notification>(type);
}

} // namespace bv::control
