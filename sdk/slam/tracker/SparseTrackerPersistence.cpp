// The sparse tracker's saved form, its files, its metrics export and its run-time options: every
// one of them reaches the World only inside a World task.

#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerImpl.h"

#include "slam/tracker/SparseDynamicOptions.h"
#include "slam/tracker/SparseMetricsExport.h"
#include "slam/world/PosePredictionHistory.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include "base/ByteBuffer.h"
#include "base/Log.h"
#include "base/StagedFiles.h"
#include "base/serialization/FileBuffer.h"
#include "base/serialization/FileBytes.h"
#include "base/serialization/SerializationBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecord.h"
#include "base/serialization/TaggedRecordReader.h"
#include "json/Json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace bv {

namespace {

enum SparseTrackerTag : uint32_t {
    kVersionTag = 0,
    kWorldTag = 1,
};

// The first record: tag 0, one byte.
constexpr uint64_t kVersionRecordSize = kRecordHeaderSize + 1;
// The largest saved tracker: the version record and the World record, whose payload a record
// length (a signed 32-bit number) bounds. A larger file is refused before its bytes are read.
constexpr uint64_t kMaxTrackerFileSize = kVersionRecordSize + kRecordHeaderSize + kMaxRecordPayload;

// True when a whole header with `tag` lies at the reader's position and its payload, at most
// kMaxRecordPayload bytes, fits in what remains; moves past the header.
bool enterRecord(const ByteBuffer& source, uint64_t& position, uint32_t tag, uint64_t& length)
{
    if (source.size() < position || source.size() - position < kRecordHeaderSize)
        return false;
    uint32_t header[2];
    std::copy_n(source.data() + position, kRecordHeaderSize, reinterpret_cast<uint8_t*>(header));
    if (header[0] != tag || uint64_t(header[1]) > kMaxRecordPayload ||
        uint64_t(header[1]) > source.size() - position - kRecordHeaderSize)
        return false;
    position += kRecordHeaderSize;
    length = header[1];
    return true;
}

// The bytes from the start of source that the version record and the World record span; 0
// when they are not both whole.
uint64_t trackerRecordsSpan(const ByteBuffer& source)
{
    uint64_t position = 0;
    uint64_t length = 0;
    if (!enterRecord(source, position, kVersionTag, length))
        return 0;
    position += length;
    if (!enterRecord(source, position, kWorldTag, length))
        return 0;
    return position + length;
}

// After a load: the next live frame is numbered after every loaded frame and opens a session of
// its own (its IMU chain must not join the loaded one across the gap), and the loaded gravity is
// published for other threads.
void linkLoadedWorld(slam::World& world)
{
    uint64_t next = world.nextFrameIndex;
    world.map.forEachFrame([&](const std::shared_ptr<slam::Frame>& frame) {
        if (frame->id.isValid())
            next = std::max(next, frame->id.w1 + 1);
    });
    world.nextFrameIndex = next;
    if (!world.imuChains.empty()) {
        slam::World::SessionId session = 0;
        for (const auto& entry : world.imuChains)
            session = std::max(session, entry.first + 1);
        for (const auto& entry : world.sessionStates)
            if (entry.first != slam::World::kNoSession)
                session = std::max(session, entry.first + 1);
        world.sessionId = session;
        world.imuChains.emplace(session, std::make_shared<slam::ImuIntervalChain>());
        world.clearBiasesPerFrame(session);
    }
    if (world.sessionStates.count(world.sessionId) == 0)
        return;
    const slam::Vector3 gravity = world.gravityEstimate();
    if (!std::isnan(gravity[0]) && !std::isnan(gravity[1]) && !std::isnan(gravity[2])) {
        std::lock_guard<std::mutex> lock(world.publishedInertialMutex);
        world.publishedInertial.gravity = gravity;
    }
}

} // namespace

uint64_t SparseTracker::serialize(SerializationBuffer& buffer) const
{
    return m_impl->serialize(buffer);
}

uint64_t SparseTracker::serializedSize() const { return m_impl->serializedSize(); }

uint64_t SparseTracker::deserialize(const ByteBuffer& source, uint64_t offset)
{
    return m_impl->deserialize(source, offset);
}

uint64_t SparseTracker::Impl::serialize(SerializationBuffer& buffer) const
{
    waitForWorldQueue(config, world.get());
    const uint64_t start = buffer.position();
    SerializerHelper<SparseTrackerTag> writer(buffer);
    if (!writer.writeValue(kVersionTag, kFormatVersion))
        return 0;
    bool written = false;
    runOnWorldQueue(config, world.get(), slam::kWorldOperationPriority, "serialize",
                    [&](const SparseConfig&, slam::World* w) {
                        written = writeNestedRecord(buffer, kWorldTag, *w);
                    });
    if (!written || buffer.failed())
        return 0;
    return buffer.position() - start;
}

