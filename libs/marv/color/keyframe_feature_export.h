#pragma once

// The keyframe and feature export: instead of a mesh file, a model exported to a path ending in
// "omap" becomes a directory for outside texturing and mapping tools, holding the model mesh, the
// scan's keyframes as images with their camera poses, and the ORB features of every keyframe with
// their 3-D points and descriptors as text and binary. Runs on the export's thread.
//
// Directory layout:
//   "mesh.ply"                 the model mesh, binary PLY
//   "keyframe-%04d.png"        colour image of keyframe k, and "keyframe-%04d.png.pose" its pose
//   "features.txt"             N, then per feature "k x y z" (six decimals) and its 32 bytes
//   "features.bin"             int32 N, then per feature 56 little-endian bytes: int32 keyframe,
//                              float32 keypoint x, y (pixels), float32 point x, y, z, 32 bytes
//   "debug_features_3d.ply"    a red cube of 5 mm at every feature's point

#include <ntk/features/feature_set.h>
#include <ntk/mesh/mesh.h>

#include <marv/scan/scan_payloads.h>

#include <opencv2/core/mat.hpp>

#include <QString>

#include <memory>
#include <vector>

namespace marv {

class Scan;

// The features and keyframes of one export.
struct KeyframeFeatureExport
{
    ntk::Mesh mesh;
    // All features of all keyframes, keyframe by keyframe; the class id holds the keyframe number.
    std::vector<ntk::FeaturePoint> features;
    // One row of 32 bytes per feature, in the order of features.
    cv::Mat1b descriptors;
    std::vector<std::shared_ptr<ntk::FeatureSet>> featureSets; // one per keyframe
    std::vector<FrameWithPose> keyframes;
};

// ORB features with depth, the FAST-like default threshold.
ntk::FeatureSetParams keyframeFeatureParams();

// Chooses the scan's keyframes (default thresholds), copies `mesh` and extracts the features of
// every keyframe, placed in scan coordinates by the keyframe's estimated colour pose.
void extractKeyframeFeatures(KeyframeFeatureExport& record, Scan& scan, const ntk::Mesh& mesh);

// Fills the record's features and descriptor bytes from its feature sets, keyframe by keyframe:
// the class id of every feature (in the set too) becomes its keyframe number, each descriptor
// value (a byte scaled to [0, 1]) times 255 truncated becomes a byte.
void packKeyframeFeatures(KeyframeFeatureExport& record);

// Writes the directory `path` (created with its parents). Raises ntk::exception naming the path
// of the directory or file that cannot be written.
void exportKeyframesForTexturing(const KeyframeFeatureExport& record, const QString& path);

// True when the export path's suffix is exactly "omap" (case-sensitive).
bool isKeyframeExportPath(const QString& path);

// What the model export runs for such a path: extract, then write. Raises ntk::exception.
void exportScanKeyframes(Scan& scan, const ntk::Mesh& mesh, const QString& path);

} // namespace marv
