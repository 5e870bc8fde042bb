#include "engine/backend/SceneFolder.h"

#include "base/serialization/TaggedRecord.h"
#include "recording/BVRFileReader.h"
#include "recording/BVRFormat.h"
#include "reloc/forest/RelocalizerForm.h"
#include "reloc/keyframes/KeyframeIndex.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace bv {

namespace {

namespace fs = std::filesystem;

// Largest file of each kind a scene folder may hold: far beyond any exported scene, far below
// what a reader could be made to allocate.
constexpr uint64_t kMaxMeshBytes = uint64_t(4) << 30;
constexpr uint64_t kMaxRecordingBytes = uint64_t(16) << 30;
// The records of a saved object: each payload below 2^31 bytes; relocalizer.dat holds a few
// dozen records, tracker.dat two.
constexpr uint64_t kMaxRecordFileBytes = uint64_t(8) << 30;
constexpr int kMaxRecords = 4096;
// A PLY header is a few hundred bytes.
constexpr size_t kMaxPlyHeaderBytes = 64 << 10;

const char* const kColorizedMesh = "colorizedMesh.ply";
const char* const kMesh = "mesh.ply";
const char* const kTrainingKeyframes = "relocalizer_training_keyframes.bvr";
const char* const kRelocalizer = "relocalizer.dat";
const char* const kTrackerState = "tracker.dat";

// What is wrong with the file `name` of the folder (empty when it is a whole regular file of at
// most `maxBytes`); its size in `bytes`.
std::string fileProblem(const std::string& folder, const char* name, uint64_t maxBytes, uint64_t& bytes)
{
    const std::string path = sceneFolderFile(folder, name);
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return std::string(name) + " is missing";
    if (S_ISLNK(status.st_mode))
        return std::string(name) + " is a link, not a file of the folder";
    if (!S_ISREG(status.st_mode))
        return std::string(name) + " is not a regular file";
    bytes = uint64_t(status.st_size);
    if (bytes > maxBytes)
        return std::string(name) + " is too large (" + std::to_string(bytes) + " bytes)";
    if (!std::ifstream(path, std::ios::binary).is_open())
        return std::string(name) + " cannot be read";
    return std::string();
}

std::string damaged(const char* name, const std::string& why) { return std::string(name) + " is damaged: " + why; }

// Bytes of one value of a PLY scalar type; 0 for an unknown type.
uint64_t plyTypeBytes(const std::string& type)
{
    if (type == "char" || type == "uchar" || type == "int8" || type == "uint8")
        return 1;
    if (type == "short" || type == "ushort" || type == "int16" || type == "uint16")
        return 2;
    if (type == "int" || type == "uint" || type == "float" || type == "int32" || type == "uint32" ||
        type == "float32")
        return 4;
    if (type == "double" || type == "float64")
        return 8;
    return 0;
}

// The whole number of a header count ("element vertex 8"); false for anything else (a sign, a
// fraction, more than 19 digits, nothing).
bool plyCount(const std::string& word, uint64_t& count)
{
    if (word.empty() || word.size() > 19 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    count = std::strtoull(word.c_str(), nullptr, 10);
    return true;
}

// A PLY mesh whose header is whole, whose element counts are whole numbers and whose file holds
// at least what the header declares: by the types' sizes when binary (faces counted as
// triangles, the least a face list holds), two bytes a value as text (a digit and a separator;
// a list by its count alone).
std::string plyProblem(const std::string& path, const char* name, uint64_t bytes)
{
    std::ifstream file(path, std::ios::binary);
    std::string header;
    std::string line;
    bool ended = false;
    while (header.size() < kMaxPlyHeaderBytes && std::getline(file, line)) {
        header += line + "\n";
        if (line == "end_header" || line == "end_header\r") {
            ended = true;
            break;
        }
    }
    if (header.compare(0, 3, "ply") != 0)
        return damaged(name, "it is no PLY file");
    if (!ended)
        return damaged(name, "its header does not end");
    std::istringstream lines(header);
    bool binary = false;
    uint64_t declared = header.size();
    uint64_t count = 0;
    uint64_t recordBytes = 0;
    bool overflow = false;
    // Adds the element read so far: its count times its least record.
    auto closeElement = [&] {
        uint64_t elementBytes = 0;
        overflow = overflow || __builtin_mul_overflow(count, recordBytes, &elementBytes) ||
                   __builtin_add_overflow(declared, elementBytes, &declared);
    };
    std::string element;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "format") {
            std::string format;
            words >> format;
            binary = format.rfind("binary", 0) == 0;
        } else if (word == "element") {
            closeElement();
            std::string countWord;
            words >> element >> countWord;
            if (!plyCount(countWord, count))
                return damaged(name, "its element " + element + " declares no whole count (" + countWord + ")");
            recordBytes = 0;
        } else if (word == "property") {
            std::string type;
            words >> type;
            if (type == "list") {
                std::string countType, itemType;
                words >> countType >> itemType;
                // A text list may be empty: only its count is sure to be there.
                recordBytes += binary ? plyTypeBytes(countType) + 3 * plyTypeBytes(itemType) : 2;
            } else {
                recordBytes += binary ? plyTypeBytes(type) : 2;
            }
        }
    }
    closeElement();
    if (overflow || declared > bytes)
        return damaged(name, "its header declares " +
                                 (overflow ? std::string("more bytes than any file holds")
                                           : "at least " + std::to_string(declared) + " bytes") +
                                 ", the file holds " + std::to_string(bytes));
    return std::string();
}

