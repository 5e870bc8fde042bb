#pragma once

// A YCbCr 4:2:0 biplanar image: a full-size 8-bit luma plane and a half-size plane of
// interleaved Cb, Cr byte pairs (NV12). A neutral chroma pair is 0x80, 0x80.

#include "frames/images/CameraImage.h"
#include "frames/images/ImageMetadata.h"

class YCbCrImage
{
public:
    ImageMetadata metadata;
    CameraImage luma;
    PixelImage chroma; // width/2 × height/2 pairs

    // Sizes both planes for a width × height image (packed rows); keeps planes of that size.
    void allocate(int32_t width, int32_t height);
    void copyFrom(const YCbCrImage& other);
    // Sets the metadata of the image and of its luma plane.
    void setMetadata(const ImageMetadata& metadata);

    // Half-size copy: luma and chroma averaged over 2×2 (rounded down); with lumaOnly the chroma
    // plane is sized but left unwritten. The output's first intrinsics and fisheye model are this
    // image's rescaled (corner convention), the records between them NaN; times are not carried.
    void halfSizeInto(YCbCrImage& output, bool lumaOnly) const;
};
