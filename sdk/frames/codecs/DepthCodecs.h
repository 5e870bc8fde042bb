#pragma once

// The three lossless codecs of raw depth in recordings. Their bitstreams are part of the
// recording format and must not change:
// - the shift codec: 11-bit shift values of pattern-projection sensors, each predicted by the
//   previous sample, with short codes for runs and steps of ±1 and ±2;
// - the split codec: full 16-bit samples as a stream of their high twelve bits and a stream of
//   their low four bits, behind the high stream's length (int32);
// - two-bit packing: four 2-bit samples (confidence 0-3) a byte, the first in the top bits.
// Streams are written most significant bit first; prediction starts from 0 and runs across
// rows. The decoders never read past their input nor write past the requested count: a stream
// that ends early leaves the remaining samples 0.

#include "base/ByteBuffer.h"

#include <cstdint>
#include <memory>

class CameraImage;

// Encodes count samples into output (2 bytes a sample always suffice) and returns the bytes
// used. A sample of 2048 or more cannot be coded: it is reported on the standard error stream
// and coded as its low 11 bits.
int32_t encodeShiftValues(const uint16_t* values, uint32_t count, uint8_t* output,
                          uint64_t capacity);
// Decodes count samples into the caller's array of count samples (the depth kinds pass their raw
// image, so no block is allocated for the samples).
void decodeShiftValues(const uint8_t* input, uint64_t inputLength, uint16_t* output, uint32_t count);
// The most samples inputLength bytes of the shift codec can hold (all in its longest runs, 36
// samples in 8 bits): a stream declared for more cannot be whole.
uint64_t maxShiftValuesIn(uint64_t inputLength);

// Encodes width × height 16-bit samples (rows rowBytes apart) into output, which ends holding
// exactly the split form. False when the output could not be sized.
bool encodeSplitDepth(const uint16_t* samples, int32_t width, int32_t height, int64_t rowBytes,
                      ByteBuffer& output);
// Decodes into destinationBytes / 2 samples. False (samples 0) when the high stream's length
// lies outside the input; a short stream leaves its missing samples 0.
bool decodeSplitDepth(const uint8_t* input, uint64_t inputLength, uint16_t* destination,
                      uint64_t destinationBytes);

// Packs count samples (the low two bits of each) into (count + 3) / 4 bytes.
ByteBuffer packTwoBitSamples(const uint8_t* samples, uint64_t count);
// Unpacks width × height samples into a new 8-bit image (stride = width); samples the packed
// bytes do not reach are 0. Null for a negative size.
std::shared_ptr<CameraImage> unpackTwoBitSamples(const uint8_t* packed, uint64_t packedLength,
                                                 int32_t width, int32_t height);
