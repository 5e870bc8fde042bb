#pragma once

// The action factory: every processing command of the user interface is named by an action text,
// which becomes a ready task for the task manager.

#include <marv/scan/scanner/task.h>

#include <string>

namespace marv {

class Scan;
class Scanner;

// The task of a scan action, carrying `scan` and named after the action, with a fresh processing
// object: "reconstruct"; the refinements "clean_mesh", "simplify_mesh", "watermark", "fill_holes",
// "filter_extrapolated_faces", "filter_connected_components", "plane_cut",
// "inpaint_missing_colors"; the colourings "simple_colorize", "advanced_colorize",
// "seamless_colorize", "convert_to_per_vertex_colors"; the scan I/O steps "export_mesh",
// "load_scan", "save_all_changes", "import_bvr". Any other text (exact comparison) gives an empty
// pointer.
TaskPtr createTaskForAction(const std::string& action, const ntk::Ptr<Scan>& scan);

// A scanner task for `scanner` whose parameter "action" is `action`, named `name`.
TaskPtr createScannerTask(const ntk::Ptr<Scanner>& scanner, const std::string& name, const std::string& action);

} // namespace marv
