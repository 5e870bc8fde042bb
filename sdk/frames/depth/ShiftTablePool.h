#pragma once

// Shift-to-depth conversion of pattern-projection sensors: a process-wide pool of lookup tables
// keyed by calibration (a stream with one calibration builds its tables once), the per-pixel
// conversion with a linear column correction, and the expensive correction: a grid of corrected
// shift values sampled from the projector model over the image and the shift range and
// interpolated trilinearly, with a validity mask. Entries live until the process ends; the grid
// is added once, under the pool lock, before any corrected conversion reads it.

#include "base/depth/ShiftToDepthTables.h"
#include "frames/depth/DepthImageMetadata.h"
#include "frames/depth/ProjectorShiftModel.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The part of the image the sensor's pattern covers, by depth: squared radii (in pixels of a
// 320 × 240 image) left and right of the principal point for every shift of 0.38 m to 4.1 m.
struct ShiftCoverage {
    static constexpr float kMinDepth = 0.38f;
    static constexpr float kMaxDepth = 4.1f;

    KV::Intrinsics intrinsics;
    float minDepth = kMinDepth;
    float maxDepth = kMaxDepth;
    uint16_t firstShift = 0;
    uint16_t lastShift = 0;
    std::vector<float> leftRadiusSquared;
    std::vector<float> rightRadiusSquared;

    void build(const KV::Intrinsics& intrinsics, const ProjectorShiftModel& model);
};

// One pool entry: the tables of one calibration and, once asked for, its correction grid.
struct ShiftToDepthTableEntry {
    static constexpr int32_t kGridColumns = 40;
    static constexpr int32_t kGridRows = 30;
    static constexpr int32_t kShiftStep = 32;
    static constexpr int32_t kLayerStride = (kGridColumns + 1) * (kGridRows + 1);
    // Bound of the layer-count search: a model whose depth never turns negative gets no grid.
    static constexpr int32_t kMaxLayerSearch = 65536;

    ShiftToDepthTables tables;
    ShiftToDepthParameters parameters;
    // The record values the entry is looked up by, as given (NaN included).
    ShiftModel keyModel;
    std::shared_ptr<ProjectorShiftModel> model;
    KV::Intrinsics intrinsics;
    int32_t layers = 0; // L; the grid holds 41 × 31 × L values
    std::vector<float> grid;
    ShiftCoverage coverage;

    // The parameters' shift model, as floats.
    ShiftModel parameterShiftModel() const;
    // Creates the model and fills the grid and the coverage.
    void buildCorrectionGrid();
};

class ShiftToDepthTablePool
{
public:
    static ShiftToDepthTablePool& instance();
    // The entry for the record's intrinsics, shiftModel, pixelSizeFactor and depthOffset (NaN
    // matches NaN, so a record without a model reuses one entry); created with its tables when
    // missing, with its grid when withCorrection is set.
    ShiftToDepthTableEntry& tablesFor(const DepthImageMetadata& record, bool withCorrection);
    size_t size() const;

private:
    ShiftToDepthTablePool() { m_entries.reserve(2); }
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<ShiftToDepthTableEntry>> m_entries;
};

// The three conversions of raw shift values (contiguous rows of width values) into millimetres
// and shift values (width × height floats each, rows packed, NaN where there is no depth). Raw
// values 0 and 2047, and values past the shift table, give NaN. Each returns the shift model the
// outputs are stamped with.
ShiftModel convertShiftWithTable(const ShiftToDepthTableEntry& entry, const uint16_t* raw,
                                 int32_t width, int32_t height, float* millimetres, float* shifts);
ShiftModel convertShiftWithColumnCorrection(const ShiftToDepthTableEntry& entry,
                                            const uint16_t* raw, int32_t width, int32_t height,
                                            float columnOffset, float columnSlope,
                                            float* millimetres, float* shifts);
// mask: width × height bytes, 255 where the corrected depth is trusted. coverageMask selects
// the coverage test, else the simple one (corrected shift less than 3 above the raw one). An
// entry without a model writes nothing.
ShiftModel convertShiftCorrected(const ShiftToDepthTableEntry& entry, const uint16_t* raw,
                                 int32_t width, int32_t height, float columnOffset,
                                 float columnSlope, float* millimetres, float* shifts,
                                 uint8_t* mask, bool coverageMask);

// The model intrinsics of a depth image: padded by the sensor's border rows, then rescaled to the
// 1280 × 1024 sensor.
KV::Intrinsics padIntrinsicsForBorder(const KV::Intrinsics& in);
KV::Intrinsics intrinsicsForFullSensor(const KV::Intrinsics& in);
