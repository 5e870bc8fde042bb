// A scan's properties.ini, opened and read as a loaded scan does.

#include "fuzz_common.h"

#include <marv/scan/scan.h>

#include <ntk/utils/debug.h>

#include <QDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString folder = fuzz::freshFolder() + "/scan.mrvs";
    fuzz::writeInput(folder, "properties.ini", data, size);
    try {
        marv::Scan scan(QDir(folder), marv::Scan::OpenExisting);
        scan.boundingBox();
        scan.processedMeshTransformParameters();
        scan.scannerId();
    } catch (const ntk::exception&) {
    }
    return 0;
}
