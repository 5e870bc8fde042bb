#pragma once

// The reply cache of a remote inference client: every reply kept in a file, so that a request
// with the same content (metadata and input tensors) is answered again without the service, e.g.
// when a recording is replayed. Folder: <root>/<model>/<task><suffix>, where a root starting with
// "[Temp]" lies in the temporary folder and other smart-path tokens are resolved, and the suffix
// is "_" and the endpoint's tail (or empty). File: the request's CRC-64 key as 16 lower-case hex
// digits, no extension, holding the reply's inference payload (InferencePayload.h).
//
// Names are path components: a task or tail that is not a plain file name (none may start with
// a ".") leaves the client without a cache, and such a model becomes "unspecified". Folders are
// made with mode 0700; a cache folder owned by another user or writable by others, or a folder
// above it that others could replace, leaves the client without a cache, so that nobody else
// plants replies. Files are written whole under a temporary name and renamed into place; an
// empty or unreadable file is a miss.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bv {
namespace inference {

// The model name of cache folders when the model has none that is a plain file name.
extern const char* const kUnspecifiedCacheModel;

class InferenceReplyCache
{
public:
    // An unusable cache (lookups miss, stores do nothing).
    InferenceReplyCache() = default;

    // Sets the cache up in its folder, creating what is missing. False, with the reason in error,
    // when an argument is empty, the task or the tail is not a plain file name, or the folder is
    // not safely ours; the cache then stays unusable. Throws std::filesystem::filesystem_error
    // when the folder cannot be created.
    bool open(const std::string& task, const std::string& modelName, const std::string& cacheRoot,
              const std::string& suffix, std::string& error);

    bool usable() const { return !m_folder.empty(); }
    // The cache folder (empty when unusable).
    const std::string& folder() const { return m_folder; }

    // The file of a request key.
    std::string filePath(uint64_t key) const;
    // The cached payload of a key; false when there is no readable, non-empty file (or it is
    // larger than maxBytes).
    bool read(uint64_t key, std::vector<uint8_t>& payload, uint64_t maxBytes) const;
    // Keeps a payload; false, with the reason in error, when it cannot be written.
    bool write(uint64_t key, const uint8_t* payload, size_t size, std::string& error) const;

private:
    std::string m_folder;
};

// Whether a name may stand as one component of a cache path: not empty, no leading ".", and
// without slashes, backslashes or control characters.
bool isPlainCacheName(const std::string& name);

} // namespace inference
} // namespace bv
