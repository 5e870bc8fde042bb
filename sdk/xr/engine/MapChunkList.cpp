/*
 * Keeps the store of map chunks and their GPU meshes in step with back-end notifications. A chunk
 * notification goes from its relay to a task on the serial queue, which copies the store, changes
 * the copy, rebuilds the views and swaps the result in through publish. Because the queue runs one
 * task at a time, no two copies are edited at once and no change is lost. The live back-end
 * pointer is tested in the relay, at the task's start and at the exchange, since another thread
 * may change it in between. Events skip the queue and run on the notifying thread.
 */
#include "xr/engine/MapChunkList.h"

#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/scene/SharedMapMesh.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"

#include <algorithm>
#include <utility>

namespace bv {

namespace {

// What a chunk's GPU mesh holds: positions, triangles, normals and colours.
constexpr uint32_t kChunkUploadMask =
    GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles | GLMeshBuffers::kNormals | GLMeshBuffers::kColors;

// Makes the engine's context current for one task (when there is one) and the caller's again
// at its end.
class TaskGLContext
{
public:
    // m_previous is declared before m_bound, so the old context is read before the new one is made
    // current; in the other order the destructor would restore the wrong one.
    explicit TaskGLContext(OpenGLContextWrapper* context)
        : m_previous(currentGLContext()), m_bound(context && makeGLContextCurrent(context))
    {
    }
    ~TaskGLContext()
    {
        if (m_bound)
            makeGLContextCurrent(m_previous);
    }
    TaskGLContext(const TaskGLContext&) = delete;
    TaskGLContext& operator=(const TaskGLContext&) = delete;

