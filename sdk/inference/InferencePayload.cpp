/*
 * Writes metadata and named matrices as a run of tagged records, reads them back, and hashes a
 * request for the reply cache. Writing goes through appendRecord; reading goes through
 * readPayloadRecord, whose PayloadReaderState carries the position and a failure flag from one
 * record to the next. The reader expects the records in exactly the order the writer appends them.
 * It collects tensors in a local map and swaps that into the caller's map at the end, so an
 * exception on the way leaves the caller's map alone.
 */
#include "inference/InferencePayload.h"

#include "inference/InferenceImageCodec.h"

#include "base/Exception.h"
#include "base/serialization/CrcAccumulator.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/TaggedRecord.h"

#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

namespace bv {

using inference::decodeToGrayImage;
using inference::encodeGrayPng;
using inference::pngDimensions;

namespace {

// Room the writer reserves beyond the buffer's size before the first record.
constexpr uint64_t kInitialReserve = uint64_t(16) << 20;
// Descriptor values: compressed, depth, rows, cols, channels.
constexpr size_t kDescriptorValues = 5;
// Fewest descriptor values that give a tensor a shape (compressed, depth, rows).
constexpr size_t kMinDescriptorValues = 3;
// Largest ratio of a PNG image's pixels to its file's bytes: deflate expands at most 1032-fold.
constexpr uint64_t kMaxPngExpansion = 1032;
// A record's length is a signed 32-bit number.
constexpr uint64_t kMaxBody = kMaxRecordPayload;

// Bytes of one channel value of each depth code.
constexpr size_t kDepthBytes[8] = {1, 1, 2, 2, 4, 4, 8, 2};

// Appends an eight-byte header of tag and length, then the body. The count record, for example,
// takes 8 + 4 = 12 bytes. The length is checked before it is narrowed to 32 bits, and an empty
// body is not passed on, since its pointer may be null.
void appendRecord(MemoryBlockBuffer& buffer, InferencePayloadTag tag, const void* body,
                  uint64_t length)
{
    if (length > kMaxBody)
        throw bv::exception("inference payload: a record of " + std::to_string(length) +
                            " bytes does not fit the format (2 GiB at most)");
    const int32_t header[2] = {static_cast<int32_t>(tag), static_cast<int32_t>(length)};
    buffer.reserve(buffer.position() + sizeof(header) + length);
    buffer.writeBack(header, sizeof(header), 0);
    if (length > 0)
        buffer.writeBack(body, length, 0);
}

// The matrix itself when contiguous, else a contiguous copy; refuses more than two dimensions.
cv::Mat contiguousTensor(const std::string& name, const cv::Mat& tensor)
{
    // A matrix of more than two dimensions has no usable rows and cols, so it is refused before
    // the writer relies on them. The contiguous case returns a header sharing the caller's pixels,
    // which is enough because the writer only reads them.
    if (tensor.dims > 2)
        throw bv::exception("inference payload: the tensor \"" + name + "\" has " +
                            std::to_string(tensor.dims) + " dimensions; only two are carried");
    return tensor.isContinuous() ? tensor : tensor.clone();
}

// Marked as never returning, so the reader can go on after a check as if it had passed. The index
// in the text counts from 0, and an empty name is left out.
[[noreturn]] void refuseTensor(size_t index, const std::string& name, const std::string& why)
{
    throw bv::exception("inference payload: tensor " + std::to_string(index) +
                        (name.empty() ? std::string() : " (\"" + name + "\")") + " " + why);
}

} // namespace

// The writer and hashInferenceRequest both take the text from here, so the cache key covers the
// same metadata bytes that are sent.
std::string inferenceMetadataText(const kvjson::Json& metadata)
{
    return metadata.isNull() ? std::string("{}") : metadata.dump(kvjson::Json::NumberForm::Standard);
}

void writeInferencePayload(MemoryBlockBuffer& buffer, const kvjson::Json& metadata,
                           const TensorMap& tensors, int32_t compressionMode)
{
    buffer.reserve(buffer.position() + kInitialReserve);
    const std::string text = inferenceMetadataText(metadata);
    appendRecord(buffer, InferencePayloadTag::Metadata, text.data(), text.size());
    const int32_t count = static_cast<int32_t>(tensors.size());
    appendRecord(buffer, InferencePayloadTag::Count, &count, sizeof(count));
    for (const auto& [name, original] : tensors) {
        const cv::Mat tensor = contiguousTensor(name, original);
        const size_t elementSize = tensor.elemSize();
        // The factors are widened to 64 bits before multiplying, so a large matrix cannot overflow
        // int. A tensor of 100 rows and 20 columns of one-channel floats gives 100 * 20 * 4 = 8000
        // bytes.
        const uint64_t rawSize = uint64_t(tensor.rows) * uint64_t(tensor.cols) * elementSize;
        std::vector<uint8_t> png;
        // The image is as wide as a row has bytes, and that width must fit the encoder's int. The
        // 8000-byte tensor becomes 80 x 100 grey pixels, whereas a 16 x 16 float matrix has
        // exactly 1024 bytes and stays raw.
        if (compressionMode != 0 && rawSize > kMaxUncompressedTensorBytes &&
            uint64_t(tensor.cols) * elementSize <= uint64_t(INT32_MAX))
            png = encodeGrayPng(tensor.data, int(uint64_t(tensor.cols) * elementSize), tensor.rows,
                                size_t(tensor.cols) * elementSize);
        // A tensor the codec cannot encode travels raw.
        const bool compressed = !png.empty();
        // The flag records what was really done, not the mode asked for, so the reader knows how
        // to take the data record. Depth, rows, cols and channels describe the matrix itself in
        // both cases, never the image.
        const int32_t descriptor[kDescriptorValues] = {compressed ? 1 : 0, tensor.depth(),
                                                       tensor.rows, tensor.cols,
                                                       tensor.channels()};
        appendRecord(buffer, InferencePayloadTag::Name, name.data(), name.size());
        appendRecord(buffer, InferencePayloadTag::Descriptor, descriptor, sizeof(descriptor));
        if (compressed)
            appendRecord(buffer, InferencePayloadTag::Data, png.data(), png.size());
        else
            appendRecord(buffer, InferencePayloadTag::Data, tensor.data, rawSize);
    }
}

// Takes the next record only if it has the expected tag; a record with another tag is not skipped
// but fails the state. The body points into the payload, so it is valid only as long as the
// payload's memory is.
bool readPayloadRecord(PayloadReaderState& state, InferencePayloadTag tag, const uint8_t*& body,
                       size_t& length)
{
    body = nullptr;
    length = 0;
    if (state.failed)
        return false;
    // This cannot wrap, because the position only ever moves past records that were found to lie
    // within size.
    const size_t left = state.size - state.position;
    int32_t header[2] = {0, 0};
    if (left < sizeof(header)) {
        state.failed = true;
        return false;
    }
    // Records follow each other without padding, so a header may start at any address; copying it
    // avoids an unaligned read.
    std::memcpy(header, state.data + state.position, sizeof(header));
    // A negative length is one of 2 GiB or more.
    if (header[0] != static_cast<int32_t>(tag) || header[1] < 0 ||
        size_t(header[1]) > left - sizeof(header)) {
        state.failed = true;
        return false;
    }
    body = state.data + state.position + sizeof(header);
    length = size_t(header[1]);
    state.position += sizeof(header) + length;
    return true;
}

std::string readStringRecord(PayloadReaderState& state, InferencePayloadTag tag)
{
    const uint8_t* body = nullptr;
    size_t length = 0;
    // A failed read and an empty body both give an empty string; state.failed tells them apart.
    if (!readPayloadRecord(state, tag, body, length))
        return std::string();
    return std::string(reinterpret_cast<const char*>(body), length);
}

kvjson::Json readInferencePayload(const uint8_t* data, size_t size, TensorMap& tensors,
                                  uint64_t maxDecodedBytes)
{
    if (size == 0) {
        tensors.clear();
        return kvjson::Json(kvjson::Json::object{});
    }
    PayloadReaderState state;
    state.data = data;
    state.size = size;
    std::string parseError;
    const kvjson::Json metadata =
        kvjson::Json::parse(readStringRecord(state, InferencePayloadTag::Metadata), parseError);
    // The count stays 0 when its record is missing or shorter than four bytes. A metadata record
    // that could not be read has already failed the state, so the count read fails too and the
    // result has no tensors.
    int32_t count = 0;
    const uint8_t* body = nullptr;
    size_t length = 0;
    if (readPayloadRecord(state, InferencePayloadTag::Count, body, length) && length >= sizeof(count))
        std::memcpy(&count, body, sizeof(count));
    if (count < 0)
        throw bv::exception("inference payload: a negative tensor count (" + std::to_string(count) +
                            ")");
    TensorMap read;
    // The raw bytes accepted so far. It never exceeds maxDecodedBytes, so the subtractions from
    // that limit below cannot wrap.
    uint64_t decoded = 0;
    // Declared outside the loop so that successive compressed tensors can reuse its storage.
    std::vector<uint8_t> pixels;
    for (int32_t i = 0; i < count; ++i) {
        const size_t index = size_t(i);
        const uint8_t* nameBody = nullptr;
        size_t nameLength = 0;
        if (!readPayloadRecord(state, InferencePayloadTag::Name, nameBody, nameLength))
            refuseTensor(index, "", "has no name record (the count says " + std::to_string(count) +
                                        ")");
        const std::string name(reinterpret_cast<const char*>(nameBody), nameLength);
        if (!readPayloadRecord(state, InferencePayloadTag::Descriptor, body, length))
            refuseTensor(index, name, "has no descriptor record");
        const size_t values = length / sizeof(int32_t);
        if (values < kMinDescriptorValues)
            refuseTensor(index, name, "has a descriptor of " + std::to_string(values) +
                                          " values; at least 3 are needed");
        // The initial values stand in for what a short descriptor leaves out: three values mean
        // one column of one channel. Values past the fifth are ignored.
        int32_t raw[kDescriptorValues] = {0, 0, 0, 1, 1};
        std::memcpy(raw, body, std::min(values, kDescriptorValues) * sizeof(int32_t));
        TensorDescriptor descriptor;
        descriptor.compressed = raw[0];
        // The mask keeps the index within the eight entries of kDepthBytes.
        descriptor.depth = raw[1] & 7;
        descriptor.rows = raw[2];
        descriptor.cols = raw[3];
        descriptor.channels = raw[4];
        if (descriptor.rows < 0 || descriptor.cols < 0 || descriptor.channels < 1)
            refuseTensor(index, name,
                         "has a negative size (" + std::to_string(descriptor.rows) + " rows, " +
                             std::to_string(descriptor.cols) + " columns, " +
                             std::to_string(descriptor.channels) + " channels)");
        // Folding keeps the bytes of a row the same: 10 columns of 600 channels become 6000
        // columns of one channel. The product is formed in 64 bits and checked before it is
        // narrowed again.
        if (descriptor.channels > kMaxTensorChannels) {
            const int64_t cols = int64_t(descriptor.cols) * descriptor.channels;
            if (cols > INT32_MAX)
                refuseTensor(index, name, "has more than 2^31 columns once its channels are folded");
            descriptor.cols = int32_t(cols);
            descriptor.channels = 1;
        }
        const uint64_t elementSize = kDepthBytes[descriptor.depth] * uint64_t(descriptor.channels);
        // Rows × cols stays below 2^62, and the element size below 2^13: checked before the
        // product can overflow.
        const uint64_t cells = uint64_t(descriptor.rows) * uint64_t(descriptor.cols);
        // Dividing the limit avoids multiplying two unchecked numbers. The divisor is never 0,
        // because each depth takes at least one byte and channels is at least 1 here.
        if (cells > kMaxBody / elementSize)
            refuseTensor(index, name, "has " + std::to_string(descriptor.rows) + " x " +
                                          std::to_string(descriptor.cols) +
                                          " elements; a tensor stays below 2 GiB");
        const uint64_t rawSize = cells * elementSize;
        // Tested before the data record is read and before anything is decoded or allocated for
        // this tensor.
        if (rawSize > maxDecodedBytes - decoded)
            refuseTensor(index, name, "would take the decoded tensors past the limit of " +
                                          std::to_string(maxDecodedBytes) + " bytes");
        if (!readPayloadRecord(state, InferencePayloadTag::Data, body, length))
            refuseTensor(index, name, "has no data record");
        const uint8_t* bytes = body;
        // A tensor without bytes needs no image, so its flag is ignored and its data record is not
        // looked at.
        if (descriptor.compressed != 0 && rawSize > 0) {
            uint32_t width = 0;
            uint32_t height = 0;
            // Only the image's header is read here, so the size can be judged before any decoding
            // is paid for.
            if (!pngDimensions(body, length, width, height))
                refuseTensor(index, name, "is marked compressed but holds no PNG image");
            // The writer stores a tensor as one grey pixel per byte: an image of any other size
            // is no encoding of this tensor (a larger one would only cost its decoding).
            const uint64_t imagePixels = uint64_t(width) * height;
            if (imagePixels != rawSize)
                refuseTensor(index, name, "has a " + std::to_string(width) + " x " +
                                              std::to_string(height) + " image for its " +
                                              std::to_string(rawSize) + " bytes");
            // A file of 1000 bytes can stand for at most 1,032,000 pixels; one declaring more is
            // refused without being decoded.
            if (imagePixels > kMaxPngExpansion * length || imagePixels > maxDecodedBytes - decoded)
                refuseTensor(index, name, "has a " + std::to_string(width) + " x " +
                                              std::to_string(height) +
                                              " image that its bytes or the decoding limit cannot hold");
            int decodedWidth = 0;
            int decodedHeight = 0;
            // Passing rawSize as the pixel limit makes the decoder hold to the size already
            // accepted. The size test after it guarantees that the copy below stays inside pixels.
            if (!decodeToGrayImage(body, length, pixels, decodedWidth, decodedHeight, rawSize) ||
                pixels.size() != rawSize)
                refuseTensor(index, name, "has a PNG image that does not decode to its " +
                                              std::to_string(rawSize) + " bytes");
            bytes = pixels.data();
        } else if (length < rawSize) {
            // A raw record may be longer than the shape needs; only its first rawSize bytes are
            // copied.
            refuseTensor(index, name, "has " + std::to_string(length) + " data bytes, short of its " +
                                          std::to_string(rawSize));
        }
        decoded += rawSize;
        const int type = CV_MAKETYPE(descriptor.depth, descriptor.channels);
        cv::Mat tensor;
        // OpenCV reports failures, such as an allocation it cannot make, with its own exception
        // type. Translating it keeps bv::exception the type a caller has to handle for a refused
        // tensor.
        try {
            tensor.create(descriptor.rows, descriptor.cols, type);
        } catch (const cv::Exception& failure) {
            refuseTensor(index, name, std::string("cannot be built: ") + failure.what());
        }
        // A tensor is taken only as the writer would write it again: an answer that changed on
        // its way through the reply cache would differ from the live one.
        const cv::Mat written = tensor.dims == 2 ? contiguousTensor(name, tensor) : cv::Mat();
        if (tensor.dims != 2 || written.rows != descriptor.rows || written.cols != descriptor.cols ||
            written.type() != type)
            refuseTensor(index, name,
                         "has a shape (" + std::to_string(descriptor.rows) + " x " +
                             std::to_string(descriptor.cols) + " x " + std::to_string(descriptor.channels) +
                             ") that does not survive being written again (" + std::to_string(written.rows) +
                             " x " + std::to_string(written.cols) + " x " + std::to_string(written.channels()) +
                             ")");
        // A matrix made by create has its rows packed, so one copy fills it. An empty matrix may
        // have no data pointer, hence the test.
        if (rawSize > 0)
            std::memcpy(tensor.data, bytes, rawSize);
        // A name that occurs twice keeps the later tensor, though both count towards the decoding
        // limit.
        read[name] = tensor;
    }
    tensors.swap(read);
    return metadata;
}

// Hashes the matrices themselves rather than the written payload, so the key does not depend on
// the compression mode. The map's order makes it independent of the order in which tensors were
// inserted.
uint64_t hashInferenceRequest(const kvjson::Json& metadata, const TensorMap& inputs)
{
    CrcAccumulator crc;
    const std::string text = inferenceMetadataText(metadata);
    crc.update(text.data(), text.size());
    for (const auto& [name, tensor] : inputs) {
        if (tensor.dims > 2)
            throw bv::exception("inference payload: the tensor \"" + name + "\" has " +
                                std::to_string(tensor.dims) + " dimensions; only two are carried");
        crc.update(name.data(), name.size());
        // Including the shape and type separates tensors with equal bytes: a 2 x 3 and a 3 x 2
        // byte matrix feed different values into the checksum.
        const int32_t shape[3] = {tensor.rows, tensor.cols, tensor.type()};
        crc.update(shape, sizeof(shape));
        const size_t rowBytes = size_t(tensor.cols) * tensor.elemSize();
        // Going row by row leaves out the padding between rows, so a view into a larger matrix
        // hashes like its packed copy. Matrices without columns are skipped, as they have no bytes
        // to add.
        for (int y = 0; y < tensor.rows && rowBytes > 0; ++y)
            crc.update(tensor.ptr(y), rowBytes);
    }
    return crc.value();
}

} // namespace bv
