#pragma once

// The private record of KV::MultiCameraColorFrame: one shared internal frame, or none while the
// frame is empty.

#include "frames/color/MultiCameraColorFrame.h"

#include <KV/MultiCameraColorFrame.h>

#include <memory>

struct KV::MultiCameraColorFrame::That {
    std::shared_ptr<bv::MultiCameraColorFrame> frame;
    That() = default;
    explicit That(std::shared_ptr<bv::MultiCameraColorFrame> internal) : frame(std::move(internal)) {}
};
