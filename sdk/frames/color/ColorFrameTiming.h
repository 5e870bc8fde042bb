#pragma once

// When, within its exposure, a colour image was taken: the rule depends on the camera kind (and,
// for the rolling-shutter colour camera, on the device model's readout time).

#include "frames/images/ImageMetadata.h"

struct ColorFrameTiming {
    // 0 no timing; 1 from the device model; 2 from the metadata alone.
    int32_t kind = 0;
    double midExposure;
    double exposureStart;
    double duration;
    double readout;
    ColorFrameTiming();
};

ColorFrameTiming computeColorFrameTiming(const ImageMetadata& metadata);
