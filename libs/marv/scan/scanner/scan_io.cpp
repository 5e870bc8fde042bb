/*
 * Runs one step on a scan: writes its processed mesh out, loads a scan directory, checks the path
 * of a recording, or saves changes. Each run reads the parameters held by its own object, so they
 * must be set before the call. The export copies the processed mesh, decimates or textures the
 * copy, brings it into the target frame and unit, then picks a writer by suffix. Its helpers come
 * from processingServices and may be unset, so each is tested before use.
 */
#include "scan_io.h"

#include <marv/color/keyframe_feature_export.h>
#include <marv/mesh/mesh_quadric_decimator.h>

#include <marv/reconstruct/keyframe_extractor.h>
#include <marv/scan/mesh.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/scanner/processing_services.h>

#include <ntk/hub/hub_functions.h>
#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <QDir>
#include <QFileInfo>

#include <memory>

namespace marv {

namespace {

constexpr float kQuarterTurn = 1.5707964f; // radians
constexpr float kMillimetresPerMetre = 1000.0f;

QString notExisting(const QString& path)
{
    return path + " does not exist.";
}

// True for a mesh without colours too, since the loop then never runs; the caller therefore asks
// hasColors first.
bool hasOneColor(const ntk::Mesh& mesh)
{
    for (const cv::Vec3b& c : mesh.colors)
        if (c != mesh.colors.front())
            return false;
    return true;
}

} // namespace

ScanIO::ScanIO() = default;

ScanIO::~ScanIO() = default;

ScanExportIO::ScanExportIO() = default;

ScanExportIO::~ScanExportIO() = default;

ntk::Ptr<Scan> ScanExportIO::run(const ntk::Ptr<Scan>& scan)
{
    // A null scan ends in the same error as a scan without a processed mesh.
    const ntk::Ptr<Mesh> processed = scan ? scan->processedMesh() : ntk::Ptr<Mesh>();
    if (!processed) {
        ntk::hub::setError("No processed mesh in the scan.");
        return scan;
    }
    if (!hasParameter("export_path"))
        return scan;
    const QString path = getParameter("export_path").toString();
    const bool decimate = getParameter("decimate_mesh", false).toBool();
    const int targetFaces = getParameter("decimator_target_num_faces", int(processed->mesh().faces.size())).toInt();
    // The default true reads as the text "true", which is not "per-vertex", so an absent
    // coloring_method selects the texture path.
    const bool perVertex = getParameter("coloring_method", true).toString() == "per-vertex";
    const bool linearRgb = getParameter("color_space", true).toString() == "linear_rgb";
    const QString scale = getParameter("export_scale", "meters").toString();
    const ProcessingServices services = processingServices();

    // All the steps below change this copy, which keeps the scan's own mesh as it was.
    ntk::Mesh mesh = processed->mesh();
    // A target of the mesh's own face count (the default) keeps it whole: nothing to decimate.
    if (decimate && perVertex && MeshQuadricDecimator::decimates(targetFaces, mesh.faces.size())) {
        ntk::hub::setStatusAndProgress("Decimating mesh...", 0.1);
        if (services.decimate) {
            services.decimate(mesh, targetFaces);
            // The colours come from the scan's full mesh, because `mesh` has already been reduced
            // at this point.
            if (services.transferVertexColors && processed->mesh().hasColors())
                services.transferVertexColors(processed->mesh(), mesh);
        } else {
            ntk_log_warning("Mesh decimation is not available, exporting the full mesh.");
        }
    }

    if (perVertex) {
        // The colours sit on the vertices in this mode, so the texture and both sets of texture
        // coordinates are dropped from the output.
        mesh.texture = cv::Mat3b();
        mesh.texcoords.clear();
        mesh.faceTexcoords.clear();
        if (linearRgb)
            mesh.convertColorsToLinearRgb();
    } else {
        ntk::hub::setStatusAndProgress("Computing texture...", 0.1);
        // The creator hands over a bare pointer; the unique_ptr deletes the mapper on every way
        // out of this branch.
        std::unique_ptr<KeyframeTextureMapper> mapper(services.createTextureMapper ? services.createTextureMapper()
                                                                                   : nullptr);
        if (!mapper) {
            ntk::hub::setError("Texture export is not available.");
            return scan;
        }
        std::vector<FrameWithPose> keyframes;
        KeyframeExtractor().extractKeyframes(*scan, keyframes);
        // Decimation above is limited to per-vertex export; here the mapper receives the face
        // target itself, and must have it before apply.
        mapper->setParameter("mesh_decimator_target_num_faces", targetFaces);
        mapper->apply(keyframes, mesh);
        mesh.colors.clear();
        mesh.normals.clear();
    }

    // The package takes the mesh before the transform, scale and quarter turn below, so it stays
    // in the coordinates of the scan's processed mesh.
    if (isKeyframeExportPath(path)) {
        if (!services.exportKeyframesForTexturing || !services.exportKeyframesForTexturing(*scan, mesh, path))
            ntk::hub::setError(QString("Could not save to %1").arg(path));
        return scan;
    }

    // A model whose vertices all have one colour (the fusion's white, before Colorize) has no
    // colours of its own: it is written without them rather than with that one.
    if (mesh.hasColors() && hasOneColor(mesh)) {
        ntk_log_info("The model has no colours of its own: %s is written without vertex colours.", qPrintable(path));
        mesh.colors.clear();
    }

    // Scaling follows the transform so that the transform's translation, in metres, is scaled with
    // the vertices: a coordinate of 0.5 after it becomes 500 in millimetres or about 19.685 in
    // inches. Any other scale text leaves metres.
    mesh.applyTransform(scan->processedMeshTransform());
    if (scale == "millimeters")
        mesh.scaleVertices(kMillimetresPerMetre, kMillimetresPerMetre, kMillimetresPerMetre);
    else if (scale == "inches")
        mesh.scaleVertices(float(kInchesPerMetre), float(kInchesPerMetre), float(kInchesPerMetre));
    ntk::Pose3D quarterTurn;
    quarterTurn.applyTransformAfter(cv::Vec3f(0, 0, 0), cv::Vec3f(kQuarterTurn, 0, 0));
    mesh.applyTransform(quarterTurn);

    ntk::hub::setStatusAndProgress("Saving to disk...", 0.8);
    // Only the part after the last dot counts: "part.v2.obj" gives "obj", while "part.OBJ" matches
    // no branch and is written as PLY under that name.
    const QString suffix = QFileInfo(path).suffix();
    bool saved = false;
    QString why;
    if (suffix == "obj") {
        saved = mesh.saveToObjFile(path, &why);
    } else if (suffix == "stl") {
        saved = mesh.saveToStlFile(path, &why);
    } else if (suffix == "wrl") {
        saved = mesh.saveToVrmlFile(path, &why);
    } else {
        if (suffix != "ply")
            ntk_log_warning("Unknown mesh extension, assuming ply.");
        saved = mesh.saveToPlyFile(path, false, &why);
    }
    if (saved) {
        ntk::hub::setStatusAndProgress("File saved.", 1.0);
    } else {
        // The user must not read that the file was saved.
        ntk::hub::setError(QString("Could not save to %1: %2").arg(path, why));
        ntk::hub::setStatusAndProgress("Export failed.", 1.0);
    }
    return scan;
}

ScanLoadIO::ScanLoadIO() = default;

ScanLoadIO::~ScanLoadIO() = default;

ntk::Ptr<Scan> ScanLoadIO::run(const ntk::Ptr<Scan>& scan)
{
    const QString path = getParameter("load_path", QString()).toString();
    // The empty path needs its own test, because QDir takes an empty path for the current
    // directory, which would pass as existing.
    if (path.isEmpty() || !QDir(path).exists()) {
        ntk::hub::setError(notExisting(path));
        return ntk::Ptr<Scan>();
    }
    const ntk::Ptr<Scan> loaded = ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(path));
    // The incoming scan is only a switch here: its content is not used, and without it the loaded
    // scan is dropped.
    return scan ? loaded : ntk::Ptr<Scan>();
}

ScanBvrImportIO::ScanBvrImportIO() = default;

ScanBvrImportIO::~ScanBvrImportIO() = default;

ntk::Ptr<Scan> ScanBvrImportIO::run(const ntk::Ptr<Scan>&)
{
    const QString path = getParameter("bvr", QString()).toString();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        ntk::hub::setError(notExisting(path));
        return ntk::Ptr<Scan>();
    }
    throw ntk::exception(": Not implemented.");
}

ScanSyncIO::ScanSyncIO() = default;

ScanSyncIO::~ScanSyncIO() = default;

ntk::Ptr<Scan> ScanSyncIO::run(const ntk::Ptr<Scan>& scan)
{
    if (scan) {
        QString error;
        // A failed save shows up only as a hub error; the caller gets the same scan back either
        // way.
        if (!scan->saveAll(&error))
            ntk::hub::setError(error);
    }
    return scan;
}

} // namespace marv
