/*
 * Tests the way of a message over the wire. MessageSerializer turns it into a frame, a 16-byte
 * header and its payload, and back; MessageFragmenter cuts a frame into pieces of at most 1024
 * bytes; FragmentReassembler joins the pieces by message id. Small helpers build headers, blobs
 * and fragments of chosen sizes, so that the tests can state exact bytes, offsets and failures.
 * The last test runs the whole chain with a compressed camera frame and a blob whose fragments
 * take turns on one stream. Each fragmenter counts its own ids, so messages sharing a reassembler
 * need ids that differ.
 */
#include "uplink_test_helpers.h"

#include <uplink/fragments.h>
#include <uplink/image_codecs.h>
#include <uplink/message_serializer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace uplink;
using namespace uplinktest;

// Puts the 16 header bytes together without the serializer, so a test can give a wrong magic, kind
// or size. The magic must have at least four characters, since four are copied whatever its
// length.
Bytes header(const char* magic, uint32_t kind, uint32_t payloadSize, int32_t sessionId)
{
    return concat({Bytes(magic, magic + 4), rawBytes(kind), rawBytes(payloadSize), rawBytes(sessionId)});
}

TEST(UplinkFraming, AKeepAliveIsTheBareHeader)
{
    KeepAlive keepAlive;
    // The session id fills the last four bytes of the header, so the expected bytes depend on it.
    keepAlive.sessionId = 0;
    EXPECT_EQ(frameOf(keepAlive), (Bytes{'^', 'l', 'n', 'k', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(UplinkFraming, EveryKindRoundTripsWithItsSession)
{
    MessageSerializer serializer;
    for (int kind = 0; kind < MessageKind_HowMany; ++kind) {
        SCOPED_TRACE(messageKindName(kind));
        std::unique_ptr<Message> message = sampleMessage(kind);
        // Gives each kind its own id, starting below zero (kind 2 travels with -3), which shows
        // that the sign survives the header.
        message->sessionId = -5 + kind;
        const Bytes frame = frameOf(*message);
        EXPECT_EQ(frame.size(), kMessageHeaderBytes + uint64_t(serializedSize(*message)));
        RawBufferInputStream stream(frame.data(), frame.size());
        Message* read = serializer.readMessage(stream);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->kind(), kind);
        EXPECT_EQ(read->sessionId, -5 + kind);
        // Comparing the packed payloads covers the fields of every kind without a comparison
        // written for each type.
        EXPECT_EQ(packed(*read), packed(*message));
    }
}

TEST(UplinkFraming, MalformedFramesAreRefusedWithTheirReason)
{
    // A complete version payload: one byte for the major number and one for the minor.
    const Bytes version = {1, 2};
    struct Case { const char* name; Bytes stream; const char* error; bool nextFrameReadable; };
    const Case cases[] = {
        {"short header", Bytes{'^', 'l', 'n', 'k', 2, 0}, "cannot read message header", false},
        {"bad magic", header("^lnx", 2, 0, 0), "bad message magic", false},
        {"short payload", concat({header("^lnk", 4, 3, 0), version}), "cannot read message bytes", false},
        {"kind 15", concat({header("^lnk", 15, 2, 0), version}), "bad message kind", true},
        {"negative kind", concat({header("^lnk", 0xFFFFFFFFu, 2, 0), version}), "bad message kind", true},
        {"empty version", header("^lnk", 4, 0, 0), "cannot unpack message", true},
        {"oversized", header("^lnk", 11, uint32_t(kMaxMessagePayloadBytes + 1), 0), "exceeds the limit", false},
    };
    KeepAlive keepAlive;
    const Bytes next = frameOf(keepAlive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = concat({c.stream, next});
        MessageSerializer serializer;
        // A case that ends in the middle of a frame must not see the keep-alive behind it. With
        // it, the short payload, which announces 3 bytes and has 2, would take the keep-alive's
        // '^' as its third byte and no longer be short.
        RawBufferInputStream stream(bytes.data(), c.nextFrameReadable ? bytes.size() : c.stream.size());
        // Made anew for each case, and before the read, so the text found belongs to this case
        // alone.
        LogCapture log;
        EXPECT_EQ(serializer.readMessage(stream), nullptr);
        EXPECT_TRUE(log.contains(c.error)) << log.text();
        // Whether the payload was consumed: the following frame reads cleanly.
        if (c.nextFrameReadable) {
            // A refused kind or an unpackable payload must still be consumed in full. If the 2
            // payload bytes of kind 15 stayed in the stream, this read would start on them and
            // find a bad magic.
            Message* after = serializer.readMessage(stream);
            ASSERT_NE(after, nullptr);
            EXPECT_EQ(after->kind(), MessageKind_KeepAlive);
        }
    }
}

TEST(UplinkFraming, ReadsReuseOnePrototypePerKindAndIgnoreTrailingBytes)
{
    VersionInfo first(1, 2), second(3, 4);
    first.sessionId = 1;
    const Bytes bytes = concat({frameOf(first), frameOf(second)});
    MessageSerializer serializer;
    RawBufferInputStream stream(bytes.data(), bytes.size());
    Message* a = serializer.readMessage(stream);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(static_cast<VersionInfo*>(a)->major, 1);
    Message* b = serializer.readMessage(stream);
    // Both reads return the same object, so the second overwrites what the first returned. A
    // caller must take what it needs from a message before it reads the next of that kind.
    EXPECT_EQ(a, b);
    EXPECT_EQ(static_cast<VersionInfo*>(a)->major, 3);
    // The second message never had its session set and carries -1; the 1 of the first read must
    // not linger in the shared object.
    EXPECT_EQ(a->sessionId, -1);

    // A payload longer than its message needs is accepted; the rest is ignored.
    const Bytes padded = concat({header("^lnk", 4, 5, 2), Bytes{7, 8, 9, 9, 9}});
    RawBufferInputStream paddedStream(padded.data(), padded.size());
    Message* c = serializer.readMessage(paddedStream);
    ASSERT_NE(c, nullptr);
    // The version needs two of the five bytes, 7 and 8; the three 9s are left over.
    EXPECT_EQ(static_cast<VersionInfo*>(c)->minor, 8);
}

// A blob whose frame is exactly `frameBytes` long (16 header + 1 tag + 4 length + data).
Blob blobWithFrameSize(size_t frameBytes)
{
    Blob blob;
    // The frame must be at least 21 bytes long, or the unsigned subtraction wraps to a huge size.
    // A frame of 1024 bytes leaves 1003 for data, and one of 21 is an empty blob.
    blob.data.resize(frameBytes - 21);
    for (size_t i = 0; i < blob.data.size(); ++i)
        blob.data[i] = uint8_t(i * 13);
    return blob;
}

// Cuts the message into all its fragments and leaves the fragmenter idle again. The fragmenter
// comes from the caller because its id counter goes on from one message to the next, which the
// tests rely on.
std::vector<MessageFragment> fragmentsOf(Message& message, MessageFragmenter& fragmenter,
                                         MessageSerializer& serializer)
{
    std::vector<MessageFragment> fragments;
    fragmenter.start(message, serializer);
    while (fragmenter.busy()) {
        // Every fragment gets an element of its own to be filled in place; the reference is taken
        // anew each round because growing the vector can move the elements.
        fragments.emplace_back();
        fragmenter.next(fragments.back());
    }
    return fragments;
}

TEST(UplinkFragments, AreAtMost1024BytesOfTheFrame)
{
    MessageSerializer serializer;
    MessageFragmenter fragmenter;
    struct Case { size_t frameBytes; std::vector<uint32_t> sizes; };
    // The sizes lie on both sides of the limit: 1024 still fits one fragment, 1025 leaves a last
    // one of a single byte, and 3000 is 1024 + 1024 + 952.
    const Case cases[] = {{1024, {1024}}, {1025, {1024, 1}}, {3000, {1024, 1024, 952}}, {21, {21}}};
    // Ids start at 0 and go up by one for each message started, across all the cases, since they
    // share one fragmenter.
    uint16_t expectedId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameBytes);
        Blob blob = blobWithFrameSize(c.frameBytes);
        blob.sessionId = 6;
        const Bytes frame = frameOf(blob);
        ASSERT_EQ(frame.size(), c.frameBytes);
        const std::vector<MessageFragment> fragments = fragmentsOf(blob, fragmenter, serializer);
        ASSERT_EQ(fragments.size(), c.sizes.size());
        Bytes joined;
        for (size_t i = 0; i < fragments.size(); ++i) {
            EXPECT_EQ(fragments[i].fragmentSize, c.sizes[i]);
            // The offset equals the bytes joined so far, so the fragments follow each other
            // without gap or overlap.
            EXPECT_EQ(fragments[i].fragmentOffset, joined.size());
            EXPECT_EQ(fragments[i].fragmentedMessageSize, c.frameBytes);
            EXPECT_EQ(fragments[i].fragmentedMessageId, expectedId);
            EXPECT_EQ(fragments[i].sessionId, 6);
            joined.insert(joined.end(), fragments[i].fragmentData.begin(), fragments[i].fragmentData.end());
        }
        EXPECT_EQ(joined, frame);
        ++expectedId;
    }
    // A reset forgets the message but not the id counter.
    Blob blob = blobWithFrameSize(2000);
    // This start takes id 4 after the four cases, although no fragment of it is ever fetched; the
    // next start below therefore has id 5, which is expectedId + 1.
    fragmenter.start(blob, serializer);
    fragmenter.reset();
    EXPECT_FALSE(fragmenter.busy());
    EXPECT_EQ(fragmenter.sessionId(), -1);
    EXPECT_EQ(fragmentsOf(blob, fragmenter, serializer)[0].fragmentedMessageId, expectedId + 1);
}

TEST(UplinkFragments, InterleavedIdsCompleteApart)
{
    MessageSerializer serializer;
    MessageFragmenter first, second;
    Blob a = blobWithFrameSize(2500), b = blobWithFrameSize(1500);
    std::vector<MessageFragment> fa = fragmentsOf(a, first, serializer);
    // Without this extra round both messages would have id 0, and the reassembler would take their
    // fragments for parts of one message.
    fragmentsOf(a, second, serializer); // the second fragmenter uses its next id: 1
    std::vector<MessageFragment> fb = fragmentsOf(b, second, serializer);
    ASSERT_EQ(fb[0].fragmentedMessageId, 1);

    FragmentReassembler reassembler;
    Bytes out;
    EXPECT_EQ(reassembler.add(fa[0], out, 0.0), FragmentReassembler::Incomplete);
    EXPECT_EQ(reassembler.add(fb[0], out, 0.0), FragmentReassembler::Incomplete);
    EXPECT_EQ(reassembler.add(fa[1], out, 0.0), FragmentReassembler::Incomplete);
    // The blob of 1500 bytes is complete with its second fragment (1024 + 476), while the one of
    // 2500 still waits for its third.
    EXPECT_EQ(reassembler.add(fb[1], out, 0.0), FragmentReassembler::Complete);
    EXPECT_EQ(out, frameOf(b));
    // Completing one message removes only that one; the other keeps its first 2048 bytes.
    EXPECT_EQ(reassembler.partialCount(), 1u);
    EXPECT_EQ(reassembler.add(fa[2], out, 0.0), FragmentReassembler::Complete);
    EXPECT_EQ(out, frameOf(a));
    EXPECT_EQ(reassembler.partialCount(), 0u);
}

// Builds a fragment without checking it. The announced size and the real data size are separate so
// that they can disagree.
MessageFragment fragment(uint16_t id, uint32_t total, uint32_t offset, uint32_t size, size_t dataSize)
{
    MessageFragment f;
    f.fragmentedMessageId = id;
    f.fragmentedMessageSize = total;
    f.fragmentOffset = offset;
    f.fragmentSize = size;
    f.fragmentData.assign(dataSize, 0x11);
    return f;
}

TEST(UplinkFragments, EachReassemblyCheckFailsItsFragment)
{
    struct Case { const char* name; MessageFragment second; const char* log; };
    // Each case follows a good fragment that holds bytes 0 to 9 of 100 under id 1, so the only
    // offset that may come next is 10. The wrapping case needs a sum wider than 32 bits:
    // 0xFFFFFFF0 + 0x20 wraps to 16, which would seem to lie within the 100. The last case uses a
    // new id, so that its total is held against the limit and not against the earlier 100.
    const Case cases[] = {
        {"beyond the total", fragment(1, 100, 90, 20, 20), "exceeds the range of the total fragmentedMessageSize=100"},
        {"wrapping 32 bits", fragment(1, 100, 0xFFFFFFF0u, 0x20, 0x20), "exceeds the range"},
        {"other total", fragment(1, 120, 10, 10, 10), "messageSize=120 does not match previous messageSize=100"},
        {"skips ahead", fragment(1, 100, 20, 10, 10), "Received fragment out of order."},
        {"data disagrees", fragment(1, 100, 10, 10, 9), "says it has data size 10 but really it's fragmentData is size 9"},
        {"beyond the cap", fragment(2, uint32_t(kMaxMessageFrameBytes + 1), 0, 10, 10), "beyond the limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentReassembler reassembler;
        Bytes out;
        ASSERT_EQ(reassembler.add(fragment(1, 100, 0, 10, 10), out, 0.0), FragmentReassembler::Incomplete);
        // Starts after the good fragment, so that only the messages of the failing one are
        // searched.
        LogCapture log;
        EXPECT_EQ(reassembler.add(c.second, out, 0.0), FragmentReassembler::Failed);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        // The failed fragment adds nothing to the 10 bytes held. Whether the earlier part is kept
        // or dropped is left open here.
        EXPECT_LE(reassembler.heldBytes(), 10u);
    }
}

TEST(UplinkFragments, PartialMessagesExpireAndTheirBytesAreBounded)
{
    Bytes out;
    {
        FragmentReassembler reassembler;
        reassembler.add(fragment(1, 100, 0, 10, 10), out, 0.0);
        // Heard 8 seconds after id 1. When the next fragment comes, half a second after id 1 ran
        // out, id 2 still has 7.5 seconds left.
        reassembler.add(fragment(2, 100, 0, 10, 10), out, 8.0);
        LogCapture log;
        // Id 1 has been silent for more than the time-out; id 2 has not.
        EXPECT_EQ(reassembler.add(fragment(3, 100, 0, 10, 10), out, 0.5 + FragmentReassembler::kPartialMessageTimeoutSeconds),
                  FragmentReassembler::Incomplete);
        EXPECT_TRUE(log.contains("fragmented message 1 expired"));
        // Ids 2 and 3 remain.
        EXPECT_EQ(reassembler.partialCount(), 2u);
        // An expired id starts over from offset 0.
        EXPECT_EQ(reassembler.add(fragment(1, 100, 10, 10, 10), out, 11.0), FragmentReassembler::Failed);
    }
    {
        // At most 50 bytes may be held. Two fragments of 20 fit; the third would make 60, so id 1
        // goes and 40 remain.
        FragmentReassembler reassembler(50);
        reassembler.add(fragment(1, 100, 0, 20, 20), out, 0.0);
        reassembler.add(fragment(2, 100, 0, 20, 20), out, 0.0);
        LogCapture log;
        EXPECT_EQ(reassembler.add(fragment(3, 100, 0, 20, 20), out, 0.0), FragmentReassembler::Incomplete);
        EXPECT_TRUE(log.contains("fragmented message 1 dropped"));
        EXPECT_EQ(reassembler.heldBytes(), 40u);
        // The message being added is never the one dropped.
        EXPECT_EQ(reassembler.add(fragment(3, 100, 20, 20, 20), out, 0.0), FragmentReassembler::Incomplete);
        // Another 20 bytes for id 3 would make 60 again, so id 2 is dropped and id 3 stays alone
        // with its 40.
        EXPECT_EQ(reassembler.partialCount(), 1u);
    }
}

// A VGA camera frame: smooth 11-bit depth with holes, and a colour gradient with some texture.
CameraFrame vgaCameraFrame(int seed)
{
    constexpr int kWidth = 640, kHeight = 480;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-2, 2);
    CameraFrame frame;
    frame.depth.format = ImageFormat_Shifts;
    frame.depth.width = kWidth;
    frame.depth.height = kHeight;
    // Outside the holes the values lie between 698 and 988 (700 + 159 + 127 + 2 at most), well
    // within the 11 bits that the depth codec can carry.
    std::vector<uint16_t> depth(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            depth[size_t(y) * kWidth + x] = (x % 97 < 5) ? 0 : uint16_t(700 + y / 3 + x / 5 + noise(random));
    frame.depth.setBuffer(Bytes(reinterpret_cast<uint8_t*>(depth.data()), reinterpret_cast<uint8_t*>(depth.data() + depth.size())));
    frame.color.format = ImageFormat_RGB;
    frame.color.width = kWidth;
    frame.color.height = kHeight;
    Bytes rgb(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
            // Red grows from left to right and green from top to bottom, each from 0 to 254, so
            // exchanged channels or axes change the picture clearly.
            p[0] = uint8_t(x * 255 / kWidth);
            p[1] = uint8_t(y * 255 / kHeight);
            p[2] = uint8_t(((x / 16 + y / 16) % 2) ? 200 : 60);
        }
    frame.color.setBuffer(std::move(rgb));
    frame.depth.cameraInfo.timestamp = 1.0;
    frame.color.cameraInfo.timestamp = 1.0;
    return frame;
}

TEST(UplinkFraming, AVgaCameraFrameSurvivesCodecsFragmentsAndInterleaving)
{
    ImageCodecs codecs;
    MessageSerializer sender, receiver;
    const CameraFrame original = vgaCameraFrame(1);

    CameraFrame compressed;
    compressed.sessionId = 7;
    ASSERT_TRUE(codecs.compress(original.depth, compressed.depth, ImageCodecId_Depth));
    ASSERT_TRUE(codecs.compress(original.color, compressed.color, ImageCodecId_JPEG));

    MessageFragmenter cameraFragments, otherFragments;
    Blob other = blobWithFrameSize(5000);
    std::vector<MessageFragment> a = fragmentsOf(compressed, cameraFragments, sender);
    otherFragments.start(other, sender); // id 0 as well: ids are per fragmenter...
    otherFragments.reset();              // ...so move the other one to id 1
    std::vector<MessageFragment> b = fragmentsOf(other, otherFragments, sender);
    ASSERT_NE(a[0].fragmentedMessageId, b[0].fragmentedMessageId);
    // The order of completion depends on this. The blob of 5000 bytes has 5 fragments, and each
    // goes out after the camera fragment of the same index, so the blob ends first only if the
    // camera frame has more than 5.
    ASSERT_GT(a.size(), b.size());

    // The fragments travel as frames themselves, interleaved.
    Bytes wire;
    BufferOutputStream out(wire);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(sender.writeMessage(a[i], out));
        if (i < b.size()) {
            ASSERT_TRUE(sender.writeMessage(b[i], out));
        }
    }

    FragmentReassembler reassembler;
    RawBufferInputStream in(wire.data(), wire.size());
    std::vector<Bytes> completed;
    while (in.remaining() > 0) {
        // The receiver fills the same object again on its next read, so the fragment is handed to
        // the reassembler within this round.
        Message* message = receiver.readMessage(in);
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(message->kind(), MessageKind_MessageFragment);
        Bytes bytes;
        const auto result = reassembler.add(static_cast<MessageFragment&>(*message), bytes);
        ASSERT_NE(result, FragmentReassembler::Failed);
        if (result == FragmentReassembler::Complete)
            completed.push_back(std::move(bytes));
    }
    ASSERT_EQ(completed.size(), 2u);

    // The blob finished first; then the camera frame.
    RawBufferInputStream frameStream(completed[1].data(), completed[1].size());
    // A reassembled message is a whole frame with its own header, so the serializer that read the
    // fragments reads it too.
    Message* message = receiver.readMessage(frameStream);
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(message->kind(), MessageKind_CameraFrame);
    EXPECT_EQ(message->sessionId, 7);
    const CameraFrame& received = static_cast<CameraFrame&>(*message);

    CameraFrame decoded;
    ASSERT_TRUE(codecs.decompress(received.depth, decoded.depth, ImageCodecId_Depth));
    ASSERT_TRUE(codecs.decompress(received.color, decoded.color, ImageCodecId_JPEG));
    ASSERT_EQ(decoded.depth.dataSize, original.depth.dataSize);
    // The depth codec is lossless, so every byte must match; the colours only have to come close.
    EXPECT_EQ(0, std::memcmp(decoded.depth.data, original.depth.data, original.depth.dataSize));
    ASSERT_EQ(decoded.color.dataSize, original.color.dataSize);
    // The sum of the absolute differences over all three channels, from which the mean is taken.
    double error = 0;
    int worst = 0;
    for (size_t i = 0; i < original.color.dataSize; ++i) {
        const int d = std::abs(int(decoded.color.data[i]) - int(original.color.data[i]));
        error += d;
        worst = std::max(worst, d);
    }
    // JPEG at quality 81 on sharp 16-pixel checks; swapped channels would be off by tens.
    EXPECT_LT(error / double(original.color.dataSize), 6.0);
    // The blue checks are 140 apart (200 and 60), so a pixel that took the colour of the
    // neighbouring check would exceed this.
    EXPECT_LT(worst, 100);
}

} // namespace
