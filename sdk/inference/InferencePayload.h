#pragma once

// The payload of every request and reply of the remote inference service, and the content of
// every reply-cache file: one JSON metadata object and named tensors (two-dimensional OpenCV
// matrices of any of the eight depths, 1 to 512 channels), as tagged records, little-endian:
//
//   tag (i32), body length n (i32), n body bytes; records back to back, in this order:
//   0 metadata   the JSON text (keys in byte order, 17-digit numbers, non-finite as null)
//   1 count      the number of tensors (i32)
//   for each tensor, in byte order of the names:
//   2 name       the name's bytes
//   3 descriptor compressed, depth, rows, cols, channels (five i32)
//   4 data       rows × cols × element size raw bytes (rows packed), or, when compressed, a PNG
//                image of cols × element size by rows grey pixels, one per byte
//
// Tensors of more than 1024 raw bytes travel as PNG when the writer's compression mode is not 0.
// The reader is lenient where the format asks it to be (a metadata text that does not parse is
// null, a missing count is 0, a 12-byte descriptor means one column of one channel, more than
// 512 channels fold into the columns), and refuses everything that cannot be a tensor: a
// descriptor of fewer than three values, negative counts, rows or columns, sizes of 2 GiB or
// more, data or decoded images short of the shape, and tensors past the decoding limit. It
// checks every size before anything is allocated, throws bv::exception naming the tensor, and
// leaves the caller's map as it was.

#include <json/Json.h>

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace bv {

class MemoryBlockBuffer;

// Named tensors, in byte order of their names.
using TensorMap = std::map<std::string, cv::Mat>;

// Record tags of the payload.
enum class InferencePayloadTag : int32_t { Metadata = 0, Count = 1, Name = 2, Descriptor = 3, Data = 4 };

// The five values of a tensor's descriptor record.
struct TensorDescriptor {
    int32_t compressed = 0;
    int32_t depth = 0;
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t channels = 1;
};

// Raw tensors of at most this many bytes travel raw whatever the compression mode.
constexpr size_t kMaxUncompressedTensorBytes = 1024;
// Most channels a descriptor keeps; more are folded into the columns.
constexpr int32_t kMaxTensorChannels = 512;
// Largest raw size of the tensors one payload decodes to, compressed or not (a raw tensor is also
// bounded by the payload's own bytes; a PNG one only by this).
constexpr uint64_t kMaxDecodedPayloadBytes = uint64_t(1) << 30;

// The metadata text of record 0: "{}" for a null value.
std::string inferenceMetadataText(const kvjson::Json& metadata);

// Appends the payload of metadata and tensors to buffer. Throws bv::exception for a tensor of
// more than two dimensions or a record of 2 GiB or more.
void writeInferencePayload(MemoryBlockBuffer& buffer, const kvjson::Json& metadata,
                           const TensorMap& tensors, int32_t compressionMode);

// Reads a payload: returns its metadata and replaces tensors' content with its tensors. An empty
// payload is the metadata {} with no tensors. maxDecodedBytes bounds the sum of the tensors' raw
// sizes. Throws bv::exception (see above); tensors is then unchanged.
kvjson::Json readInferencePayload(const uint8_t* data, size_t size, TensorMap& tensors,
                                  uint64_t maxDecodedBytes = kMaxDecodedPayloadBytes);

// A position in a payload and whether a record read has failed. Once failed, every read fails.
struct PayloadReaderState {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool failed = false;
};

// The body of the record at the position when its tag is tag and it lies within the payload
// (the position moves past it); false, with the state failed, otherwise.
bool readPayloadRecord(PayloadReaderState& state, InferencePayloadTag tag, const uint8_t*& body,
                       size_t& length);
// The body of the next record as a string; empty when the read failed.
std::string readStringRecord(PayloadReaderState& state, InferencePayloadTag tag);

// The reply-cache key of a request: CRC-64/XZ over the metadata text, then for each tensor its
// name, its rows, cols and matrix type (i32 each) and its element bytes. Throws bv::exception for
// a tensor of more than two dimensions.
uint64_t hashInferenceRequest(const kvjson::Json& metadata, const TensorMap& inputs);

} // namespace bv
