#pragma once

// The scan input/output steps run by scan I/O tasks: export of the processed mesh, loading a
// scan directory, importing a recording, and writing every change of a scan to its directory.

#include <ntk/thread/ptr.h>
#include <ntk/utils/parameter_set.h>

#include <QString>

namespace ntk {
class Mesh;
}

namespace marv {

class Scan;

// Configured by its parameters (the task copies its own into it before the run).
class ScanIO : public ntk::ParameterSet
{
public:
    ScanIO();
    ~ScanIO() override;

    // Works on `scan` (may be null) and returns the resulting scan (may be null).
    virtual ntk::Ptr<Scan> run(const ntk::Ptr<Scan>& scan) = 0;
};

// Writes the scan's processed mesh to "export_path" (the scan is not changed). Parameters:
//   "decimate_mesh" (false), "decimator_target_num_faces" (the mesh's face count),
//   "coloring_method" ("per-vertex", anything else: texture), "color_space" ("linear_rgb"
//   converts per-vertex colours), "export_scale" ("meters", "millimeters", "inches").
// The mesh is moved by the scan's processed-mesh transform, scaled to the unit and turned a
// quarter turn about X, then written by the target's suffix (case-sensitive): "obj" (with
// material and texture), "stl", "wrl" (VRML 2.0), "ply" (ASCII); another suffix logs "Unknown
// mesh extension, assuming ply." and writes ASCII PLY. The suffix "omap" writes the keyframe
// package into the target directory instead. Failures are hub errors: "No processed mesh in the
// scan.", "Could not save to <path>".
class ScanExportIO : public ScanIO
{
public:
    // Metres to inches.
    static constexpr double kInchesPerMetre = 39.3701;

    ScanExportIO();
    ~ScanExportIO() override;
    ntk::Ptr<Scan> run(const ntk::Ptr<Scan>& scan) override;
};

// Loads the scan directory "load_path". The result is the loaded scan when the task carried a
// scan, else empty; a missing directory is the hub error "<path> does not exist.".
class ScanLoadIO : public ScanIO
{
public:
    ScanLoadIO();
    ~ScanLoadIO() override;
    ntk::Ptr<Scan> run(const ntk::Ptr<Scan>& scan) override;
};

// Imports the recording file "bvr". Not implemented: an existing file raises ntk::exception
// ": Not implemented."; a missing one is the hub error "<path> does not exist.".
class ScanBvrImportIO : public ScanIO
{
public:
    ScanBvrImportIO();
    ~ScanBvrImportIO() override;
    ntk::Ptr<Scan> run(const ntk::Ptr<Scan>& scan) override;
};

// Writes every change of the scan to its directory (meshes, notes, properties, frames).
class ScanSyncIO : public ScanIO
{
public:
    ScanSyncIO();
    ~ScanSyncIO() override;
    ntk::Ptr<Scan> run(const ntk::Ptr<Scan>& scan) override;
};

} // namespace marv
