#include "scanner_controller.h"

#include <marv/scan/working_folders.h>

#include <ntk/utils/debug.h>

namespace marv {

namespace {

const char* const kDefaultScanName = "new_scan.mrvs";

} // namespace

QString createDefaultScanDirectory()
{
    QString error;
    const QString folder = createWorkingScanFolder(&error);
    if (folder.isEmpty()) {
        ntk_log_error("Could not create a folder for the new scan: %s", error.toUtf8().constData());
        return QString();
    }
    // The folder outlives this call: the scan removes its own directory when it holds nothing,
    // the folder goes at the program's clean exit.
    return folder + "/" + kDefaultScanName;
}

ScannerController::~ScannerController() = default;

QDir ScannerController::defaultScanDirectory()
{
    return QDir(createDefaultScanDirectory());
}

} // namespace marv
