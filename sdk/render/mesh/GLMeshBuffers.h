#pragma once

// GPU copies of a bv::BigMesh for meshes that one thread keeps replacing while other threads draw
// them in GL contexts that share objects with the uploader's.
//
// GLMeshBuffers: one GPU copy in up to 1024 slots, each slot a set of buffer objects for the
// mesh's attribute and index arrays. One thread uploads between beginWrite and finishUpload;
// drawing threads draw between lockForDraw and unlockAfterDraw, which serialise GL access to the
// set. The upload waits on the CPU for earlier draws (draw fences); a draw waits on the GPU for
// the last upload (the upload fence). Content tests take the shared lock.
//
// DoubleBufferedGLMesh: two sets, one filled while the other is drawn.

#include "render/gl/GLFence.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bv {

class BigMesh;

class GLMeshBuffers
{
public:
    static constexpr int32_t kMaxSlots = 1024;

    // Attribute mask bits of upload.
    enum AttributeBit : uint32_t {
        kPositions = 1,
        kTriangles = 2,
        kLines = 4,
        kNormals = 8,
        kColors = 16,
        kTexCoords = 32,
        kExtraArrays = 64,
        kAttributeA = 128,
        kAttributeB = 256,
        kAttributeGroup = 512,
    };
    // Upload modes: 0 starts over in slot 0, 1 rewrites slot 0, 2 appends a slot.
    enum UploadMode : int32_t { kStartOver = 0, kRewrite = 1, kAppend = 2 };
    // Content kinds of hasContent.
    enum ContentKind : int32_t { kDrawableTriangles = 0, kUploadedTriangles = 1 };

    GLMeshBuffers();
    // With a context current that shares with the uploader's: deletes the buffers.
    ~GLMeshBuffers();
    GLMeshBuffers(const GLMeshBuffers&) = delete;
    GLMeshBuffers& operator=(const GLMeshBuffers&) = delete;

    // Sets every buffer name to 0 and marks the set initialised (context current).
    void initialize();
    bool isInitialised() const { return m_initialised; }

    // Uploads the attributes of mask into slot 0 (modes 0, 1) or the next slot (mode 2) and
    // returns the used-slot count. A mesh without vertices uploads nothing. An append with all
    // slots in use is refused: nothing is written and the count stays. Per-vertex arrays that do
    // not hold one entry per vertex are left out (their flag stays clear); triangles and lines
    // naming a vertex outside the mesh are drawn degenerate.
    int32_t upload(const BigMesh& mesh, uint32_t mask, int32_t mode);

    // Empties every slot (buffers keep their names with zero-size storage); takes the write lock.
    void clear();

    // Generates the buffer names of slots allocatedSlots .. needed − 1 (at most kMaxSlots).
    void ensureSlots(int32_t needed);

    // Whether the set holds triangles of the kind, under the shared lock.
    bool hasContent(int32_t kind);

    // Locking (see the header comment).
    void lockForWrite();
    void unlockWrite();
    void beginWrite();
    void finishUpload();
    void lockForRead();
    void unlockRead();
    void lockForDraw();
    void unlockAfterDraw();
    // Waits for (and deletes) every recorded draw fence.
    void waitDrawFences();

    // Per-slot arrays (slot-indexed).
    std::array<uint32_t, kMaxSlots> positionBuffers{};
    std::array<uint32_t, kMaxSlots> triangleBuffers{};
    std::array<int32_t, kMaxSlots> triangleIndexCounts{};
    std::array<int32_t, kMaxSlots> triangleIndexCountsToDraw{};
    std::array<uint32_t, kMaxSlots> lineBuffers{};
    std::array<int32_t, kMaxSlots> lineIndexCounts{};
    std::array<int32_t, kMaxSlots> lineIndexCountsToDraw{};
    std::array<int32_t, kMaxSlots> vertexCounts{};
    std::array<uint32_t, kMaxSlots> colorBuffers{};
    std::array<uint32_t, kMaxSlots> normalBuffers{};
    std::array<uint32_t, kMaxSlots> attributeABuffers{};
    std::array<uint32_t, kMaxSlots> attributeBBuffers{};
    std::array<std::array<uint32_t, kMaxSlots>, 4> groupBuffers{};
    std::array<uint32_t, 2 * kMaxSlots> extraBuffers{}; // slot × 2 + entry
    std::array<uint32_t, kMaxSlots> texCoordBuffers{};

    int32_t usedSlots = 0;
    int32_t allocatedSlots = 0;
    bool hasColors = false;
    bool hasNormals = false;
    bool hasAttributeA = false;
    bool hasAttributeB = false;
    int32_t groupCount = 0;
    bool hasTexCoords = false;
    std::array<bool, 2> hasExtra{};

private:
    struct DrawFence {
        GLFenceHandle fence;
        std::string name;
    };
    void resetCounts(int32_t value);
    void deleteAllocatedBuffers();

    bool m_initialised = false;
    GLFenceHandle m_uploadFence = nullptr;
    std::vector<DrawFence> m_drawFences;
    std::mutex m_drawFenceMutex;
    // Reader-writer state with writer preference.
    std::mutex m_stateMutex;
    std::condition_variable m_readersDone;
    std::condition_variable m_writerDone;
    bool m_writerMarked = false;
    int32_t m_readers = 0;
    std::mutex m_glAccess;
};

class DoubleBufferedGLMesh
{
public:
    DoubleBufferedGLMesh();
    DoubleBufferedGLMesh(const DoubleBufferedGLMesh&) = delete;
    DoubleBufferedGLMesh& operator=(const DoubleBufferedGLMesh&) = delete;

    // GLMeshBuffers::initialize on both sets (context current); once.
    void initialize();
    bool isInitialised() const { return m_sets[0]->isInitialised(); }
    // The set not drawn, taken with beginWrite; the caller uploads, calls flip, then the set's
    // finishUpload.
    GLMeshBuffers& lockBack();
    // Makes the set last handed out by lockBack the one drawn.
    void flip();
    // finishUpload on the set lockBack handed out, ending the write.
    void finishBack();
    // flip, then finishBack.
    void swapAndUnlock();
    // Releases the set taken by lockBack without showing it.
    void unlock();
    // The set drawn, taken with lockForDraw; release with unlockAfterDraw.
    GLMeshBuffers& lockFront();
    // The set drawn (no lock): content queries.
    GLMeshBuffers& front() { return *m_sets[m_front.load()]; }
    // Empties both sets.
    void clear();
    // Whether the drawn set holds slot 0 with vertices and triangles or lines.
    bool hasDrawableData();

private:
    std::array<std::unique_ptr<GLMeshBuffers>, 2> m_sets;
    std::atomic<int32_t> m_front{0};
    std::mutex m_writeMutex; // one writer at a time picks the back set
    int32_t m_back = 1;
};

} // namespace bv
