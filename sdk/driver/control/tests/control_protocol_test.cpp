// Wire format of the control protocol: golden bytes, defaults of short structs, the magic-word
// scan and malformed input.

#include "driver/control/ControlProtocol.h"
#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

using namespace bv::control;

namespace {

// A byte source for the framing functions, handing out at most `chunk` bytes per read.
struct ScriptedStream
{
    // Reads take from the front and writes append at the back, so one stream can be written first
    // and then read back by the functions under test.
    std::deque<std::uint8_t> bytes;
    // The default of one byte makes every read a short one. Callers of the transport must loop
    // until they have what they asked for, and this setting exposes any that do not.
    std::uint32_t chunk = 1;

    KCControlTransport transport()
    {
        KCControlTransport t;
        // The transport holds a bare pointer to this stream, so the stream must stay in place and
        // outlive any use of the transport.
        t.context = this;
        t.read = [](void* context, void* data, std::uint32_t length, std::uint32_t* got) {
            auto* self = static_cast<ScriptedStream*>(context);
            if (self->bytes.empty())
                return 1; // the endpoint is gone
            // The smallest of three limits wins: a request for 4 bytes with a chunk of 7 and 2
            // bytes left yields 2. The queue is not empty at this point, so a nonzero request
            // makes progress.
            const std::uint32_t n = std::min<std::uint32_t>(
                {length, self->chunk, static_cast<std::uint32_t>(self->bytes.size())});
            for (std::uint32_t i = 0; i < n; ++i)
            {
                static_cast<std::uint8_t*>(data)[i] = self->bytes.front();
                self->bytes.pop_front();
            }
            *got = n;
            return 0;
        };
        // Writes take everything at once and ignore chunk, which limits reads alone.
        t.write = [](void* context, const void* data, std::uint32_t length) {
            auto* self = static_cast<ScriptedStream*>(context);
            const auto* in = static_cast<const std::uint8_t*>(data);
            self->bytes.insert(self->bytes.end(), in, in + length);
            return 0;
        };
        return t;
    }
};

// Byte 0 is the lowest one and is sent first. k has to be from 0 to 3, the four bytes of the word.
std::uint8_t magicByte(int k)
{
    return static_cast<std::uint8_t>(MAGIC >> (8 * k));
}

// The bytes writeFramed sends for the message, after the magic word.
std::vector<std::uint8_t> encode(capnp::MessageBuilder& message)
{
    ScriptedStream stream;
    EXPECT_EQ(writeFramed(stream.transport(), message), 0);
    // A failed EXPECT does not end the function, so after a failed write this line is still
    // reached. Without the check, begin() + 4 would point past the end of a short stream.
    if (stream.bytes.size() < 4)
        return {};
    return std::vector<std::uint8_t>(stream.bytes.begin() + 4, stream.bytes.end());
}

// The caller's function fills one member of the message union through the builder. It has to run
// before encode, which serialises the message as it stands at that moment.
std::vector<std::uint8_t> encodeRequest(std::uint32_t id, const std::function<void(Request::Msg::Builder)>& fill)
{
    capnp::MallocMessageBuilder message;
    auto request = message.initRoot<Request>();
    request.setId(id);
    fill(request.getMsg());
    return encode(message);
}

// Reads one message from the bytes after the magic word, as the client's read loop does.
bool readFrom(ReceivedMessage& received, const std::uint8_t* data, std::size_t size)
{
    ScriptedStream stream;
    // Large enough to deliver the small test messages without splitting them. Byte-wise delivery
    // has a test of its own.
    stream.chunk = 1024;
    stream.bytes.assign(data, data + size);
    // The null pointer stands for no running flag. Failed and Interrupted both come back as false.
    return received.read(stream.transport(), nullptr) == ReadResult::Ok;
}

} // namespace

TEST(ControlProtocol, RequestMembersInTheDataSectionHaveGoldenBytes)
{
    // The id is built from four different bytes and the value from two, so a swapped byte order or
    // a shifted field would show up in the comparison.
    const std::vector<std::uint8_t> erase = encodeRequest(0x11223344, [](auto msg) { msg.setEraseFlash(0xBEEF); });
    const std::vector<std::uint8_t> expectedErase = {
        0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, // one segment of three words
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, // root: one data word, one pointer
        0x44, 0x33, 0x22, 0x11, 0x0C, 0x00, 0xEF, 0xBE, // id, tag 12, eraseFlash in bytes 6-7
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // pointer 0 unused
    };
    EXPECT_EQ(erase, expectedErase);

    const auto formats = encodeRequest(0x11223344, [](auto msg) { msg.setSupportedFormats(StreamSource::DEPTH); });
    ASSERT_EQ(formats.size(), 32u);
    // The data word starts at byte 16, after 8 bytes of segment table and 8 of root pointer. It
    // holds the id, then tag 0x12, which is 18, and then the value 5 for DEPTH.
    const std::vector<std::uint8_t> data(formats.begin() + 16, formats.begin() + 24);
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, 0x12, 0x00, 0x05, 0x00}));
}

