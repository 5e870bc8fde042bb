#pragma once

// Writing and reading steps that the frame record and the camera record share: the camera
// set-up records (image metadata, intrinsics, extrinsics) and small conversions.

#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"
#include "frames/images/ImageMetadata.h"
#include "slam/records/FrameParts.h"

#include <KV/Intrinsics.h>

#include <cstdint>

namespace bv {
namespace slam {
namespace records {

// The low byte of a code, as stored.
inline uint8_t lowByte(int32_t code) { return static_cast<uint8_t>(code & 0xFF); }

// Bytes of a nested record holding an image metadata run, intrinsics or extrinsics.
uint64_t metadataRecordSize();
uint64_t intrinsicsRecordSize();
uint64_t extrinsicsRecordSize();

void writeMetadata(SerializerHelper<int>& out, uint32_t tag, const ImageMetadata& metadata);
void writeIntrinsics(SerializerHelper<int>& out, uint32_t tag, const KV::Intrinsics& intrinsics);
void writeExtrinsics(SerializerHelper<int>& out, uint32_t tag, const StoredExtrinsics& extrinsics);

// Required nested records; the member takes the value read.
bool readMetadata(TaggedRecordReader& in, uint32_t tag, ImageMetadata& metadata);
bool readIntrinsics(TaggedRecordReader& in, uint32_t tag, KV::Intrinsics& intrinsics);
bool readExtrinsics(TaggedRecordReader& in, uint32_t tag, StoredExtrinsics& extrinsics);
// A one-byte code, widened with its sign.
bool readSignedByte(TaggedRecordReader& in, uint32_t tag, int32_t& code);

} // namespace records
} // namespace slam
} // namespace bv
