// The wire format's readers on every truncation of valid records, on mutated copies and on random
// bytes, each placed against an inaccessible page: no reader reads past its bytes, consumes more
// than it was given, or allocates more than those bytes announce.

#include "xr/wire/InternalStateWire.h"

#include "WireFixtures.h"
#include "kvtest/Fuzz.h"

#include <KV/XRWireFormat.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using wiretest::Bytes;
using wiretest::written;

// Runs `read` (cursor, available → consumed) over the fuzzed inputs and checks what it consumed.
template <typename Read>
void fuzz(const Bytes& valid, Read read)
{
    ASSERT_FALSE(valid.empty());
    int accepted = 0;
    kvtest::fuzzReader(valid, [&](const ByteBuffer& input) {
        const uint8_t* start = input.data();
        const uint8_t* cursor = start;
        const uint64_t consumed = read(cursor, input.size());
        EXPECT_LE(consumed, input.size());
        EXPECT_EQ(cursor, start + consumed) << "the cursor moves by what was consumed, or not at all";
        accepted += consumed > 0;
    });
    // The valid record itself, whole.
    const uint8_t* cursor = valid.data();
    EXPECT_EQ(read(cursor, valid.size()), valid.size());
    EXPECT_GT(accepted, 0) << "some mutated inputs still read";
}

TEST(XRWireFormatFuzz, ReadersStayWithinTheirBytes)
{
    fuzz(written(std::string("an options text")), [](const uint8_t*& cursor, uint64_t available) {
        std::string text;
        const uint64_t consumed = KV::readFromBufferAndAdvance(cursor, available, text);
        EXPECT_TRUE(consumed == 0 || consumed == text.size() + 8);
        return consumed;
    });

    float vertices[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    float segments[6] = {1, 2, 3, 4, 5, 6};
    uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    KV::MeshSharedMemoryContainer mesh;
    mesh.numVertices = 4;
    mesh.vertices = vertices;
    mesh.numNormals = 4;
    mesh.normals = vertices;
    mesh.numIndices = 6;
    mesh.indices = indices;
    mesh.numLineSegments = 1;
    mesh.lineSegments = segments;
    fuzz(written(mesh), [](const uint8_t*& cursor, uint64_t available) {
        KV::MeshSharedMemoryContainer read;
        const uint64_t consumed = KV::readFromBufferAndAdvance(cursor, available, read);
        // What the arrays take is what was consumed.
        if (consumed > 0) {
            EXPECT_EQ(int64_t(consumed), int64_t(read.sizeOfContainerInBytes()));
        } else {
            EXPECT_EQ(read.vertices, nullptr);
        }
        return consumed;
    });

    KV::PredictionContainer predictions;
    predictions.predictions.resize(4);
    fuzz(written(predictions), [](const uint8_t*& cursor, uint64_t available) {
        KV::PredictionContainer read;
        const uint64_t consumed = KV::readFromBufferAndAdvance(cursor, available, read);
        // A refused container is left alone; an accepted one holds what its bytes carry.
        EXPECT_EQ(consumed == 0 ? 0 : 16 + 73 * read.predictions.size(), consumed);
        return consumed;
    });

    fuzz(written(KV::PerformanceMetrics()), [](const uint8_t*& cursor, uint64_t available) {
        KV::PerformanceMetrics read;
        return KV::readFromBufferAndAdvance(cursor, available, read);
    });
    fuzz(written(KV::OpenVRTrackingStatus()), [](const uint8_t*& cursor, uint64_t available) {
        KV::OpenVRTrackingStatus read;
        return KV::readFromBufferAndAdvance(cursor, available, read);
    });
    fuzz(written(KV::PontraEngineInternalState()), [](const uint8_t*& cursor, uint64_t available) {
        KV::PontraEngineInternalState read;
        return KV::readFromBufferAndAdvance(cursor, available, read);
    });
}

TEST(XRWireFormatFuzz, FrameReadersStayWithinTheirBytes)
{
    KV::ColorFrameContainer colour;
    colour.colorFrame = wiretest::colourFrame(24, 16, 1.0);
    for (const KV::Ownership ownership : {KV::CopyPixels, KV::BorrowPixels}) {
        fuzz(written(colour, KV::OwnImage), [ownership](const uint8_t*& cursor, uint64_t available) {
            KV::ColorFrameContainer read;
            const uint8_t* start = cursor;
            const uint64_t consumed = KV::readFromBufferAndAdvance(cursor, available, read, ownership);
            // Every pixel handed out lies within the bytes (borrowed) or is the frame's own.
            if (const uint8_t* luma = read.colorFrame.yData()) {
                volatile uint32_t sum = 0;
                for (uint64_t i = 0; i < read.colorFrame.ySize(); ++i)
                    sum = sum + luma[i];
                if (ownership == KV::BorrowPixels && luma >= start && luma < start + available) {
                    EXPECT_LE(luma + read.colorFrame.ySize(), start + available);
                }
            }
            return consumed;
        });
    }

    KV::DepthFrameContainer depth;
    depth.depthFrame = wiretest::depthFrame(12, 8);
    fuzz(written(depth, KV::OwnImage), [](const uint8_t*& cursor, uint64_t available) {
        KV::DepthFrameContainer read;
        const uint64_t consumed = KV::readFromBufferAndAdvance(cursor, available, read, KV::CopyPixels);
        if (const float* mm = read.depthFrame.depthInMillimeters()) {
            volatile float sum = 0;
            for (int64_t i = 0; i < int64_t(read.depthFrame.width()) * read.depthFrame.height(); ++i)
                sum = sum + mm[i];
        }
        return consumed;
    });
}

} // namespace
