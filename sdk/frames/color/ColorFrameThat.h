#pragma once

// The private record of KV::ColorFrame: one shared payload.

#include "frames/color/ColorFrameData.h"

#include <KV/ColorFrame.h>

#include <memory>

struct KV::ColorFrame::That {
    std::shared_ptr<ColorFrameData> payload = ColorFrameData::create();
    That() = default;
    explicit That(std::shared_ptr<ColorFrameData> data) : payload(std::move(data)) {}
};
