// The synthetic-session recorder with every raw depth kind: each set's depth reads back with its
// kind and converts to the millimetres of the frame that was recorded.

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthKinds.h"
#include "kvtest/SyntheticRecording.h"
#include "recording/BVRFileReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

// Takes the frame by non-const reference because prepareMillimeters() fills millimeterImage inside
// it. Each row contributes exactly width values through row(y), so padding between rows stays out
// and two frames of the same size can be compared index by index.
std::vector<float> millimetresOf(DepthFrameData& frame)
{
    EXPECT_TRUE(frame.prepareMillimeters());
    const DepthImage& mm = frame.millimeterImage;
    std::vector<float> values;
    for (int32_t y = 0; y < mm.height; ++y)
        values.insert(values.end(), mm.row(y), mm.row(y) + mm.width);
    return values;
}

TEST(SyntheticSession, EveryDepthKindReadsBackWithItsKindAndMillimetres)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const std::filesystem::path dir =
        std::filesystem::path(root ? root : "/tmp") / "kv_recording_synthetic";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "every-kind.bvr").string();

    kvtest::SyntheticSessionOptions options;
    options.seconds = 0.5;
    options.everyDepthKind = true;
    kvtest::SyntheticSessionCounts counts;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path, options, &counts));
    // Half a second giving 15 sets means 30 sets a second.
    ASSERT_EQ(counts.frameSets, 15);

    // Depth source code and the kind's class, by synthetic kind.
    const uint8_t sources[] = {0, 2, 1, 4, 5};
    // A millimetre frame has no kind object, so null is its match. For the other kinds
    // dynamic_cast of a null pointer gives null, so a frame that lost its kind object fails
    // instead of passing.
    auto kindMatches = [](kvtest::SyntheticDepthKind kind, const DepthKind* object) {
        switch (kind) {
        case kvtest::SyntheticDepthKind::Millimetres: return object == nullptr;
        case kvtest::SyntheticDepthKind::Shift:
            return dynamic_cast<const ShiftDepthKind*>(object) != nullptr;
        case kvtest::SyntheticDepthKind::Stereo:
            return dynamic_cast<const StereoDisparityDepthKind*>(object) != nullptr;
        case kvtest::SyntheticDepthKind::CompactShift:
            return dynamic_cast<const CompactShiftDepthKind*>(object) != nullptr;
        case kvtest::SyntheticDepthKind::LiDAR:
            return dynamic_cast<const bv::AppleLiDARRawDepth*>(object) != nullptr;
        }
        return false;
    };

    BVRFileReader reader;
    ASSERT_TRUE(reader.open(path));
    RecordedEvent event;
    int set = 0;
    while (reader.readNextPacket(event) && event.kind != RecordedEndOfFile) {
        // Skipped events leave set alone, so set is the index among depth frames and can be used
        // to regenerate the matching frame.
        if (event.kind != RecordedDepthFrame)
            continue;
        SCOPED_TRACE(set);
        auto depth = std::dynamic_pointer_cast<DepthFramePayload>(event.payload);
        ASSERT_TRUE(depth);
        const kvtest::SyntheticDepthKind kind = kvtest::syntheticDepthKindOfSet(options, set);
        EXPECT_TRUE(kindMatches(kind, depth->frame->kind.get()));
        // Millimetre frames have no source code check; the first entry of sources keeps the others
        // at the index of their enumerator.
        if (kind != kvtest::SyntheticDepthKind::Millimetres) {
            EXPECT_EQ(depth->frame->metadata.depthSource, sources[int(kind)]);
        }
        EXPECT_EQ(depth->frame->metadata.syncId, set);
        const double time = options.startTime + set / kvtest::kSyntheticFrameRate;
        EXPECT_DOUBLE_EQ(depth->frame->metadata.recordedTimestamp, time);

        // The expected frame is generated again from the same options, kind, set and time, then
        // converted by the same code as the frame read back. A difference therefore points to what
        // was stored or read, not to the conversion formula.
        auto original = kvtest::syntheticDepthPayload(options, kind, set, time);
        const std::vector<float> expected = millimetresOf(*original);
        const std::vector<float> read = millimetresOf(*depth->frame);
        ASSERT_EQ(read.size(), expected.size());
        size_t differing = 0, finite = 0;
        for (size_t i = 0; i < read.size(); ++i) {
            // The match is exact, with no tolerance. NaN compares unequal to itself, so a pixel
            // that is NaN on both sides needs its own test to count as equal.
            differing += !(read[i] == expected[i] || (std::isnan(read[i]) && std::isnan(expected[i])));
            finite += std::isfinite(read[i]) && read[i] > 0;
        }
        EXPECT_EQ(differing, 0u);
        // Two images full of NaN or zero would also agree. Requiring more than half of the pixels
        // to be finite and positive keeps the comparison from passing on empty depth.
        EXPECT_GT(finite, read.size() / 2);
        ++set;
    }
    // A failed read ends the loop just as the end of the file does; the count tells the two apart.
    EXPECT_EQ(set, counts.frameSets);
}

} // namespace

namespace {

TEST(SyntheticSession, H264SessionDecodesEveryColourFrame)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const std::filesystem::path dir =
        std::filesystem::path(root ? root : "/tmp") / "kv_recording_synthetic";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "h264-session.bvr").string();

    kvtest::SyntheticSessionOptions options;
    options.seconds = 0.5;
    options.colorCodec = 0;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path, options));

    BVRFileReader reader;
    ASSERT_TRUE(reader.open(path));
    RecordedEvent event;
    int ios = 0, visible = 0;
    while (reader.readNextPacket(event) && event.kind != RecordedEndOfFile) {
        auto colour = std::dynamic_pointer_cast<ColorFramePayload>(event.payload);
        // The payload type picks out colour frames, whatever camera they came from; the cast gives
        // null for other payloads and for an empty one.
        if (!colour)
            continue;
        const bool iosFrame = event.kind == RecordedIOSColorFrame;
        // Each camera has its own counter, so the third visible frame has set 2 and is expected
        // near 42, while iOS frames stay near 39. The tolerance of 1 leaves room for lossy coding.
        const int set = iosFrame ? ios++ : visible++;
        ASSERT_TRUE(colour->frame->lumaIsWhole());
        // The recorder's frames are flat: 40 + set for the visible camera, 39 for iOS colour
        // (which belongs to no set).
        EXPECT_NEAR(colour->frame->planes->luma.pixels.data()[100], iosFrame ? 39 : 40 + set, 1)
            << set << (iosFrame ? " iOS" : " visible");
    }
    EXPECT_EQ(ios, 15);
    EXPECT_EQ(visible, 15);
}

} // namespace
