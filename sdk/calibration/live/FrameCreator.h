#pragma once

// Frame creation of the visible and stereo streams: a driver image becomes YCbCr 4:2:0 colour
// payloads (format conversion, white balance, demosaicing, tone curves, spike filter, chroma
// gain), one payload per camera of a stereo pair. A creator owns the work images (sized for one
// camera image and reused until the size changes), the tone curves and the latency statistics
// whose lines go to the debug head-up display about once a second.
//
// A creator is used by one thread at a time, the driver's callback thread of its stream; it takes
// no lock. The pixel kernels split their rows over the process-wide concurrent queue and return
// when every row is done.

#include "base/geometry/Pose3.h"
#include "calibration/live/CreationLatency.h"
#include "calibration/live/FrameInputs.h"
#include "calibration/kernels/ColorCorrectionPresets.h"

#include <KV/Extrinsics.h>
#include <KV/Intrinsics.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ColorFrameData;

namespace bv {

class MultiCameraColorFrame;

class FrameCreator
{
public:
    // The factor of the visible mosaic's chroma after demosaicing.
    static constexpr float kMosaicChromaGain = 2.25f;
    // The black level the stereo sRGB curve is built for (8-bit codes).
    static constexpr int kStereoSrgbBlackLevel = 20;
    // The head-up display keys of the two latency lines.
    static constexpr const char* kVisibleKey = "visibleFrameCreation";
    static constexpr const char* kStereoKey = "stereoFrameCreation";

    // No work images yet (size −1 × −1); the tone curves built; the "DEFAULT" colour matrix.
    FrameCreator();
    virtual ~FrameCreator();
    FrameCreator(const FrameCreator&) = delete;
    FrameCreator& operator=(const FrameCreator&) = delete;

    // The colour-correction preset of the sensor identifier (the "DEFAULT" one when unknown).
    void selectColorPreset(const std::string& sensorId);
    // Resizes the work images for width × height camera images; nothing when the size is kept.
    void ensureWorkBuffers(int32_t width, int32_t height);

    // The visible frame of one driver image; null when the input is unusable (no pixels, an
    // empty size or a kind outside 4 … 8).
    std::shared_ptr<ColorFrameData> createVisibleFrame(const VisibleFrameInput& input);
    // The multi-camera frame of one side-by-side driver image; null when the input is unusable
    // (no pixels, an empty size, a kind outside 9 … 12, or rows that do not hold cameraCount
    // images of width pixels within two camera widths). A camera count of 0 gives a frame
    // without cameras.
    std::shared_ptr<MultiCameraColorFrame> createStereoFrame(const StereoFrameInput& input);

    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    const ColorCorrectionPresets::Matrix& colorMatrix() const { return m_colorMatrix; }

    // The clock of the latency measurements (seconds); the SDK clock unless a test sets another.
    using Clock = double (*)();
    void setClock(Clock clock) { m_clock = clock; }

private:
    void addLatency(CreationLatency& statistics, double start);
    bool convertMosaic(const VisibleFrameInput& input, uint8_t* luma, uint8_t* chroma,
                       int32_t& toneKind);
    void convertRgb(const uint8_t* rgb, int32_t width, int32_t height, uint8_t* luma,
                    uint8_t* chroma) const;

    std::vector<uint8_t> m_rgbWork;
    std::vector<uint8_t> m_rgbWork2;
    std::vector<uint8_t> m_monoWork;
    std::vector<uint8_t> m_pairCopy8;
    std::vector<uint8_t> m_pairCopy24;
    int32_t m_width = -1;
    int32_t m_height = -1;
    std::vector<uint8_t> m_toneLut709;
    std::vector<uint8_t> m_toneLutSrgb;
    std::vector<uint8_t> m_toneLutSrgb20;
    ColorCorrectionPresets::Matrix m_colorMatrix;
    CreationLatency m_visibleStats;
    CreationLatency m_stereoStats;
    Clock m_clock;
};

// The assembly step of visible creation, on a frame whose planes the conversion filled (the
// conversion writes into the frame's own planes, so no plane is copied): stamps the metadata of
// the frame, its planes and its luma image: the intrinsics and fisheye model, the image size, the
// times (seconds), the exposure (seconds), the gain, the tone-curve kind, the black level, the
// image type and the camera's pose; the spare settings 0 and the extended intrinsics word 1.
void buildVisibleColorFrame(ColorFrameData& frame, int32_t width, int32_t height, float gain,
                            float exposure, double captureTime, double arrivalTime,
                            int32_t toneCurveKind, int32_t blackLevel, uint8_t imageType,
                            const KV::Intrinsics& intrinsics, const KV::KBIntrinsics& kbIntrinsics,
                            const Pose3f& pose);

} // namespace bv
