// A scan archive, loaded as a zipped scan is; only ntk::exception may leave the loader.

#include "fuzz_common.h"

#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_zip.h>

#include <ntk/utils/debug.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeInput(fuzz::freshFolder(), "scan.zip", data, size);
    try {
        marv::ScanSerializerZip().load(ntk::SerializerTarget::forFile(path));
    } catch (const ntk::exception&) {
    }
    return 0;
}
