/*
 * Holds one scan in memory (meshes, poses, latest frames, notes and the frame sequence) and ties
 * it to a directory that it opens or empties, saves into and may remove at the end. m_lock guards
 * the members: getters take it shared, setters exclusively. It is not recursive, so code holding
 * it must not call a public getter; functions ending in Locked expect it to be held. An on-disk
 * sequence has a mutex of its own, taken after m_lock where both are held. saveAll and
 * clearLiveState release m_lock before their slow work on the sequence.
 */
#include "scan.h"

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/working_folders.h>

#include <vortk/staged_save.h>
#include <vortk/temporary_directory.h>

#include <ntk/utils/debug.h>
#include <ntk/utils/file_system.h>

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace marv {

const char* const Scan::kExtension = "mrvs";

namespace {

// These names are relative to the scan directory. clearDirectoryContent removes just these and the
// index, so a new kind of file must be added there as well, or removeDirectory finds the directory
// not empty.
const char* const kPropertiesFile = "properties.ini";
const char* const kImagesFolder = "images";
const char* const kMeshesFolder = "meshes";
const char* const kNotesFile = "info.txt";
const char* const kCapturedMeshFile = "meshes/captured.ply";
const char* const kReconstructedMeshFile = "meshes/reconstructed.ply";
const char* const kProcessedMeshFile = "meshes/processed.ply";

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// The writer puts the file in place only once written whole: a save that fails or dies keeps the
// earlier mesh. What an earlier save that died left beside it goes first.
bool writeMesh(const ntk::Ptr<Mesh>& mesh, const QString& path, QStringList& errors)
{
    // No mesh in memory counts as success, and a file saved earlier stays as it is.
    if (!mesh)
        return true;
    const vortk::PendingSave pending(path);
    vortk::clearStaleSaveTemporaries(path);
    QString why;
    if (mesh->mesh().saveToBinaryPlyFile(path, &why))
        return true;
    errors << why;
    return false;
}

} // namespace

Scan::Scan(const QDir& directory, Mode mode)
{
    if (mode == OpenExisting)
        openDirectory(directory);
    else
        resetDirectory(directory);
}

Scan::~Scan()
{
    {
        std::lock_guard<std::shared_mutex> lock(m_lock);
        // Removes the directory only if this object created it, it was not opened as an existing
        // scan, and nothing in it is worth keeping. The settings must still be open here, because
        // clearDirectoryContent empties them before it deletes their file.
        if (m_createdDirectory && !m_loadedFromDisk && !worthKeepingLocked())
            removeDirectory();
        // QSettings writes pending changes when destroyed, so it is closed while the temporary
        // directory still exists.
        m_properties.reset();
    }
    // The sequence's writer may still be writing into the directory: it goes first.
    m_sequence.reset();
    m_temporaryDirectory.reset();
}

void Scan::openDirectory(const QDir& directory)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_directory = QDir(directory.absolutePath());
    // These two flags keep the destructor from removing a scan that was opened from disk.
    m_loadedFromDisk = true;
    m_createdDirectory = false;
    openPropertiesFile(m_directory.filePath(kPropertiesFile));
    m_boundingBox = readBoundingBoxLocked();
    pointSequenceAtImagesLocked();
}

void Scan::resetDirectory(const QDir& directory)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_directory = QDir(directory.absolutePath());
    // Asked before anything below can create the directory. One that was there already is emptied
    // of scan content, provided its extension is right, but the destructor never removes it.
    m_createdDirectory = !m_directory.exists();
    if (!m_createdDirectory)
        clearDirectoryContent();
    // Opened after the clearing, which deletes this very file.
    openPropertiesFile(m_directory.filePath(kPropertiesFile));
    pointSequenceAtImagesLocked();
}

QDir Scan::directory() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_directory;
}

bool Scan::isLoadedFromDisk() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_loadedFromDisk;
}

void Scan::adoptTemporaryDirectory(std::unique_ptr<vortk::TemporaryDirectory> directory)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_temporaryDirectory = std::move(directory);
}

