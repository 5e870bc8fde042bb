#pragma once

// The private record of KV::DepthFrame: the shared payload and the handle's conversion caches.

#include "frames/depth/DepthFrameData.h"

#include <KV/DepthFrame.h>

#include <cstdint>
#include <memory>
#include <vector>

struct KV::DepthFrame::That {
    std::shared_ptr<DepthFrameData> payload;

    uint8_t rgbaZeroColour[4] = {0, 0, 0, 0};
    std::vector<int32_t> rgbaTable;
    std::vector<uint8_t> rgbaPixels;
    int64_t rgbaWidth = -1;
    int64_t rgbaHeight = -1;
    uint16_t rgbaMinDepth = 0;
    uint16_t rgbaMaxDepth = 0;

    // Caches with the payload revision they were computed from.
    std::shared_ptr<std::vector<float>> metres;
    uint64_t metresRevision = 0;
    std::shared_ptr<std::vector<uint16_t>> millimetreShorts;
    uint64_t millimetreShortsRevision = 0;

    That() = default;
    explicit That(std::shared_ptr<DepthFrameData> data) : payload(std::move(data)) {}
};

// Scalar conversions of the depth caches (also the reference of the vector paths).
void convertMillimetresToMetres(const float* millimetres, size_t count, float* metres);
void convertMillimetresToUShort(const float* millimetres, size_t count, uint16_t* out);
