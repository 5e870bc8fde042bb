#pragma once

// The wire format in which the XR channel carries strings, frames, meshes, predictions and fixed
// records in shared memory: little-endian, fields back to back without padding. A cursor is a
// byte pointer that each function moves past what it wrote or read.
//
// Writers, given a null cursor, write nothing and return the bytes they would write (a size
// query). Otherwise they write at the cursor, within `room` bytes, and return the count
// written; they write nothing and return 0 when the record is not valid or does not fit.
//
// Readers read at most `available` bytes and return the count consumed; 0, with the cursor
// unmoved, for a null cursor or a record that does not fit its bytes. Every length and count is
// checked against the bytes available before anything is allocated.
//
//   string            T = length + 8 (64 bits), the text (no terminator); at most 4,096 bytes of
//                     text are read (a longer one is cut, the cursor stops after the cut)
//   colour frame      T = payload + 72 (64 bits), the matrix (64 bytes), the frame's block
//   depth frame       T = payload + 8 (64 bits), the frame's block
//   multi-camera      T = payload + 72 (64 bits), the matrix, the frame's block
//   mesh              counts of vertices, normals, indices, segments (32 bits each), then the
//                     vertices (12 bytes each), normals (12), indices (4), segments (24)
//   predictions       T = 16 + 73 n (64 bits), n (64 bits), per prediction its validity byte,
//                     its pose (64 bytes) and its state time (8 bytes)
//   OpenVR status, performance metrics: their raw 352 and 72 bytes

#include <KV/Export.h>
#include <KV/FrameContainers.h>
#include <KV/FrameSharing.h>
#include <KV/XRRecords.h>

#include <cstdint>
#include <string>

namespace KV {

// Copies `length` bytes and advances; with a null cursor only returns `length`.
KV_EXPORT uint64_t writeRawDataAndAdvance(uint8_t*& cursor, const void* source, uint64_t length);
// Copies `length` bytes and advances.
KV_EXPORT uint64_t readRawDataAndAdvance(const uint8_t*& cursor, void* destination, uint64_t length);

KV_EXPORT uint64_t writeToBufferAndAdvance(const std::string& text, uint8_t*& cursor, uint64_t room);
KV_EXPORT uint64_t writeToBufferAndAdvance(const ColorFrameContainer& container, uint8_t*& cursor, uint64_t room,
                                           RequestedImage requested);
KV_EXPORT uint64_t writeToBufferAndAdvance(const DepthFrameContainer& container, uint8_t*& cursor, uint64_t room,
                                           RequestedImage requested);
// Writes only when cameras 0 and 1 are valid; the size argument is not used.
KV_EXPORT uint64_t writeToBufferAndAdvance(const MultiColorFrameContainer& container, uint8_t*& cursor,
                                           uint64_t room, uint64_t size, int cameraCount,
                                           RequestedImage requested);
KV_EXPORT uint64_t writeToBufferAndAdvance(const MeshSharedMemoryContainer& container, uint8_t*& cursor,
                                           uint64_t room);
KV_EXPORT uint64_t writeToBufferAndAdvance(const PredictionContainer& container, uint8_t*& cursor, uint64_t room);
KV_EXPORT uint64_t writeToBufferAndAdvance(const OpenVRTrackingStatus& status, uint8_t*& cursor, uint64_t room);
KV_EXPORT uint64_t writeToBufferAndAdvance(const PerformanceMetrics& metrics, uint8_t*& cursor, uint64_t room);

// The text's longest read length.
constexpr uint64_t kMaxWireStringBytes = 4096;

KV_EXPORT uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available, std::string& text);
// Ownership CopyPixels copies the pixels; BorrowPixels builds the frame over the bytes, valid
// while they stay mapped and unchanged.
KV_EXPORT uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available,
                                            ColorFrameContainer& container, Ownership ownership);
KV_EXPORT uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available,
                                            DepthFrameContainer& container, Ownership ownership);
KV_EXPORT uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available,
                                            MultiColorFrameContainer& container, Ownership ownership);
// Frees what the container owned first; the arrays read belong to it (ownsData).
KV_EXPORT uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available,
                                            MeshSharedMemoryContainer& container);
// Entries get their validity, pose and state time; their other fields stay unset.
KV_EXPORT uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available,
                                            PredictionContainer& container);
KV_EXPORT uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available,
                                            OpenVRTrackingStatus& status);
KV_EXPORT uint64_t readFromBufferAndAdvance(const uint8_t*& cursor, uint64_t available,
                                            PerformanceMetrics& metrics);

} // namespace KV
