#pragma once

// marv::Scan: the in-memory model of one scan and the owner of its directory on disk.
//
// Scan directory (its name ends in ".mrvs"):
//   properties.ini             scan properties, INI format (box, processed-mesh transform,
//                              scene kind, intrinsics overrides)
//   images/                    the recorded sequence (marv::RgbdSequenceOnDisk)
//   meshes/captured.ply        live mesh of the capture         } binary little-endian PLY
//   meshes/reconstructed.ply   result of the reconstruction     }
//   meshes/processed.ply       result of mesh processing        }
//   info.txt                   the scan notes, plain text
//   version                    "1.0\n", written by the directory serializer
//
// Every member is guarded by one read/write lock (not recursive): accessors take the read lock,
// mutators and disk operations the write lock. Objects handed out are shared pointers.
//
// Only a directory the scan created itself is ever removed automatically: a new scan destroyed
// without frames and without reconstructed or processed mesh removes its own directory; a scan
// opened from disk, or started in a directory that already existed, never deletes it.

#include <marv/scan/mesh.h>
#include <marv/scan/rgbd_sequence.h>
#include <marv/scan/scan_payloads.h>
#include <marv/scan/sensor_poses.h>

#include <ntk/geometry/bounding_box.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/thread/ptr.h>

#include <QDir>
#include <mutex>
#include <shared_mutex>
#include <QString>

#include <memory>

class QSettings;

namespace vortk {
class TemporaryDirectory;
}

namespace ntk {
class RGBDCalibration;
}

namespace marv {

// Scanning box: origin, size (width -1 = unset) and rotation about x, y, z in radians.
using BoundingBox = ntk::BoundingBox;

// Transform from the scanning frame to the frame of the processed mesh: rotations about the box
// centre in degrees, then a lift along y in percent of the box height.
struct ProcessedMeshTransform
{
    float rx = 0;
    float ry = 0;
    float rz = 0;
    float ty = 0;
};

// Scene kinds stored as "scanner-id" (the scanners' ids; the scanner classes carry the plain
// names).
enum SceneKind {
    UnknownScene = -1,
    BodyScene = 0,
    RoomScene = 1,
    HalfRoomScene = 2,
    OpenSpaceScene = 3,
    SmallObjectScene = 4,
};

class Scan
{
public:
    enum Mode {
        OpenExisting = 0, // the directory holds a saved scan
        CreateNew = 1,    // a new scan; the directory's old scan content is removed
    };

    // The scan extension, without the dot.
    static const char* const kExtension;

    Scan(const QDir& directory, Mode mode);
    virtual ~Scan();

    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    // --- Directory ---

    // Starts over as a new scan in `directory`: its old scan content is removed (only when the
    // name ends in ".mrvs"), the properties file opened and the sequence pointed at its "images".
    void resetDirectory(const QDir& directory);
    QDir directory() const;
    bool isLoadedFromDisk() const;

    // Keeps `directory` (a private copy the scan was extracted into) alive as long as the scan and
    // removes it with the scan.
    void adoptTemporaryDirectory(std::unique_ptr<vortk::TemporaryDirectory> directory);

    // --- Content ---

    ntk::Ptr<Mesh> capturedMesh() const;
    ntk::Ptr<Mesh> reconstructedMesh() const;
    ntk::Ptr<Mesh> processedMesh() const;
    ntk::Ptr<FrameVector> latestFrameSet() const;
    ntk::Ptr<SensorPoses> sensorPoses() const;
    ntk::Ptr<RgbdSequenceSubset> keyframeCache() const;
    ntk::Ptr<RgbdSequence> sequence() const;
    BoundingBox boundingBox() const;
    QString infoText() const;
    // What the loader found missing from the folder the scan was opened from, as a message for
    // the user (frames or meshes its index names); empty when the folder was whole.
    QString damage() const;

