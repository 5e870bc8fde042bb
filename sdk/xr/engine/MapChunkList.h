#pragma once

// The engine core's render-side list of finished map chunks. While the live back end maps, its
// loop closer builds the scene as keyframe submaps (the map chunks, LoopClosureKeyframe) and tells
// the back end when it publishes a chunk's mesh (a chunk finished, re-fused or moved by a loop
// closure) or releases one. The relays made here turn those notifications into tasks on the core's
// serial queue, which copy the chunk's mesh, upload it into a GPU mesh of its own in the engine's
// GL context and publish a new list of views, so that renderers draw the finished chunks without
// touching the back end.
//
// Every task works on a private copy of the store and exchanges it with the published one under
// the store's mutex at its end, so readers always see a whole list. A relay made for one back end
// goes quiet once the core holds another (or none): its tasks then drop their copy and call no
// callback.
//
// Threads: relays are called on the back end's threads and wait until their task has run on the
// core queue, so notifications apply one at a time in arrival order. views() may be called from
// any thread. The store mutex is never held while meshes are copied or uploaded; a chunk mesh's
// lock only while its mesh is copied.

#include "base/dispatch/DispatchQueue.h"
#include "base/geometry/Pose3.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct LoopClosureKeyframe;

namespace bv {

class DoubleBufferedGLMesh;
class OpenGLContextWrapper;

// What the chunk list needs of the live back end; the live back end implements it.
class MapChunkSource
{
public:
    virtual ~MapChunkSource() = default;
    // Ids of the chunks the back end is still building (its open chunks); they are kept in the
    // store but not listed until they are finished.
    virtual std::vector<int32_t> openChunkIds() const = 0;
};

// A back-end notification the core passes on to its client: a loop-closer record (the keyframe
// it concerns) or a loop-closer status.
struct LiveBackendEvent {
    enum class Kind { LoopCloserRecord, LoopCloserStatus };
    Kind kind = Kind::LoopCloserStatus;
    LoopClosureKeyframe* keyframe = nullptr; // LoopCloserRecord only
    int32_t status = 0;                      // LoopCloserStatus only
};

// One listed chunk as a renderer draws it: its mesh on the GPU (chunk coordinates placed by pose;
// null when the list has no GL context). A renderer that keeps a view past the list's exchange
// releases it with a context current that shares with the engine's.
struct MapChunkView {
    int32_t chunkId = -1;
    std::shared_ptr<DoubleBufferedGLMesh> gpuMesh;
    Pose3f pose = Pose3f::identity();
};

// A stored chunk: its view and its pose as the back end reported it.
struct MapChunkEntry {
    std::shared_ptr<MapChunkView> view;
    Pose3f chunkPose;
};

// The views (increasing chunk id, open chunks left out) and the entries by id.
struct MapChunkStore {
    std::vector<std::shared_ptr<MapChunkView>> views;
    std::map<int32_t, MapChunkEntry> byId;
};

class MapChunkList
{
public:
    // Called on the core queue after a refreshed chunk's new list is in place.
    using ChunkCallback = std::function<void(const LoopClosureKeyframe* chunk)>;
    using EventCallback = std::function<void(const LiveBackendEvent& event)>;

    // The three callables the core installs on a live back end, bound to this list and to that
    // back end.
    struct Relays {
        std::function<void(const LiveBackendEvent&)> event;
        std::function<void(LoopClosureKeyframe*)> chunkRefreshed;
        std::function<void(int32_t chunkId)> chunkRemoved;
    };

    // The core queue is a serial queue labelled with queueLabel.
    explicit MapChunkList(const char* queueLabel);
    // Runs the queued tasks, then empties the store with the engine GL context current (when
    // there is one).
    ~MapChunkList();
    MapChunkList(const MapChunkList&) = delete;
    MapChunkList& operator=(const MapChunkList&) = delete;

    // The engine's own GL context, made current by every task (null: tasks upload nothing and
    // keep GPU meshes empty).
    void setGLContext(OpenGLContextWrapper* context);
    void setChunkCallback(ChunkCallback callback);
    void setEventCallback(EventCallback callback);

    // The back end whose notifications count (null: none).
    void setLiveBackend(const MapChunkSource* backend);
    // Relays for backend (see the class comment); backend must outlive them or be replaced first.
    Relays relaysFor(const MapChunkSource* backend);

    // The live back end is shut down or replaced: next becomes the live back end (null: none)
    // and the store is emptied on the core queue with the engine GL context current.
    void resetLiveBackend(const MapChunkSource* next);

    // The current list, whole (a copy of the handles taken under the store mutex).
    std::vector<std::shared_ptr<MapChunkView>> views() const;
    // The stored chunk ids and poses (open chunks too).
    std::map<int32_t, Pose3f> storedChunks() const;

private:
    void refreshTask(LoopClosureKeyframe& chunk, const MapChunkSource* backend);
    void removeTask(int32_t chunkId, const MapChunkSource* backend);
    void clearTask();
    MapChunkStore copyStore() const;
    // A copy of one of the callbacks, taken under their mutex (they are called outside it).
    template <typename Callback>
    Callback callbackCopy(const Callback& callback)
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        return callback;
    }
    // Lists the entries of store.byId whose ids backend does not report open.
    static void rebuildViews(MapChunkStore& store, const MapChunkSource& backend);
    // Exchanges store with the published one when backend is still the live one; true then.
    bool publish(MapChunkStore& store, const MapChunkSource* backend);

    mutable std::mutex m_storeMutex;
    MapChunkStore m_store;
    std::mutex m_callbackMutex;
    ChunkCallback m_chunkCallback;
    EventCallback m_eventCallback;
    std::atomic<const MapChunkSource*> m_backend{nullptr};
    std::atomic<OpenGLContextWrapper*> m_context{nullptr};
    cxx_dispatch_queue_t m_queue;
};

} // namespace bv
