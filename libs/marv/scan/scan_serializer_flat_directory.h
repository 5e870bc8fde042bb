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
    // The scan's index, written last by a save: "frames <count>" and a "mesh <path>" line for each
    // mesh file written. A folder whose index names frames or meshes it lacks is damaged. Once the
    // index is there the save sets "saved-with-index" in the folder's "properties.ini", so that a
    // folder which has lost its index is told from one saved before scans had an index.
    static const char* const kIndexFile;

    ScanSerializerFlatDirectory();
    ~ScanSerializerFlatDirectory() override;

    // A new scan opened on the target directory: properties and box, the meshes (with vertex
    // normals recomputed), the frame entries of "images" (unbuffered), the intrinsics overrides
    // applied to the sequence's calibration, the last pose of each sensor and the notes. The scan
    // never deletes the directory. Raises ntk::exception when the directory does not exist, a
    // mesh file cannot be read, the index cannot be read, or the folder was saved with an index
    // that is gone. A folder that lacks frames or meshes its index names opens with what it
    // holds, and the scan's damage() says what is missing; folders saved before scans had an
    // index open unchecked.
    ScanPtr load(const ntk::SerializerTarget& target) override;

    // Writes the scan into the target directory; the scan keeps its own directory. The target's
    // previous scan content ("images", "meshes", "properties.ini", "info.txt", "version" and the
    // index) is replaced, so old frames never mix with new ones, and the target's other entries
    // stay; a directory whose name does not end in ".mrvs" and that holds such entries is refused.
    // The scan is written whole into a hidden sibling of the target (vortk/staged_save.h), which
    // then takes the target's place in one step: whenever the save dies, the target holds the
    // earlier scan or the new one. Frame folders are copied from the scan's sequence (raw plane
    // files byte for byte, info files from the entries). Saving a scan into its own directory
    // writes its meshes (each through a file beside it), notes, properties, frame information and
    // index in place. Raises ntk::exception describing the first failure; the target is then as
    // it was.
    void save(const ntk::SerializerTarget& target, const ScanPtr& scan) override;

    bool canLoadFrom(int kind) const override;
    bool canSaveTo(int kind) const override;
};

} // namespace marv