// A recording whose packets run whole to its end-of-file packet (payloads skipped, not read).
std::string recordingProblem(const std::string& path, const char* name)
{
    BVRFileReader reader;
    if (!reader.open(path))
        return damaged(name, "it is no recording");
    RecordedEvent event;
    const PacketFilter endOnly = [](int32_t id) {
        return id == BVRPacketId::EndOfFile ? PacketDeliver : PacketSkip;
    };
    for (;;) {
        const int64_t at = reader.tell();
        if (!reader.readNextPacket(event, endOnly))
            return damaged(name, "it ends at byte " + std::to_string(at) + " without its end-of-file packet");
        if (event.kind == RecordedEndOfFile)
            return std::string();
    }
}

// The top-level records of a saved object: tag and payload length, in file order.
using SavedRecords = std::vector<std::pair<uint32_t, uint64_t>>;

// Saved records that cover the file exactly (a saved object is the concatenation of its
// records), which `whole` takes for those of a whole saved object of the file's kind (`kind`
// names it in the message).
std::string recordsProblem(const std::string& path, const char* name, uint64_t bytes, const char* kind,
                           bool (*whole)(const SavedRecords& records))
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return std::string(name) + " cannot be read";
    uint64_t position = 0;
    SavedRecords records;
    std::string problem;
    while (position < bytes) {
        uint32_t header[2];
        if (records.size() >= size_t(kMaxRecords)) {
            problem = damaged(name, "it holds more records than a saved object has");
            break;
        }
        if (bytes - position < kRecordHeaderSize || ::fseeko(file, off_t(position), SEEK_SET) != 0 ||
            std::fread(header, 1, sizeof header, file) != sizeof header) {
            problem = damaged(name, "a record header is cut at byte " + std::to_string(position));
            break;
        }
        if (uint64_t(header[1]) > kMaxRecordPayload || uint64_t(header[1]) > bytes - position - kRecordHeaderSize) {
            problem = damaged(name, "the record at byte " + std::to_string(position) + " declares " +
                                        std::to_string(header[1]) + " bytes, the file holds " +
                                        std::to_string(bytes - position - kRecordHeaderSize) + " after it");
            break;
        }
        records.emplace_back(header[0], header[1]);
        position += kRecordHeaderSize + header[1];
    }
    std::fclose(file);
    if (problem.empty() && !whole(records)) {
        std::string listed;
        for (size_t i = 0; i < records.size() && i < 16; ++i)
            listed += (i ? ", " : "") + std::to_string(records[i].first);
        if (records.size() > 16)
            listed += ", ...";
        problem = damaged(name, std::string("its ") + std::to_string(records.size()) + " records (tags " +
                                    (listed.empty() ? "none" : listed) + ") are not those of a whole " + kind);
    }
    return problem;
}

