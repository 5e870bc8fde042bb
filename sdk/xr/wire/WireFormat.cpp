/*
 * Packs XR containers into a byte buffer and unpacks them, returning the bytes written or read,
 * with 0 for a refusal. A writer given a null cursor writes nothing and returns the size it needs,
 * so a caller can measure, allocate and call again. The overloads that are told the room or the
 * available bytes check them before moving the cursor, so a refused call leaves it where it stood.
 * Frame blocks share one path each way, which puts the header around whatever the frame's own
 * serializer produces. Header numbers are copied in the machine's own byte order, so both ends
 * must agree on it.
 */
#include <KV/XRWireFormat.h>

#include "xr/wire/InternalStateWire.h"

#include <cstring>
#include <limits>
#include <new>

namespace KV {

namespace {

// Copied to and from the `m` member alone, so it relies on `m` filling the whole of Matrix4.
constexpr uint64_t kMatrixBytes = sizeof(Matrix4);
// The 64-bit total and the matrix ahead of a colour block.
constexpr uint64_t kColourHeaderBytes = 8 + kMatrixBytes;
// Just the 64-bit total: a depth block carries no matrix.
constexpr uint64_t kDepthHeaderBytes = 8;
// The total and the entry count, 8 bytes each.
constexpr uint64_t kPredictionHeaderBytes = 16;
// Validity byte, pose and state time.
constexpr uint64_t kPredictionEntryBytes = 1 + kMatrixBytes + 8;
// Four 32-bit counts: vertices, normals, indices, line segments. Unlike the other variable-sized
// blocks, a mesh carries no total; the reader works it out from the counts.
constexpr uint64_t kMeshHeaderBytes = 16;
constexpr uint64_t kPointBytes = 12;
constexpr uint64_t kIndexBytes = 4;
// Six floats a segment, as the reader allocates them.
constexpr uint64_t kSegmentBytes = 24;

// The writer picks these members out of the raw struct by offset and leaves the padding between
// them off the wire, so an entry is shorter than the struct.
static_assert(offsetof(TrackerPrediction, isValid) == 0 && offsetof(TrackerPrediction, pose) == 16 &&
                  offsetof(TrackerPrediction, stateTime) == 128,
              "the prediction entry copies these three places");

// Does not check room: callers compare the full size first. The zero-length test matters because
// an empty mesh array may come with a null pointer, which memcpy must not be given even for 0
// bytes.
void put(uint8_t*& cursor, const void* source, uint64_t length)
{
    if (length)
        std::memcpy(cursor, source, size_t(length));
    cursor += length;
}

// Goes through memcpy because wire fields follow each other without padding, so `at` may not be
// aligned for a 64-bit load.
uint64_t get64(const uint8_t* at)
{
    uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
}

int32_t get32(const uint8_t* at)
{
    int32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// A fixed record copied raw.
template <typename Record>
uint64_t writeRecord(const Record& record, uint8_t*& cursor, uint64_t room, uint64_t size)
{
    // The size query comes before the room check, so `room` is ignored when the cursor is null.
    if (!cursor)
        return size;
    if (room < size)
        return 0;
    put(cursor, &record, size);
    return size;
}

template <typename Record>
uint64_t readRecord(const uint8_t*& cursor, uint64_t available, Record& record, uint64_t size)
{
    if (!cursor || available < size)
        return 0;
    std::memcpy(static_cast<void*>(&record), cursor, size_t(size));
    cursor += size;
    return size;
}

// The mesh's wire size; 0 when a count is negative or an array it announces is missing.
uint64_t meshBytes(const MeshSharedMemoryContainer& mesh)
{
    // Must precede the casts below: -1 turned into uint64_t would become a huge count.
    if (mesh.numVertices < 0 || mesh.numNormals < 0 || mesh.numIndices < 0 || mesh.numLineSegments < 0)
        return 0;
    if ((mesh.numVertices && !mesh.vertices) || (mesh.numNormals && !mesh.normals) ||
        (mesh.numIndices && !mesh.indices) || (mesh.numLineSegments && !mesh.lineSegments))
        return 0;
    // With 4 vertices, 4 normals, 6 indices and no segments this is 16 + 12 * 8 + 4 * 6 = 136
    // bytes. The counts are 32-bit, so the 64-bit sum cannot wrap.
    return kMeshHeaderBytes + kPointBytes * (uint64_t(mesh.numVertices) + uint64_t(mesh.numNormals)) +
           kIndexBytes * uint64_t(mesh.numIndices) + kSegmentBytes * uint64_t(mesh.numLineSegments);
}

// A frame block behind a header of `headerBytes` (the total first, then `matrix` when given).
template <typename Serialize>
uint64_t writeFrame(uint8_t*& cursor, uint64_t room, uint64_t payload, uint64_t headerBytes, const Matrix4* matrix,
                    Serialize serialize)
{
    const uint64_t total = payload + headerBytes;
    if (!cursor)
        return total;
    if (payload == 0 || room < total)
        return 0;
    // The block goes in first, behind the space kept for the header. If the serializer returns
    // anything but the size it announced, the call stops before the header is written or the
    // cursor moves.
    if (serialize(cursor + headerBytes, payload) != payload)
        return 0;
    // The total counts the header too: a 100-byte depth payload is stored as 108.
    std::memcpy(cursor, &total, 8);
    if (matrix)
        std::memcpy(cursor + 8, matrix->m, kMatrixBytes);
    cursor += total;
    return total;
}

// Reads a frame container's header and lets `deserialize` read the block; the bytes consumed.
template <typename Deserialize>
uint64_t readFrame(const uint8_t*& cursor, uint64_t available, uint64_t headerBytes, Matrix4* matrix,
                   Deserialize deserialize)
{
    if (!cursor || available < headerBytes)
        return 0;
    const uint64_t total = get64(cursor);
    // The lower bound keeps `total - headerBytes` from wrapping below zero; the upper bound keeps
    // the block within the available bytes.
    if (total < headerBytes || total > available)
        return 0;
    // The cast is there because the frames' deserializers take a non-const pointer.
    const uint64_t consumed = deserialize(const_cast<uint8_t*>(cursor + headerBytes), total - headerBytes);
    if (consumed == 0 || consumed > total - headerBytes)
        return 0;
    // Copied only once the block has been accepted, so a refused block leaves the caller's matrix
    // as it was.
    if (matrix)
        std::memcpy(matrix->m, cursor + 8, kMatrixBytes);
    // Moves by what the deserializer consumed, which may be less than the total: with an 8-byte
    // header, a total of 108 and 90 bytes consumed, the cursor advances by 98.
    cursor += headerBytes + consumed;
    return headerBytes + consumed;
}

} // namespace

// Has no room argument, so the caller must have made sure that `length` bytes fit. With a null
// cursor it only counts.
uint64_t writeRawDataAndAdvance(uint8_t*& cursor, const void* source, uint64_t length)
{
    if (cursor)
        put(cursor, source, length);
    return length;
}

// The caller must know that `length` bytes can be read at the cursor; nothing is checked here.
uint64_t readRawDataAndAdvance(const uint8_t*& cursor, void* destination, uint64_t length)
{
    if (length)
        std::memcpy(destination, cursor, size_t(length));
    cursor += length;
    return length;
}

uint64_t writeToBufferAndAdvance(const std::string& text, uint8_t*& cursor, uint64_t room)
{
    // The total includes its own 8 bytes and there is no terminator: "abc" gives 11.
    const uint64_t total = 8 + text.size();
    if (!cursor)
        return total;
    if (room < total)
        return 0;
    put(cursor, &total, 8);
    put(cursor, text.data(), text.size());
    return total;
}

uint64_t writeToBufferAndAdvance(const ColorFrameContainer& container, uint8_t*& cursor, uint64_t room,
                                 RequestedImage requested)
{
    const ColorFrame& frame = container.colorFrame;
    // Tested before the size query, so an invalid frame yields 0 even when the cursor is null.
    if (!frame.isValid())
        return 0;
    // The serializer runs twice, first with a null block for its size and then to write. Both
    // calls must get the same `requested`, or the sizes differ and writeFrame refuses the block.
    return writeFrame(cursor, room, frame.serializeToSharedMemory(nullptr, 0, requested), kColourHeaderBytes,
                      &container.matrix,
                      [&](uint8_t* block, uint64_t size) { return frame.serializeToSharedMemory(block, size, requested); });
}

uint64_t writeToBufferAndAdvance(const DepthFrameContainer& container, uint8_t*& cursor, uint64_t room,
                                 RequestedImage requested)
{
    const DepthFrame& frame = container.depthFrame;
    if (!frame.isValid())
        return 0;
    return writeFrame(cursor, room, frame.serializeToSharedMemory(nullptr, 0, requested), kDepthHeaderBytes, nullptr,
                      [&](uint8_t* block, uint64_t size) { return frame.serializeToSharedMemory(block, size, requested); });
}

uint64_t writeToBufferAndAdvance(const MultiColorFrameContainer& container, uint8_t*& cursor, uint64_t room,
                                 uint64_t, int cameraCount, RequestedImage requested)
{
    const MultiCameraColorFrame& frame = container.multiCameraColorFrame;
    const uint64_t payload = frame.serializeToSharedMemory(nullptr, 0, cameraCount, requested);
    // Answered before the validity test, so here a size query does not depend on the frames being
    // valid; writing needs both frame 0 and frame 1.
    if (!cursor)
        return payload + kColourHeaderBytes;
    if (!frame.isValid(0) || !frame.isValid(1))
        return 0;
    return writeFrame(cursor, room, payload, kColourHeaderBytes, &container.matrix, [&](uint8_t* block, uint64_t size) {
        return frame.serializeToSharedMemory(block, size, cameraCount, requested);
    });
}

uint64_t writeToBufferAndAdvance(const MeshSharedMemoryContainer& mesh, uint8_t*& cursor, uint64_t room)
{
    const uint64_t total = meshBytes(mesh);
    // A malformed mesh leaves here too, with 0, whether the caller is measuring or writing.
    if (!cursor || total == 0)
        return total;
    if (room < total)
        return 0;
    // This order is the wire order: the reader takes the counts by position, and the arrays below
    // follow in the same sequence.
    for (const int32_t count : {mesh.numVertices, mesh.numNormals, mesh.numIndices, mesh.numLineSegments})
        put(cursor, &count, 4);
    put(cursor, mesh.vertices, kPointBytes * uint64_t(mesh.numVertices));
    put(cursor, mesh.normals, kPointBytes * uint64_t(mesh.numNormals));
    put(cursor, mesh.indices, kIndexBytes * uint64_t(mesh.numIndices));
    put(cursor, mesh.lineSegments, kSegmentBytes * uint64_t(mesh.numLineSegments));
    return total;
}

uint64_t writeToBufferAndAdvance(const PredictionContainer& container, uint8_t*& cursor, uint64_t room)
{
    const uint64_t count = container.predictions.size();
    const uint64_t total = kPredictionHeaderBytes + kPredictionEntryBytes * count;
    if (!cursor)
        return total;
    if (room < total)
        return 0;
    put(cursor, &total, 8);
    put(cursor, &count, 8);
    for (const TrackerPrediction& prediction : container.predictions) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&prediction);
        // Copies the validity flag, which the assertion above places at offset 0, as one raw byte.
        put(cursor, bytes, 1);
        put(cursor, bytes + offsetof(TrackerPrediction, pose), kMatrixBytes);
        put(cursor, bytes + offsetof(TrackerPrediction, stateTime), 8);
    }
    return total;
}

