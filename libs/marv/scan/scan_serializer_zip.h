#pragma once

// Reads and writes whole scans as one zip archive holding the files of a scan directory, each
// named by its "/"-separated path relative to the directory. The archive is the target file, or
// "marv.zip" inside a target directory.

#include <marv/scan/scan_serializer_flat_directory.h>

namespace marv {

class ScanSerializerZip : public ntk::Serializer<ScanPtr>
{
public:
    // Name of the archive inside a directory target.
    static const char* const kArchiveName;
    // The temporary folders of loads and saves are "<prefix>-<pid>_XXXXXX" in the temporary
    // folder (vortk::temporaryPrefix), the prefix of the working folders (kWorkingFolderPrefix):
    // the program's start clears those of processes that died (marv::clearLeftoversOfEndedRuns).
    static const char* const kTemporaryPrefix;

    ScanSerializerZip();
    ~ScanSerializerZip() override;

    // Extracts the archive into a private temporary directory and loads the scan from there; the
    // directory lives as long as the scan (its frames stay readable) and goes with it. Raises
    // ntk::exception for a missing, damaged or hostile archive (entries leading out of the
    // folder, links) and for an archive that holds no scan.
    ScanPtr load(const ntk::SerializerTarget& target) override;
    // Saves the scan into a temporary directory and packs it into the archive, written beside the
    // target and renamed over it once complete. Raises ntk::exception on failure; the temporaries
    // go, and the earlier archive stays.
    void save(const ntk::SerializerTarget& target, const ScanPtr& scan) override;

    bool canLoadFrom(int kind) const override;
    bool canSaveTo(int kind) const override;

    // The archive a target names; empty for a target of another kind.
    static QString archivePath(const ntk::SerializerTarget& target);

private:
    ScanSerializerFlatDirectory m_directorySerializer;
};

} // namespace marv