// Like the other getters of shared objects, this copies the pointer under the lock: the caller's
// mesh stays alive when a setter replaces it, but the lock does not guard the mesh itself.
ntk::Ptr<Mesh> Scan::capturedMesh() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_capturedMesh;
}

ntk::Ptr<Mesh> Scan::reconstructedMesh() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_reconstructedMesh;
}

ntk::Ptr<Mesh> Scan::processedMesh() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_processedMesh;
}

ntk::Ptr<FrameVector> Scan::latestFrameSet() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_latestFrameSet;
}

ntk::Ptr<SensorPoses> Scan::sensorPoses() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_sensorPoses;
}

ntk::Ptr<RgbdSequenceSubset> Scan::keyframeCache() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_keyframeCache;
}

ntk::Ptr<RgbdSequence> Scan::sequence() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_sequence;
}

BoundingBox Scan::boundingBox() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_boundingBox;
}

QString Scan::infoText() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_notes;
}

void Scan::setCapturedMesh(const ntk::Ptr<Mesh>& mesh)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_capturedMesh = mesh;
}

void Scan::setReconstructedMesh(const ntk::Ptr<Mesh>& mesh)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_reconstructedMesh = mesh;
}

void Scan::setProcessedMesh(const ntk::Ptr<Mesh>& mesh)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_processedMesh = mesh;
}

void Scan::setLatestFrameSet(const ntk::Ptr<FrameVector>& frames)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_latestFrameSet = frames;
}

// Takes the sequence as it is: only openDirectory and resetDirectory point an on-disk sequence at
// the images folder, so one set later must already have its directory.
void Scan::setSequence(const ntk::Ptr<RgbdSequence>& sequence)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_sequence = sequence;
}

void Scan::setSensorPoses(const ntk::Ptr<SensorPoses>& poses)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_sensorPoses = poses;
}

void Scan::setKeyframeCache(const ntk::Ptr<RgbdSequenceSubset>& keyframes)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_keyframeCache = keyframes;
}

void Scan::setInfoText(const QString& text)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_notes = text;
}

QString Scan::damage() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_damage;
}

void Scan::setDamage(const QString& text)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_damage = text;
}

// Notes, bounding box, damage text and properties stay. Clearing an on-disk sequence also deletes
// its recorded frames, not just the entries in memory.
void Scan::clearLiveState()
{
    ntk::Ptr<RgbdSequence> sequence;
    {
        std::lock_guard<std::shared_mutex> lock(m_lock);
        m_capturedMesh.reset();
        m_reconstructedMesh.reset();
        m_processedMesh.reset();
        m_latestFrameSet.reset();
        m_sensorPoses.reset();
        m_keyframeCache.reset();
        sequence = m_sequence;
    }
    // Done without m_lock, so that readers need not wait while files are deleted; the local
    // pointer keeps the sequence alive if setSequence replaces it meanwhile.
    if (sequence)
        sequence->clear();
}

bool Scan::saveCapturedMesh()
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    QStringList errors;
    if (!m_directory.mkpath(kMeshesFolder))
        errors << QString("Could not create %1.").arg(m_directory.filePath(kMeshesFolder));
    else
        writeMesh(m_capturedMesh, m_directory.filePath(kCapturedMeshFile), errors);
    for (const QString& error : errors)
        ntk_log_error("%s", utf8(error).c_str());
    return errors.isEmpty();
}