uint64_t writeToBufferAndAdvance(const OpenVRTrackingStatus& status, uint8_t*& cursor, uint64_t room)
{
    // The struct's memory goes out as it lies, padding included, so writer and reader must be
    // built with the same layout.
    return writeRecord(status, cursor, room, sizeof(status));
}

uint64_t writeToBufferAndAdvance(const PerformanceMetrics& metrics, uint8_t*& cursor, uint64_t room)
{
    return writeRecord(metrics, cursor, room, sizeof(metrics));
}

uint64_t writeToBufferAndAdvance(const PontraEngineInternalState& state, uint8_t*& cursor, uint64_t room)
{
    const uint64_t size = PontraEngineInternalState::kRecordBytes;
    if (!cursor)
        return size;
    if (room < size)
        return 0;
    put(cursor, state.data(), size);
    return size;
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, std::string& text)
{
    if (!cursor || available < 8)
        return 0;
    // The text length is the low 32 bits of the total, less the total's own 8 bytes.
    const uint64_t total = get64(cursor) & 0xFFFFFFFFu;
    // A total of 11 gives 3 characters; one below 8 is read as empty text instead of wrapping to a
    // huge length.
    uint64_t length = total < 8 ? 0 : total - 8;
    if (length > kMaxWireStringBytes)
        length = kMaxWireStringBytes;
    // `available - 8` cannot wrap, since fewer than 8 bytes were refused above.
    if (length > available - 8)
        return 0;
    text.assign(reinterpret_cast<const char*>(cursor + 8), size_t(length));
    cursor += 8 + length;
    return 8 + length;
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, ColorFrameContainer& container,
                                  Ownership ownership)
{
    return readFrame(cursor, available, kColourHeaderBytes, &container.matrix, [&](uint8_t* block, uint64_t size) {
        return container.colorFrame.deserializeFromSharedMemory(block, size, ownership);
    });
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, DepthFrameContainer& container,
                                  Ownership ownership)
{
    return readFrame(cursor, available, kDepthHeaderBytes, nullptr, [&](uint8_t* block, uint64_t size) {
        return container.depthFrame.deserializeFromSharedMemory(block, size, ownership);
    });
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, MultiColorFrameContainer& container,
                                  Ownership ownership)
{
    return readFrame(cursor, available, kColourHeaderBytes, &container.matrix, [&](uint8_t* block, uint64_t size) {
        return container.multiCameraColorFrame.deserializeFromSharedMemory(block, size, ownership);
    });
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, MeshSharedMemoryContainer& mesh)
{
    if (!cursor || available < kMeshHeaderBytes)
        return 0;
    int32_t counts[4];
    for (int i = 0; i < 4; ++i)
        counts[i] = get32(cursor + 4 * i);
    for (const int32_t count : counts)
        if (count < 0)
            return 0;
    const uint64_t total = kMeshHeaderBytes + kPointBytes * (uint64_t(counts[0]) + uint64_t(counts[1])) +
                           kIndexBytes * uint64_t(counts[2]) + kSegmentBytes * uint64_t(counts[3]);
    // Checked before anything is allocated, so the counts cannot ask for more memory than the
    // bytes at hand account for.
    if (total > available)
        return 0;
    // Reached only when the whole block fits, so a refused block leaves the old mesh in place.
    mesh.clear();
    const uint8_t* at = cursor + kMeshHeaderBytes;
    // Copies the next run of bytes into `array` and moves the shared `at` past it, so the calls
    // below must keep the wire order.
    auto take = [&at](auto* array, uint64_t bytes) {
        std::memcpy(array, at, size_t(bytes));
        at += bytes;
        return array;
    };
    // The arrays below are allocated here with new[], so the mesh is marked as their owner.
    mesh.ownsData = true;
    mesh.numVertices = counts[0];
    mesh.numNormals = counts[1];
    mesh.numIndices = counts[2];
    mesh.numLineSegments = counts[3];
    if (counts[0])
        mesh.vertices = take(new float[3 * uint64_t(counts[0])], kPointBytes * uint64_t(counts[0]));
    if (counts[1])
        mesh.normals = take(new float[3 * uint64_t(counts[1])], kPointBytes * uint64_t(counts[1]));
    if (counts[2])
        mesh.indices = take(new uint32_t[uint64_t(counts[2])], kIndexBytes * uint64_t(counts[2]));
    if (counts[3])
        mesh.lineSegments = take(new float[6 * uint64_t(counts[3])], kSegmentBytes * uint64_t(counts[3]));
    cursor += total;
    return total;
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, PredictionContainer& container)
{
    if (!cursor || available < kPredictionHeaderBytes)
        return 0;
    const uint64_t total = get64(cursor);
    const uint64_t count = get64(cursor + 8);
    // Dividing the available bytes bounds the count before it is multiplied, so the product in the
    // second test cannot wrap. The total must then match exactly; a longer one is refused too.
    if (count > (available - kPredictionHeaderBytes) / kPredictionEntryBytes ||
        total != kPredictionHeaderBytes + kPredictionEntryBytes * count)
        return 0;
    container.predictions.assign(size_t(count), TrackerPrediction());
    const uint8_t* at = cursor + kPredictionHeaderBytes;
    for (TrackerPrediction& prediction : container.predictions) {
        // Compared with 0 rather than copied, because a bool must not hold a byte other than 0 or
        // 1; a wire byte of 2 reads as true.
        prediction.isValid = at[0] != 0;
        std::memcpy(prediction.pose.m, at + 1, kMatrixBytes);
        std::memcpy(&prediction.stateTime, at + 1 + kMatrixBytes, 8);
        at += kPredictionEntryBytes;
    }
    cursor += total;
    return total;
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, OpenVRTrackingStatus& status)
{
    return readRecord(cursor, available, status, sizeof(status));
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, PerformanceMetrics& metrics)
{
    return readRecord(cursor, available, metrics, sizeof(metrics));
}

uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, PontraEngineInternalState& state)
{
    const uint64_t size = PontraEngineInternalState::kRecordBytes;
    if (!cursor || available < size)
        return 0;
    std::memcpy(state.data(), cursor, size);
    cursor += size;
    return size;
}

} // namespace KV