    void setCapturedMesh(const ntk::Ptr<Mesh>& mesh);
    void setReconstructedMesh(const ntk::Ptr<Mesh>& mesh);
    void setProcessedMesh(const ntk::Ptr<Mesh>& mesh);
    void setLatestFrameSet(const ntk::Ptr<FrameVector>& frames);
    // The sequence keeps its directory; the scan re-points it when its own directory is set up.
    void setSequence(const ntk::Ptr<RgbdSequence>& sequence);
    void setSensorPoses(const ntk::Ptr<SensorPoses>& poses);
    void setKeyframeCache(const ntk::Ptr<RgbdSequenceSubset>& keyframes);
    void setInfoText(const QString& text);
    void setDamage(const QString& text);
    // Stores the box and writes it to the properties.
    void setBoundingBox(const BoundingBox& box);
    // The scanner's reset: meshes, latest frames, sensor poses and keyframes become null; the
    // sequence is cleared (its frames removed from disk). Directory, box, notes and properties
    // stay.
    void clearLiveState();

    // --- Disk ---

    // Writes the captured mesh to "meshes/captured.ply"; false (logged) when it cannot.
    bool saveCapturedMesh();
    // Writes every mesh that is set, the notes and the properties, and flushes the sequence.
    // False (logged, and described in `errorMessage` when given) when anything could not be
    // written; what could be written is written.
    bool saveAll(QString* errorMessage = nullptr);

    // --- Properties ("properties.ini") ---

    // The nine box keys, with the defaults of a fresh file (-0.5, -0.5, -1.4, 1, 1, 1, 0, 0, 0).
    BoundingBox readBoundingBox() const;
    // Writes everything pending to "properties.ini"; false when the file cannot be written.
    bool syncProperties();
    QString propertiesFilePath() const;
    ProcessedMeshTransform processedMeshTransformParameters() const;
    void writeProcessedMeshTransform(const ProcessedMeshTransform& transform);
    // Rotation about the box centre, then the lift along y: maps the scanning frame to the frame
    // of the processed mesh (as the pose's camera transform).
    ntk::Pose3D processedMeshTransform() const;
    int scannerId() const;
    void setScannerId(int id);
    // "BoundingBox/center-y-as-height-percent"; -1 when not set.
    float boundingBoxYCenterAsHeightPercent() const;
    void setBoundingBoxYCenterAsHeightPercent(float value);
    // Copies the keys of a scan configuration file (INI) into the properties, converting the box
    // rotation from degrees to radians; a missing file imports nothing.
    void importSettings(const QString& configurationFile);
    // Applies the positive "DepthSensor/..." and "ColorSensor/..." intrinsics to `calibration`
    // (and rebuilds its poses); true when something changed.
    bool applyIntrinsicsOverrides(const ntk::Ptr<ntk::RGBDCalibration>& calibration) const;

private:
    void openDirectory(const QDir& directory);
    void openPropertiesFile(const QString& file);
    BoundingBox readBoundingBoxLocked() const;
    // Removes "images", "meshes", "info.txt" and "properties.ini" (the properties are reopened
    // empty). Refused (false, logged) unless the directory name ends in ".mrvs". Called with the
    // lock held.
    bool clearDirectoryContent();
    // clearDirectoryContent, then the directory itself; false (logged) when it is refused or the
    // directory holds other files. Called with the lock held.
    bool removeDirectory();
    bool worthKeepingLocked() const;
    void pointSequenceAtImagesLocked();

    mutable std::shared_mutex m_lock;
    ntk::Ptr<Mesh> m_capturedMesh;
    ntk::Ptr<Mesh> m_reconstructedMesh;
    ntk::Ptr<Mesh> m_processedMesh;
    ntk::Ptr<FrameVector> m_latestFrameSet;
    ntk::Ptr<SensorPoses> m_sensorPoses;
    ntk::Ptr<RgbdSequenceSubset> m_keyframeCache;
    ntk::Ptr<RgbdSequence> m_sequence;
    QDir m_directory;
    BoundingBox m_boundingBox;
    QString m_notes;
    QString m_damage;
    bool m_loadedFromDisk = false;
    bool m_createdDirectory = false; // the directory did not exist before the scan set it up
    std::unique_ptr<QSettings> m_properties;
    std::unique_ptr<vortk::TemporaryDirectory> m_temporaryDirectory;
};

} // namespace marv