// A saved relocaliser: the keyframe index's form (which the live back end's export writes) or
// the forest relocaliser's.
bool wholeRelocalizer(const SavedRecords& records)
{
    std::vector<uint32_t> tags;
    for (const auto& record : records)
        tags.push_back(record.first);
    return KeyframeIndex::isWholeSavedForm(tags) || reloc::isWholeRelocalizerForm(records);
}

// A saved tracker: its version record (one byte), then its World.
bool wholeTrackerState(const SavedRecords& records)
{
    return records.size() == 2 && records[0].first == 0 && records[0].second == 1 && records[1].first == 1;
}

// The mesh of the folder: colorizedMesh.ply when it is there, else mesh.ply.
std::string meshProblem(const std::string& folder, bool& plainMeshWhole)
{
    plainMeshWhole = false;
    uint64_t bytes = 0;
    std::string colorizedProblem = fileProblem(folder, kColorizedMesh, kMaxMeshBytes, bytes);
    if (colorizedProblem.empty())
        colorizedProblem = plyProblem(sceneFolderFile(folder, kColorizedMesh), kColorizedMesh, bytes);
    std::string plainProblem = fileProblem(folder, kMesh, kMaxMeshBytes, bytes);
    if (plainProblem.empty())
        plainProblem = plyProblem(sceneFolderFile(folder, kMesh), kMesh, bytes);
    plainMeshWhole = plainProblem.empty();
    struct stat status;
    const bool colorizedThere = ::lstat(sceneFolderFile(folder, kColorizedMesh).c_str(), &status) == 0;
    if (colorizedThere)
        return colorizedProblem;
    return plainProblem;
}

} // namespace

const char* sceneFileName(SceneFile file)
{
    switch (file) {
    case SceneFile::ColorizedMesh:
        return kColorizedMesh;
    case SceneFile::Mesh:
        return kMesh;
    case SceneFile::TrainingKeyframes:
        return kTrainingKeyframes;
    case SceneFile::Relocalizer:
        return kRelocalizer;
    case SceneFile::TrackerState:
        return kTrackerState;
    }
    return "";
}

std::string sceneFolderFile(const std::string& folder, const char* name) { return folder + "/" + name; }

std::string sceneFileProblem(const std::string& folder, SceneFile which)
{
    const char* name = sceneFileName(which);
    const std::string path = sceneFolderFile(folder, name);
    uint64_t bytes = 0;
    switch (which) {
    case SceneFile::ColorizedMesh:
    case SceneFile::Mesh: {
        std::string problem = fileProblem(folder, name, kMaxMeshBytes, bytes);
        return problem.empty() ? plyProblem(path, name, bytes) : problem;
    }
    case SceneFile::TrainingKeyframes: {
        std::string problem = fileProblem(folder, name, kMaxRecordingBytes, bytes);
        return problem.empty() ? recordingProblem(path, name) : problem;
    }
    case SceneFile::Relocalizer: {
        std::string problem = fileProblem(folder, name, kMaxRecordFileBytes, bytes);
        return problem.empty() ? recordsProblem(path, name, bytes, "saved relocaliser", wholeRelocalizer)
                               : problem;
    }
    case SceneFile::TrackerState: {
        std::string problem = fileProblem(folder, name, kMaxRecordFileBytes, bytes);
        return problem.empty() ? recordsProblem(path, name, bytes, "saved tracker state", wholeTrackerState) : problem;
    }
    }
    return std::string();
}

bool sceneNeedsTrackerState(int32_t mode) { return mode == 0 || (mode >= 2 && mode <= 5); }

SceneFolderCheck checkSceneFolder(const std::string& folder, int32_t mode)
{
    SceneFolderCheck check;
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        check.problem = "there is no folder " + folder;
        return check;
    }
    bool plainMeshWhole = false;
    std::string problem = meshProblem(folder, plainMeshWhole);
    if (problem.empty())
        problem = sceneFileProblem(folder, SceneFile::TrainingKeyframes);
    if (problem.empty())
        problem = sceneFileProblem(folder, SceneFile::Relocalizer);
    if (problem.empty() && sceneNeedsTrackerState(mode))
        problem = sceneFileProblem(folder, SceneFile::TrackerState);
    check.accepted = problem.empty();
    check.problem = problem;
    if (check.accepted && plainMeshWhole)
        check.meshPath = sceneFolderFile(folder, kMesh);
    return check;
}

} // namespace bv
