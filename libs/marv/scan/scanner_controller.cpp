#include "scanner_controller.h"

#include <vortk/temporary_directory.h>

#include <ntk/utils/debug.h>

namespace marv {

namespace {

const char* const kTemporaryPrefix = "maravel";
const char* const kDefaultScanName = "new_scan.mrvs";

} // namespace

QString createDefaultScanDirectory()
{
    vortk::TemporaryDirectory folder(kTemporaryPrefix);
    if (!folder.isValid()) {
        ntk_log_error("Could not create a folder for the new scan: %s", folder.errorString().toUtf8().constData());
        return QString();
    }
    // The folder outlives this call: the scan removes its own directory when it holds nothing.
    folder.setAutoRemove(false);
    return folder.path() + "/" + kDefaultScanName;
}

ScannerController::~ScannerController() = default;

QDir ScannerController::defaultScanDirectory()
{
    return QDir(createDefaultScanDirectory());
}

} // namespace marv