TEST(ControlProtocol, ResponseGoldenBytesDecodeAndEncode)
{
    const std::vector<std::uint8_t> golden = {
        0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, //
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, // root
        0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, // id, error success, tag 0 deviceState
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // pointer to DeviceState
        0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, // primary, ready
    };
    ReceivedMessage received;
    // The bytes are checked in both directions. A round trip alone would still pass if a change to
    // the schema moved a field for the writer and the reader alike; fixed bytes would not.
    ASSERT_TRUE(readFrom(received, golden.data(), golden.size()));
    // The reader points into the memory of received, which must therefore outlive it.
    const auto rsp = received.reader().getRoot<Response>();
    EXPECT_EQ(rsp.getId(), 0x01020304u);
    EXPECT_EQ(rsp.getError(), Error::SUCCESS);
    ASSERT_EQ(rsp.getMsg().which(), Response::Msg::DEVICE_STATE);
    EXPECT_EQ(rsp.getMsg().getDeviceState().getProcessor(), Processor::PRIMARY);
    EXPECT_EQ(rsp.getMsg().getDeviceState().getState(), State::READY);

    capnp::MallocMessageBuilder message;
    auto built = message.initRoot<Response>();
    built.setId(0x01020304);
    built.setError(Error::SUCCESS);
    auto state = built.getMsg().initDeviceState();
    state.setProcessor(Processor::PRIMARY);
    state.setState(State::READY);
    // Byte equality works because Cap'n Proto lays out objects in the order they are created.
    // Initialising members in another order could give a different but equally valid encoding.
    EXPECT_EQ(encode(message), golden);
}

TEST(ControlProtocol, ShortStructsReadTheirDefaults)
{
    // A power report of one zero data word and no pointers: every float reads NaN.
    const std::vector<std::uint8_t> power = {
        0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, //
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, //
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, // tag 4 powerReport
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // struct of 1 data word
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    ReceivedMessage received;
    ASSERT_TRUE(readFrom(received, power.data(), power.size()));
    const auto report = received.reader().getRoot<Response>().getMsg().getPowerReport();
    // Cap'n Proto stores a field XORed with its default, so zero bits read as the default, which
    // is NaN here. Firmware that leaves a value out thus reports "unknown" and not 0.
    EXPECT_TRUE(std::isnan(report.getBattPercent()));
    // The pointer to the battery struct is missing altogether. Reading through it yields a default
    // struct whose fields again read NaN, so callers need no presence check first.
    EXPECT_TRUE(std::isnan(report.getBattery().getMV()));
    EXPECT_TRUE(std::isnan(report.getCore().getTemp()));
    EXPECT_TRUE(std::isnan(report.getHost().getMA()));

    // Device capabilities as an empty struct: the declared defaults.
    const std::vector<std::uint8_t> caps = {
        0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, //
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, //
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, // tag 16 deviceCaps
        0xFC, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, // zero-sized struct
    };
    // The same object is read into a second time, so the power report's reader must not be used
    // after this line. The struct pointer in these bytes has offset -1, which is how Cap'n Proto
    // tells an empty struct from a null pointer.
    ASSERT_TRUE(readFrom(received, caps.data(), caps.size()));
    const auto c = received.reader().getRoot<Response>().getMsg().getDeviceCaps();
    EXPECT_EQ(c.getMaxDisparity(), 144);
    EXPECT_TRUE(c.getHybridMode());
    EXPECT_TRUE(c.getIrDSR());
    EXPECT_TRUE(c.getVisibleVga());
    // One capability defaults to false, which shows that the defaults come from the individual
    // fields and are not simply all on.
    EXPECT_FALSE(c.getVisible720p());
}

TEST(ControlProtocol, MagicWordIsFoundAfterStrayAndRepeatedBytes)
{
    const std::uint8_t m0 = magicByte(0), m1 = magicByte(1), m2 = magicByte(2), m3 = magicByte(3);
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> prefix;
    };
    // The last case replaces the final magic byte with the first one. If those two were equal,
    // that would complete the word early, so the last byte with one bit flipped is used instead.
    const Case cases[] = {
        {"none", {}},
        {"stray bytes", {0x00, 0x55, 0xAA, 0x13}},
        {"repeated first byte", {m0}},
        {"broken after two bytes", {m0, m1, 0x00}},
        {"broken by the first byte", {m0, m1, m2, m0 == m3 ? std::uint8_t(m3 ^ 1) : m0}},
    };
    for (const auto& c : cases)
    {
        ScriptedStream stream;
        stream.bytes.assign(c.prefix.begin(), c.prefix.end());
        // The byte 0x77 stands for the start of the message. It must still be in the stream
        // afterwards, since a scan that reads ahead would take bytes from the segment table.
        for (std::uint8_t b : {m0, m1, m2, m3, std::uint8_t(0x77)})
            stream.bytes.push_back(b);
        EXPECT_EQ(findStartOfMsg(stream.transport(), nullptr), ReadResult::Ok) << c.name;
        ASSERT_EQ(stream.bytes.size(), 1u) << c.name;
        EXPECT_EQ(stream.bytes.front(), 0x77) << c.name;
    }
    // The pattern 0, 0, 1, 2, 3 of magic bytes.
    ScriptedStream stream;
    // The second byte breaks the match begun by the first and must itself count as a new start. A
    // scan that threw it away would then see only bytes 1, 2 and 3 and run into the end of the
    // stream.
    for (std::uint8_t b : {m0, m0, m1, m2, m3})
        stream.bytes.push_back(b);
    EXPECT_EQ(findStartOfMsg(stream.transport(), nullptr), ReadResult::Ok);
    EXPECT_TRUE(stream.bytes.empty());

    ScriptedStream empty;
    int error = 0;
    // The empty stream makes the transport's read return 1. The scan reports Failed and hands a
    // nonzero code to the caller through the optional last argument.
    EXPECT_EQ(findStartOfMsg(empty.transport(), nullptr, &error), ReadResult::Failed);
    EXPECT_NE(error, 0);
    std::atomic<bool> running{false};
    // The stream is empty by now as well, so Interrupted instead of Failed shows that the flag is
    // checked before the transport is read.
    EXPECT_EQ(findStartOfMsg(stream.transport(), &running), ReadResult::Interrupted);
}