    bool bound() const { return m_bound; }

private:
    OpenGLContextWrapper* m_previous;
    bool m_bound;
};

} // namespace

MapChunkList::MapChunkList(const char* queueLabel)
    : m_queue(cxx_dispatch_queue_create(queueLabel, cxx_dispatch_queue_attr_serial(), nullptr))
{
}

MapChunkList::~MapChunkList()
{
    // Cleared first, so that tasks still queued find no match and return early; clearTask then
    // runs behind them.
    m_backend.store(nullptr);
    cxx_dispatch_sync(m_queue, 0, [this] { clearTask(); });
    m_queue.reset();
}

void MapChunkList::setGLContext(OpenGLContextWrapper* context) { m_context.store(context); }

void MapChunkList::setChunkCallback(ChunkCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_chunkCallback = std::move(callback);
}

void MapChunkList::setEventCallback(EventCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_eventCallback = std::move(callback);
}

void MapChunkList::setLiveBackend(const MapChunkSource* backend) { m_backend.store(backend); }

MapChunkList::Relays MapChunkList::relaysFor(const MapChunkSource* backend)
{
    Relays relays;
    relays.event = [this, backend](const LiveBackendEvent& event) {
        if (m_backend.load() != backend)
            return;
        // Calling a copy with the mutex released lets the callback itself replace the callback
        // without deadlocking.
        const EventCallback callback = callbackCopy(m_eventCallback);
        if (callback)
            callback(event);
    };
    relays.chunkRefreshed = [this, backend](LoopClosureKeyframe* chunk) {
        if (!chunk || m_backend.load() != backend)
            return;
        // The synchronous call keeps the raw chunk pointer usable, as the notifying thread cannot
        // go on until the task is done with it.
        cxx_dispatch_sync(m_queue, 0, [this, chunk, backend] { refreshTask(*chunk, backend); });
    };
    relays.chunkRemoved = [this, backend](int32_t chunkId) {
        if (m_backend.load() != backend)
            return;
        cxx_dispatch_sync(m_queue, 0, [this, chunkId, backend] { removeTask(chunkId, backend); });
    };
    return relays;
}

void MapChunkList::resetLiveBackend(const MapChunkSource* next)
{
    // The pointer changes before the clear is queued: a task of the old back end either fails its
    // test or publishes ahead of clearTask, which then empties what it left.
    m_backend.store(next);
    cxx_dispatch_sync(m_queue, 0, [this] { clearTask(); });
}

std::vector<std::shared_ptr<MapChunkView>> MapChunkList::views() const
{
    std::lock_guard<std::mutex> lock(m_storeMutex);
    return m_store.views;
}

std::map<int32_t, Pose3f> MapChunkList::storedChunks() const
{
    std::lock_guard<std::mutex> lock(m_storeMutex);
    std::map<int32_t, Pose3f> chunks;
    for (const auto& [id, entry] : m_store.byId)
        chunks.emplace(id, entry.chunkPose);
    return chunks;
}

// The copy is shallow and shares its views with the published store, so a task must put a new view
// in place of an old one and not edit it.
MapChunkStore MapChunkList::copyStore() const
{
    std::lock_guard<std::mutex> lock(m_storeMutex);
    return m_store;
}

// The map's order gives the views increasing ids. With ids 1, 2 and 5 stored and 5 open, views
// lists 1 and 2; chunk 5 appears at the first rebuild after it is no longer open.
void MapChunkList::rebuildViews(MapChunkStore& store, const MapChunkSource& backend)
{
    const std::vector<int32_t> open = backend.openChunkIds();
    store.views.clear();
    for (const auto& [id, entry] : store.byId)
        if (std::find(open.begin(), open.end(), id) == open.end())
            store.views.push_back(entry.view);
}

// On success store comes back holding the previous contents, on failure it is unchanged. The
// caller destroys it after the mutex is released, so freeing meshes does not hold up readers.
bool MapChunkList::publish(MapChunkStore& store, const MapChunkSource* backend)
{
    std::lock_guard<std::mutex> lock(m_storeMutex);
    if (m_backend.load() != backend)
        return false;
    std::swap(m_store.views, store.views);
    std::swap(m_store.byId, store.byId);
    return true;
}

void MapChunkList::refreshTask(LoopClosureKeyframe& chunk, const MapChunkSource* backend)
{
    if (m_backend.load() != backend)
        return;
    // Must stay declared before store: locals are destroyed in reverse order, so the GPU meshes go
    // before the caller's context returns.
    TaskGLContext context(m_context.load());
    MapChunkStore store = copyStore();

    // Every refresh uploads: a known chunk comes back re-fused or moved by a loop closure, and
    // its new mesh and pose replace the stored ones.
    BigMesh mesh;
    Pose3f chunkPose;
    const int32_t chunkId = chunk.index;
    if (chunk.mesh) {
        // Mesh and pose are read under one lock so that they belong to the same state of the
        // chunk.
        std::lock_guard<std::recursive_mutex> lock(chunk.mesh->lock);
        mesh = static_cast<const BigMesh&>(*chunk.mesh);
        chunkPose = chunk.pose;
    } else {
        chunkPose = chunk.pose; // a chunk without a mesh is listed with an empty one
    }

    auto view = std::make_shared<MapChunkView>();
    view->chunkId = chunkId;
    if (context.bound()) {
        view->gpuMesh = std::make_shared<DoubleBufferedGLMesh>();
        view->gpuMesh->initialize();
        GLMeshBuffers& back = view->gpuMesh->lockBack();
        back.upload(mesh, kChunkUploadMask, GLMeshBuffers::kStartOver);
        view->gpuMesh->swapAndUnlock();
    }
    store.byId[chunkId] = MapChunkEntry{std::move(view), chunkPose};
    rebuildViews(store, *backend);

    if (!publish(store, backend))
        return;
    const ChunkCallback callback = callbackCopy(m_chunkCallback);
    if (callback)
        callback(&chunk);
    // store now holds the previous contents; they go here, with the engine context current.
}

void MapChunkList::removeTask(int32_t chunkId, const MapChunkSource* backend)
{
    if (m_backend.load() != backend)
        return;
    TaskGLContext context(m_context.load());
    MapChunkStore store = copyStore();
    // An unknown id erases nothing, but the views are still rebuilt against the current open
    // chunks.
    store.byId.erase(chunkId);
    rebuildViews(store, *backend);
    publish(store, backend);
}

// Makes no back-end test, because its callers have already switched the pointer and need the store
// emptied in any case.
void MapChunkList::clearTask()
{
    TaskGLContext context(m_context.load());
    MapChunkStore previous;
    {
        std::lock_guard<std::mutex> lock(m_storeMutex);
        std::swap(previous, m_store);
    }
    // previous is released here, outside the mutex and with the engine context current.
}

} // namespace bv
