#include "inference/InferenceReplyCache.h"

#include "slam/frontend/PersonMask.h"

#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace bv {
namespace inference {

namespace {

constexpr char kEntryMagic[4] = {'K', 'V', 'I', 'C'};
constexpr const char* kEntrySuffix = ".reply";
constexpr size_t kDigestBytes = 32;
// An entry holds at most a header and kMaxTensors data parts.
constexpr uint32_t kMaxEntryFrames = kMaxTensors + 1;
// Entries above this size are not read.
constexpr uintmax_t kMaxEntryBytes = uintmax_t(kMaxTensorBytes) * 2;

void appendU64(std::vector<uint8_t>& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string hexDigest(const unsigned char* digest)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < kDigestBytes; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// Entry file: "KVIC", the frame count (u32) and each frame as its size (u64) and bytes.
std::vector<uint8_t> entryBytes(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<uint8_t> out(kEntryMagic, kEntryMagic + 4);
    const uint32_t count = static_cast<uint32_t>(frames.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(count >> (8 * i)));
    for (const std::vector<uint8_t>& frame : frames) {
        appendU64(out, frame.size());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

bool readLittle(const std::vector<uint8_t>& bytes, size_t& at, size_t width, uint64_t& v)
{
    if (width > bytes.size() - at)
        return false;
    v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= uint64_t(bytes[at + i]) << (8 * i);
    at += width;
    return true;
}

bool entryFrames(const std::vector<uint8_t>& bytes, std::vector<FrameView>& frames)
{
    if (bytes.size() < 8 || !std::equal(kEntryMagic, kEntryMagic + 4, bytes.begin()))
        return false;
    size_t at = 4;
    uint64_t count = 0;
    if (!readLittle(bytes, at, 4, count) || count == 0 || count > kMaxEntryFrames)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t size = 0;
        if (!readLittle(bytes, at, 8, size) || size > bytes.size() - at)
            return false;
        frames.push_back({bytes.data() + at, static_cast<size_t>(size)});
        at += static_cast<size_t>(size);
    }
    return at == bytes.size();
}

} // namespace

InferenceReplyCache::InferenceReplyCache(const std::string& task, const std::string& modelName,
                                         const std::string& root, std::string& error)
{
    if (root.empty()) {
        error = "the reply cache has no root folder";
        return;
    }
    if (!isPlainFileName(task)) {
        error = "the task \"" + task + "\" is not a plain file name; no reply cache";
        return;
    }
    m_model = isPlainFileName(modelName) ? modelName : slam::kUnspecifiedModelName;
    m_folder = (std::filesystem::path(root) / task / m_model).string();
}

std::string InferenceReplyCache::entryPath(const InferenceMessage& request) const
{
    InferenceMessage keyed = request;
    keyed.id = 0;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kDigestBytes);
    const auto add = [&state](const void* data, size_t size) {
        uint8_t length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<uint8_t>(uint64_t(size) >> (8 * i));
        crypto_generichash_update(&state, length, sizeof(length));
        crypto_generichash_update(&state, static_cast<const unsigned char*>(data), size);
    };
    add(m_model.data(), m_model.size());
    for (const std::vector<uint8_t>& frame : encodeMessage(keyed))
        add(frame.data(), frame.size());
    unsigned char digest[kDigestBytes];
    crypto_generichash_final(&state, digest, kDigestBytes);
    return (std::filesystem::path(m_folder) / (hexDigest(digest) + kEntrySuffix)).string();
}

bool InferenceReplyCache::lookup(const InferenceMessage& request, InferenceMessage& reply) const
{
    if (!usable())
        return false;
    const std::string path = entryPath(request);
    std::error_code failure;
    const uintmax_t size = std::filesystem::file_size(path, failure);
    if (failure || size > kMaxEntryBytes)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<FrameView> frames;
    std::string error;
    return entryFrames(bytes, frames) && decodeMessage(frames, reply, error) &&
           reply.kind == MessageKind::Reply && reply.task == request.task;
}

bool InferenceReplyCache::store(const InferenceMessage& request, const InferenceMessage& reply,
                                std::string& error) const
{
    if (!usable())
        return false;
    static std::atomic<uint64_t> sequence{0};
    const std::string path = entryPath(request);
    const std::string temporary = path + ".tmp" + std::to_string(::getpid()) + "-" +
                                  std::to_string(sequence.fetch_add(1));
    std::error_code failure;
    std::filesystem::create_directories(m_folder, failure);
    if (failure) {
        error = "the reply cache folder \"" + m_folder + "\" cannot be made: " + failure.message();
        return false;
    }
    const std::vector<uint8_t> bytes = entryBytes(encodeMessage(reply));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out.flush()) {
            error = "the reply cache entry \"" + temporary + "\" cannot be written";
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    std::filesystem::rename(temporary, path, failure);
    if (failure) {
        error = "the reply cache entry \"" + path + "\" cannot be put in place: " + failure.message();
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace inference
} // namespace bv
