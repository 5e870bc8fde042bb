#pragma once

// Reads and writes whole scans as scan directories (the layout of marv::Scan). Targets are
// directory targets.

#include <marv/scan/scan.h>

#include <ntk/thread/ptr.h>
#include <ntk/utils/serializer.h>

namespace marv {

using ScanPtr = ntk::Ptr<Scan>;

class ScanSerializerFlatDirectory : public ntk::Serializer<ScanPtr>
{
public:
    ScanSerializerFlatDirectory();
    ~ScanSerializerFlatDirectory() override;

    // A new scan opened on the target directory: properties and box, the meshes (with vertex
    // normals recomputed), the frame entries of "images" (unbuffered), the intrinsics overrides
    // applied to the sequence's calibration, the last pose of each sensor and the notes. The scan
    // never deletes the directory. Raises ntk::exception when the directory does not exist or a
    // mesh file cannot be read.
    ScanPtr load(const ntk::SerializerTarget& target) override;

    // Writes the scan into the target directory; the scan keeps its own directory. The target's
    // previous scan content ("images", "meshes", "properties.ini", "info.txt", "version") is
    // replaced, so old frames never mix with new ones; a directory whose name does not end in
    // ".mrvs" and that holds such entries is refused. Frame folders are copied from the scan's
    // sequence (raw plane files byte for byte, info files from the entries). Saving a scan into
    // its own directory writes its meshes, notes, properties and frame information in place.
    // Raises ntk::exception describing the first failure; what could be written stays.
    void save(const ntk::SerializerTarget& target, const ScanPtr& scan) override;

    bool canLoadFrom(int kind) const override;
    bool canSaveTo(int kind) const override;
};

} // namespace marv
