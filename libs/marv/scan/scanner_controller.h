#pragma once

// marv::ScannerController: how a scanner reports to whoever drives it (the application's
// controller): a new scan was set up, the scan changed, the scan path changed, and where a new
// scan goes when nobody chose a place.

#include <marv/scan/scan_payloads.h>

#include <ntk/thread/ptr.h>

#include <QDir>
#include <QString>

namespace marv {

// A place for a new scan that nobody chose: the path of "new_scan.mrvs" (not created yet) inside
// a fresh private working folder ("maravel-<pid>_XXXXXX", mode 0700, see createWorkingScanFolder)
// that is kept, so that nobody else can take the path first. Empty (and logged) when no temporary
// folder can be created.
QString createDefaultScanDirectory();

class ScannerController
{
public:
    virtual ~ScannerController();

    // A new scan has been set up.
    virtual void onNewScan() {}
    // Called on the scanner thread; the controller carries the update to its own thread.
    virtual void onScanUpdate(const ntk::Ptr<ScanUpdate>& /*update*/) {}
    virtual void onScanPathChanged(const QString& /*path*/) {}
    // createDefaultScanDirectory unless the controller has a place of its own; on failure a QDir
    // whose path() is ".", which the caller must not use.
    virtual QDir defaultScanDirectory();
};

} // namespace marv
