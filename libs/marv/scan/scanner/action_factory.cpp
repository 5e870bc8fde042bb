/*
 * Maps action names to task objects for a scan or a scanner. For a scan, the name is tried against
 * the reconstruction, refine, colorize and scan I/O groups in turn, and the first match decides
 * the task type; the scan and name are then set on it. Scanner tasks skip this lookup and carry
 * their action as a parameter.
 */
#include "action_factory.h"

#include <marv/mesh/mesh_refiner.h>
#include <marv/scan/scan.h>
#include <marv/scan/scanner/processing_services.h>
#include <marv/scan/scanner/scan_io.h>
#include <marv/scan/scanner/scan_tasks.h>
#include <marv/scan/scanner/scanner.h>
#include <marv/scan/scanner/scanner_task.h>

namespace marv {

namespace {

// A name added here is routed to RefineTask, and the same string is passed on to createRefiner.
const char* const kRefineActions[] = {"clean_mesh",  "simplify_mesh", "watermark", "fill_holes",
                                      "filter_extrapolated_faces", "filter_connected_components",
                                      "plane_cut", "inpaint_missing_colors"};
const char* const kColorizeActions[] = {"simple_colorize", "advanced_colorize", "seamless_colorize",
                                        "convert_to_per_vertex_colors"};

bool isOneOf(const std::string& action, const char* const* names, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (action == names[i])
            return true;
    return false;
}

// Returns a new object that nothing here deletes, or null when the name is no I/O action, which
// ends the caller's chain of tests.
ScanIO* createScanIO(const std::string& action)
{
    if (action == "export_mesh")
        return new ScanExportIO();
    if (action == "load_scan")
        return new ScanLoadIO();
    if (action == "save_all_changes")
        return new ScanSyncIO();
    if (action == "import_bvr")
        return new ScanBvrImportIO();
    return nullptr;
}

} // namespace

TaskPtr createTaskForAction(const std::string& action, const ntk::Ptr<Scan>& scan)
{
    const ProcessingServices services = processingServices();
    ntk::Ptr<ScanTask> task;
    if (action == "reconstruct") {
        task = ntk::makePtr<ReconstructionTask>();
    } else if (isOneOf(action, kRefineActions, std::size(kRefineActions))) {
        // With createRefiner unset the task is still created, holding a null refiner, so a
        // non-empty result does not prove that the service exists. "watermark", for example,
        // matches at index 2 of kRefineActions and arrives here.
        task = ntk::makePtr<RefineTask>(services.createRefiner ? services.createRefiner(action) : nullptr, action);
    } else if (isOneOf(action, kColorizeActions, std::size(kColorizeActions))) {
        task = ntk::makePtr<ColorizeTask>(services.createColorizer ? services.createColorizer(action) : nullptr,
                                          action);
    } else if (ScanIO* io = createScanIO(action)) {
        task = ntk::makePtr<ScanIOTask>(io);
    } else {
        // An unknown action gives an empty pointer, so callers must test the result before using
        // it.
        return TaskPtr();
    }
    task->setScan(scan);
    task->setName(QString::fromStdString(action));
    return task;
}

// The action is not checked here: an unknown one still yields a task.
TaskPtr createScannerTask(const ntk::Ptr<Scanner>& scanner, const std::string& name, const std::string& action)
{
    auto task = ntk::makePtr<ScannerTask>(scanner);
    task->setParameter("action", QString::fromStdString(action));
    task->setName(QString::fromStdString(name));
    return task;
}

} // namespace marv