// A failure does not stop the rest: when the mesh folder cannot be created, the notes, properties
// and frame information are still saved. All messages are collected, logged and handed over one
// per line; errorMessage becomes empty on success and may be null.
bool Scan::saveAll(QString* errorMessage)
{
    QStringList errors;
    ntk::Ptr<RgbdSequence> sequence;
    {
        std::lock_guard<std::shared_mutex> lock(m_lock);
        // Saved where it was recorded, the scan is the user's from now on: its working folder stays.
        keepWorkingScanFolderOf(m_directory.absolutePath());
        if (!m_directory.mkpath(kMeshesFolder)) {
            errors << QString("Could not create %1.").arg(m_directory.filePath(kMeshesFolder));
        } else {
            writeMesh(m_capturedMesh, m_directory.filePath(kCapturedMeshFile), errors);
            writeMesh(m_reconstructedMesh, m_directory.filePath(kReconstructedMeshFile), errors);
            writeMesh(m_processedMesh, m_directory.filePath(kProcessedMeshFile), errors);
        }
        // The notes are the user's words: a failed write keeps the earlier ones.
        QString why;
        if (!vortk::replaceFileContent(m_directory.filePath(kNotesFile), m_notes.toUtf8(), &why))
            errors << why;
        if (m_properties) {
            m_properties->sync();
            if (m_properties->status() != QSettings::NoError)
                errors << QString("Could not write %1.").arg(m_properties->fileName());
        }
        sequence = m_sequence;
    }
    // Waiting for the frame writer can take a moment: readers of the scan go on meanwhile.
    if (sequence && !sequence->flush())
        errors << QString("Could not write all frame information in %1.").arg(directory().filePath(kImagesFolder));
    for (const QString& error : errors)
        ntk_log_error("%s", utf8(error).c_str());
    if (errorMessage)
        *errorMessage = errors.join("\n");
    return errors.isEmpty();
}

// Takes no lock; resetDirectory and the destructor hold m_lock when they get here.
bool Scan::clearDirectoryContent()
{
    const QString path = m_directory.absolutePath();
    // Guards against emptying a folder that is no scan. The suffix is what follows the last dot,
    // compared with regard to case: "head.v2.mrvs" passes, "head.MRVS" and "head" do not.
    if (QFileInfo(path).suffix() != kExtension) {
        ntk_log_warning("almost removed directory content of `%s', but the extension was wrong.",
                        path.toLocal8Bit().constData());
        return false;
    }
    ntk::removeDirectoryRecursively(utf8(m_directory.filePath(kImagesFolder)));
    ntk::removeDirectoryRecursively(utf8(m_directory.filePath(kMeshesFolder)));
    QFile::remove(m_directory.filePath(kNotesFile));
    // The index describes the content just removed: left behind, it would call the next scan of
    // this folder damaged.
    QFile::remove(m_directory.filePath(ScanSerializerFlatDirectory::kIndexFile));
    const QString propertiesPath = m_directory.filePath(kPropertiesFile);
    // The open settings would write their keys back into the removed file.
    if (m_properties && QFileInfo(m_properties->fileName()) == QFileInfo(propertiesPath)) {
        m_properties->clear();
        m_properties->sync();
    }
    QFile::remove(propertiesPath);
    return true;
}

bool Scan::removeDirectory()
{
    if (!clearDirectoryContent())
        return false;
    const QString path = m_directory.absolutePath();
    // rmdir removes only an empty directory, so a file the scan does not know keeps the directory
    // in place.
    if (!QDir().rmdir(path)) {
        ntk_log_warning("Could not remove `%s', directory not empty.", path.toLocal8Bit().constData());
        return false;
    }
    return true;
}

// A captured mesh alone does not count. The files are checked as well as the pointers, because
// clearLiveState drops the meshes from memory while their saved files remain.
bool Scan::worthKeepingLocked() const
{
    return (m_sequence && m_sequence->size() > 0) || m_reconstructedMesh || m_processedMesh
           || QFileInfo::exists(m_directory.filePath(kReconstructedMeshFile))
           || QFileInfo::exists(m_directory.filePath(kProcessedMeshFile));
}

void Scan::pointSequenceAtImagesLocked()
{
    // The cast gives null for a missing sequence or one of another kind, and both are left alone.
    if (RgbdSequenceOnDisk* onDisk = dynamic_cast<RgbdSequenceOnDisk*>(m_sequence.get()))
        onDisk->setDirectory(m_directory.absoluteFilePath(kImagesFolder));
}

QString Scan::propertiesFilePath() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_directory.filePath(kPropertiesFile);
}

} // namespace marv
