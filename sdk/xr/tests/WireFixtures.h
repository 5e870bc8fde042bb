#pragma once

// What the wire-format tests share: records written through the writers' own size query, and
// small colour and depth frames.

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"

#include <KV/XRWireFormat.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace wiretest {

using Bytes = std::vector<uint8_t>;

// Writes a record into a buffer sized by the writer's own size query.
template <typename Record, typename... Extra>
Bytes written(const Record& record, Extra... extra)
{
    uint8_t* none = nullptr;
    const uint64_t size = KV::writeToBufferAndAdvance(record, none, 0, extra...);
    Bytes bytes(size + 3, 0xEE);
    uint8_t* cursor = bytes.data();
    EXPECT_EQ(KV::writeToBufferAndAdvance(record, cursor, size, extra...), size);
    EXPECT_EQ(cursor, bytes.data() + size);
    bytes.resize(size);
    return bytes;
}

// A grey width × height frame whose luma counts up in steps of 7.
inline KV::ColorFrame colourFrame(int width, int height, double time)
{
    auto colour = ColorFrameData::create();
    colour->allocatePlanes(width, height);
    for (int i = 0; i < width * height; ++i)
        colour->planes->luma.pixels.data()[i] = uint8_t(i * 7);
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(width, height, 50, 50, width / 2.f, height / 2.f, 0, 0, 0, 0, 0);
    m.cameraKind = 2;
    m.timestamp = time;
    colour->setMetadata(m);
    return KV::ColorFrame(new KV::ColorFrame::That(colour));
}

// width × height millimetres of 1000 + x + 10 y, at 4.5 s.
inline KV::DepthFrame depthFrame(int width, int height)
{
    auto depth = std::make_shared<DepthFrameData>();
    depth->metadata.recordedIntrinsics = KV::Intrinsics(width, height, 30, 30, width / 2.f, height / 2.f, 0, 0, 0, 0, 0);
    depth->metadata.depthSource = 3;
    depth->metadata.recordedTimestamp = 4.5;
    depth->millimeterImage.allocate(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            depth->millimeterImage.row(y)[x] = float(1000 + x + 10 * y);
    return KV::DepthFrame(new KV::DepthFrame::That(depth));
}

} // namespace wiretest