uint64_t SparseTracker::Impl::serializedSize() const
{
    waitForWorldQueue(config, world.get());
    uint64_t size = kVersionRecordSize + kRecordHeaderSize;
    runOnWorldQueue(config, world.get(), slam::kWorldOperationPriority, "serializedHint",
                    [&](const SparseConfig&, slam::World* w) { size += w->serializedSize(); });
    return size;
}

uint64_t SparseTracker::Impl::deserialize(const ByteBuffer& source, uint64_t offset)
{
    uint64_t position = offset;
    uint64_t versionLength = 0, worldLength = 0;
    if (!enterRecord(source, position, kVersionTag, versionLength))
        return 0;
    position += versionLength;
    if (!enterRecord(source, position, kWorldTag, worldLength))
        return 0;
    // Read into a World of our own: the running one is replaced only by a whole read.
    auto loaded = std::make_shared<slam::World>(config);
    if (worldLength > 0) {
        const ByteBuffer payload = ByteBuffer::view(source.data() + position, worldLength);
        if (loaded->deserialize(payload, 0) == 0)
            return 0;
    }
    position += worldLength;
    linkLoadedWorld(*loaded);
    linkWorld(loaded);
    waitForWorldQueue(config, world.get());
    // The old World goes on the caller's thread, after its queue has drained.
    std::shared_ptr<slam::World> previous = std::move(world);
    world = std::move(loaded);
    previous.reset();
    // The recent states belong to the World that went.
    recentStates->clear();
    return position - offset;
}

bool SparseTracker::serializeToFile(const std::string& path)
{
    // Written beside the target as "<path>.partial-<pid>" and renamed over it once whole, so that
    // a save that fails or dies keeps the earlier file; what a save that died left goes first.
    clearStalePartials(path);
    const std::string temporary = partialPathOf(path);
    const char* failedStep = nullptr;
    int failure = 0;
    {
        errno = 0;
        FileBuffer file(temporary);
        if (!file.isOpen()) {
            failedStep = "its new copy could not be created";
            failure = errno;
        } else {
            // The World's part is written on the World's queue, whose error numbers this thread
            // does not see; the close (which flushes) runs here.
            const bool written = serialize(file) > 0;
            errno = 0;
            const bool closed = file.close();
            if (!written || !closed) {
                failedStep = "its new copy could not be written in full";
                failure = closed ? 0 : errno;
            }
        }
    }
    if (!failedStep && std::rename(temporary.c_str(), path.c_str()) != 0) {
        failedStep = "its new copy could not take its place";
        failure = errno;
    }
    if (!failedStep)
        return true;
    std::remove(temporary.c_str());
    BV_LOG_ERROR("Could not save the sparse tracker's state to %s: %s (%s); the file there is as it was.",
                 path.c_str(), failedStep, std::strerror(failure != 0 ? failure : EIO));
    return false;
}

bool SparseTracker::deserializeFromFile(const std::string& path)
{
    ByteBuffer bytes;
    if (!readFileBytes(path, bytes, kMaxTrackerFileSize) || bytes.size() == 0)
        return false;
    // A file with bytes beyond its records is refused before anything is loaded.
    if (trackerRecordsSpan(bytes) != bytes.size())
        return false;
    return deserialize(bytes, 0) == bytes.size();
}

void SparseTracker::clearMetrics(MetricsRegistry* registry)
{
    if (!registry)
        return;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "exportMetrics",
                    [registry](const SparseConfig& config, slam::World* world) {
                        exportSparseMetrics(config, *world, *registry);
                    });
}

void SparseTracker::applyDynamicOptions(const kvjson::Json& options)
{
    applySparseDynamicOptions(
        options,
        [this](const std::string& key, const kvjson::Json& value) {
            DynamicOptionOutcome outcome = DynamicOptionOutcome::Unrecognized;
            // The task writes the tracker's own configuration between two World tasks.
            runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority,
                            "dynamicOption", [&](const SparseConfig&, slam::World* world) {
                                outcome = applySparseDynamicOption(key, value, m_impl->config, *world);
                            });
            return outcome;
        },
        [this] {
            waitForWorldQueue(m_impl->config, m_impl->world.get());
            runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "Global BA",
                            [](const SparseConfig& config, slam::World* world) {
                                runGlobalBundleAdjustment(config, *world);
                            });
        });
}

} // namespace bv