TEST(ControlProtocol, FramedMessagesSurviveByteWiseDelivery)
{
    ScriptedStream stream;
    capnp::MallocMessageBuilder message;
    auto request = message.initRoot<Request>();
    request.setId(99);
    // The 3000 bytes are never given a value, so only the size of the blob is compared below. They
    // make the message far longer than a single read.
    request.getMsg().initInuControlCmd().setInuData(kj::heapArray<kj::byte>(3000).asPtr());
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    ASSERT_EQ(writeFramed(stream.transport(), message, payload.data(), payload.size()), 0);
    // Seven does not divide the 8-byte words, so reads end in the middle of words and fields.
    stream.chunk = 7;
    ASSERT_EQ(findStartOfMsg(stream.transport(), nullptr), ReadResult::Ok);
    ReceivedMessage received;
    ASSERT_EQ(received.read(stream.transport(), nullptr), ReadResult::Ok);
    const auto back = received.reader().getRoot<Request>();
    EXPECT_EQ(back.getId(), 99u);
    EXPECT_EQ(back.getMsg().getInuControlCmd().getInuData().size(), 3000u);
    // What is left in the stream must be exactly the payload. This shows that the message reader
    // stops at the end of the last segment and takes nothing that follows it.
    EXPECT_EQ(std::vector<std::uint8_t>(stream.bytes.begin(), stream.bytes.end()), payload);
}

TEST(ControlProtocol, OverLimitAndCutMessagesFailTheRead)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // The counts are stored minus one, so 0x1000 asks for 4097 segments. The empty table announces
    // one segment of zero words, with no room for a root pointer. The cut segment promises 4
    // words, or 32 bytes, and brings 2 bytes; the cut table promises two sizes and ends after one
    // byte.
    const Case cases[] = {
        {"too many segments", {0x00, 0x10, 0x00, 0x00}},
        {"over the traversal limit", {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x80, 0x00}},
        {"empty segment table", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"cut inside the segment", {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02}},
        {"cut inside the table", {0x01, 0x00, 0x00, 0x00, 0x04}},
    };
    for (const auto& c : cases)
    {
        ScriptedStream stream;
        stream.chunk = 1024;
        stream.bytes.assign(c.bytes.begin(), c.bytes.end());
        ReceivedMessage received;
        // A cut message must end as Failed when the transport reports its end, not as Interrupted
        // and not as a shorter message that looks complete.
        EXPECT_EQ(received.read(stream.transport(), nullptr), ReadResult::Failed) << c.name;
    }
}

TEST(ControlProtocol, RandomAndTruncatedMessagesNeverCrashTheReader)
{
    capnp::MallocMessageBuilder message;
    auto rsp = message.initRoot<Response>();
    rsp.setId(5);
    rsp.setError(Error::SUCCESS);
    auto info = rsp.getMsg().initDevInfo();
    info.setSerial("SERIAL-123");
    // The text and the nested struct add pointers to the message, which gives altered bytes more
    // places to cause trouble than plain numbers would.
    info.initFwVer().setMajor(1);
    const auto valid = encode(message);
    kvtest::fuzzReader(valid, [](const ByteBuffer& bytes) {
        ReceivedMessage received;
        // Being refused by the framing is a correct outcome for damaged bytes. Only messages that
        // pass it are decoded further.
        if (!readFrom(received, bytes.data(), bytes.size()))
            return;
        try
        {
            // Following the root pointer can already throw, so this line belongs inside the try
            // block.
            const auto r = received.reader().getRoot<Response>();
            capnp::MallocMessageBuilder copy;
            // Copying the root walks the whole tree, so pointers in members that the test does not
            // name are followed as well.
            copy.setRoot(r);
            // The tag may have been altered too. A union member may be read only after checking
            // that it is the one that is set.
            if (r.getMsg().isDevInfo())
                (void)r.getMsg().getDevInfo().getSerial().size();
        }
        catch (const kj::Exception&)
        {
            // malformed content is reported as a kj exception and handled by the caller
        }
    });
}
