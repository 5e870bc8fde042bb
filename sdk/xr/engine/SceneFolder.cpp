#include "xr/engine/SceneFolder.h"

#include "base/serialization/TaggedRecord.h"
#include "recording/BVRFileReader.h"
#include "recording/BVRFormat.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace PE {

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

bool needsTrackerFile(int32_t mode) { return mode >= 2 && mode <= 5; }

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

// A PLY mesh whose header is whole and, when binary, whose file holds at least what the header
// declares (faces counted as triangles, the least a face list holds).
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
    auto closeElement = [&] { declared += count * recordBytes; };
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "format") {
            std::string format;
            words >> format;
            binary = format.rfind("binary", 0) == 0;
        } else if (word == "element") {
            closeElement();
            std::string element;
            words >> element >> count;
            recordBytes = 0;
        } else if (word == "property") {
            std::string type;
            words >> type;
            if (type == "list") {
                std::string countType, itemType;
                words >> countType >> itemType;
                recordBytes += plyTypeBytes(countType) + 3 * plyTypeBytes(itemType);
            } else {
                recordBytes += plyTypeBytes(type);
            }
        }
    }
    closeElement();
    if (binary && declared > bytes)
        return damaged(name, "its header declares " + std::to_string(declared) + " bytes, the file holds " +
                                 std::to_string(bytes));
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

// Saved records that cover the file exactly (a saved object is the concatenation of its
// records): `tags` (when given) the tags they must have, in order, and no other record.
std::string recordsProblem(const std::string& path, const char* name, uint64_t bytes,
                           const std::vector<uint32_t>& tags = {})
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return std::string(name) + " cannot be read";
    uint64_t position = 0;
    int records = 0;
    std::string problem;
    while (position < bytes) {
        uint32_t header[2];
        if (records >= kMaxRecords) {
            problem = damaged(name, "it holds more records than a saved object has");
            break;
        }
        if (bytes - position < bv::kRecordHeaderSize || ::fseeko(file, off_t(position), SEEK_SET) != 0 ||
            std::fread(header, 1, sizeof header, file) != sizeof header) {
            problem = damaged(name, "a record header is cut at byte " + std::to_string(position));
            break;
        }
        if (!tags.empty() && (size_t(records) >= tags.size() || header[0] != tags[size_t(records)])) {
            problem = damaged(name, "an unexpected record at byte " + std::to_string(position));
            break;
        }
        if (uint64_t(header[1]) > bv::kMaxRecordPayload ||
            uint64_t(header[1]) > bytes - position - bv::kRecordHeaderSize) {
            problem = damaged(name, "the record at byte " + std::to_string(position) + " declares " +
                                        std::to_string(header[1]) + " bytes, the file holds " +
                                        std::to_string(bytes - position - bv::kRecordHeaderSize) + " after it");
            break;
        }
        position += bv::kRecordHeaderSize + header[1];
        ++records;
    }
    std::fclose(file);
    if (problem.empty() && (records == 0 || (!tags.empty() && size_t(records) != tags.size())))
        problem = damaged(name, "it holds " + std::to_string(records) + " of its records");
    return problem;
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

std::string sceneFolderFile(const std::string& folder, const char* name) { return folder + "/" + name; }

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
    uint64_t bytes = 0;
    if (problem.empty()) {
        problem = fileProblem(folder, kTrainingKeyframes, kMaxRecordingBytes, bytes);
        if (problem.empty())
            problem = recordingProblem(sceneFolderFile(folder, kTrainingKeyframes), kTrainingKeyframes);
    }
    if (problem.empty()) {
        problem = fileProblem(folder, kRelocalizer, kMaxRecordFileBytes, bytes);
        if (problem.empty())
            problem = recordsProblem(sceneFolderFile(folder, kRelocalizer), kRelocalizer, bytes);
    }
    if (problem.empty() && needsTrackerFile(mode)) {
        problem = fileProblem(folder, kTrackerState, kMaxRecordFileBytes, bytes);
        if (problem.empty())
            problem = recordsProblem(sceneFolderFile(folder, kTrackerState), kTrackerState, bytes);
    }
    check.accepted = problem.empty();
    check.problem = problem;
    if (check.accepted && plainMeshWhole)
        check.meshPath = sceneFolderFile(folder, kMesh);
    return check;
}

} // namespace PE
