/*
 * Stores a mesh in slots of OpenGL buffer objects and lets one thread refill them while others
 * draw. A writer marks itself, lets the counted readers leave, takes the GL lock and waits for the
 * fences of past draws; it then uploads, leaves a fence of its own and releases the set. A draw
 * takes only the GL lock and has the GPU wait for that upload fence, so it is not among the
 * counted readers. The double-buffered class pairs two such sets: the back one is filled, the
 * front index is switched while that set is still locked, and drawing threads recheck the index
 * once they hold a set.
 */
#include "render/mesh/GLMeshBuffers.h"

#include "frames/mesh/BigMesh.h"

#include <GL/glew.h>

#include <algorithm>
#include <climits>

namespace bv {

namespace {

constexpr int32_t kMaxMeshReaders = INT_MAX / 2;
constexpr double kMeshFenceWaitSeconds = 30.0;

// Replaces the buffer's whole storage, so a shorter list leaves no old tail behind; an empty list
// gives storage of size zero. The size is in bytes: 100 elements of 12 bytes make 1200.
template <typename T>
void fillMeshBuffer(GLenum target, uint32_t buffer, const std::vector<T>& data)
{
    glBindBuffer(target, buffer);
    glBufferData(target, static_cast<GLsizeiptr>(data.size() * sizeof(T)), data.empty() ? nullptr : data.data(),
                 GL_STATIC_DRAW);
    // With an array buffer left bound, a later vertex pointer call would take a client address for
    // an offset into it.
    glBindBuffer(target, 0);
}

// Index lists with every entry inside 0 .. vertexCount − 1 (bad elements become vertex 0, so a
// corrupt face draws degenerate instead of reading past the vertex buffer).
template <size_t N>
const std::vector<std::array<int32_t, N>>& checkedMeshIndices(const std::vector<std::array<int32_t, N>>& in,
                                                              int32_t vertexCount,
                                                              std::vector<std::array<int32_t, N>>& repaired)
{
    const auto bad = [vertexCount](const std::array<int32_t, N>& element) {
        for (int32_t index : element)
            if (index < 0 || index >= vertexCount)
                return true;
        return false;
    };
    // A list without bad entries comes back as it is, with no copy made. Otherwise the result
    // refers to the caller's vector, which therefore has to outlive the upload. With 100 vertices,
    // the face {5, 100, 7} becomes {0, 0, 0}.
    if (std::none_of(in.begin(), in.end(), bad))
        return in;
    repaired = in;
    for (auto& element : repaired)
        if (bad(element))
            element.fill(0);
    return repaired;
}

bool coversVertices(const std::vector<BigMesh::Point3>& values, const BigMesh& mesh)
{
    return values.size() == mesh.vertices.size();
}

} // namespace

// Both −1 (here and in clear) and 0 (a start over) fail the "at least 1" tests of the content
// queries.
GLMeshBuffers::GLMeshBuffers() { resetCounts(-1); }

GLMeshBuffers::~GLMeshBuffers()
{
    if (m_initialised) {
        // Waits for readers, for a draw in progress and for the draw fences, so the buffers are
        // deleted only after those waits.
        beginWrite();
        deleteAllocatedBuffers();
        allocatedSlots = 0;
        m_initialised = false;
        if (m_uploadFence)
            glFenceWait(m_uploadFence, kMeshFenceWaitSeconds);
        m_uploadFence = nullptr;
        unlockWrite();
    }
}

// Leaves the buffer names and allocatedSlots alone, so the next upload refills existing buffers
// instead of generating new ones.
void GLMeshBuffers::resetCounts(int32_t value)
{
    triangleIndexCounts.fill(value);
    triangleIndexCountsToDraw.fill(value);
    lineIndexCounts.fill(value);
    lineIndexCountsToDraw.fill(value);
    vertexCounts.fill(value);
    usedSlots = 0;
    hasColors = hasNormals = hasAttributeA = hasAttributeB = hasTexCoords = false;
    hasExtra = {false, false};
    groupCount = 0;
}

// Overwrites the names without deleting them, so it belongs before the first upload;
// DoubleBufferedGLMesh::initialize skips a set that is already initialised.
void GLMeshBuffers::initialize()
{
    positionBuffers.fill(0);
    triangleBuffers.fill(0);
    lineBuffers.fill(0);
    colorBuffers.fill(0);
    normalBuffers.fill(0);
    attributeABuffers.fill(0);
    attributeBBuffers.fill(0);
    for (auto& group : groupBuffers)
        group.fill(0);
    extraBuffers.fill(0);
    texCoordBuffers.fill(0);
    allocatedSlots = 0;
    m_initialised = true;
}

namespace {

// Every buffer name of one slot, for generation, emptying and deletion alike.
std::vector<uint32_t*> slotBufferNames(GLMeshBuffers& set, int32_t slot)
{
    // Fourteen names a slot: ten here and one from each of the four groups. The extra arrays take
    // two neighbouring entries, so slot 3 owns entries 6 and 7.
    std::vector<uint32_t*> names = {&set.positionBuffers[slot],   &set.triangleBuffers[slot],
                                    &set.lineBuffers[slot],       &set.colorBuffers[slot],
                                    &set.normalBuffers[slot],     &set.attributeABuffers[slot],
                                    &set.attributeBBuffers[slot], &set.extraBuffers[2 * slot],
                                    &set.extraBuffers[2 * slot + 1], &set.texCoordBuffers[slot]};
    for (auto& group : set.groupBuffers)
        names.push_back(&group[slot]);
    return names;
}

} // namespace

void GLMeshBuffers::ensureSlots(int32_t needed)
{
    // Only slots not generated before get names: with 2 allocated and 3 needed, slot 2 alone is
    // made. The count never shrinks here, so names are not generated twice.
    needed = std::min(needed, kMaxSlots);
    for (int32_t slot = allocatedSlots; slot < needed; ++slot)
        for (uint32_t* name : slotBufferNames(*this, slot))
            glGenBuffers(1, name);
    allocatedSlots = std::max(allocatedSlots, needed);
}

void GLMeshBuffers::deleteAllocatedBuffers()
{
    for (int32_t slot = 0; slot < allocatedSlots; ++slot)
        for (uint32_t* name : slotBufferNames(*this, slot)) {
            if (*name)
                glDeleteBuffers(1, name);
            *name = 0;
        }
}

// Takes no lock itself: the caller holds the set through beginWrite and has a context current.
int32_t GLMeshBuffers::upload(const BigMesh& mesh, uint32_t mask, int32_t mode)
{
    // Comes before the test for an empty mesh, so starting over with an empty mesh leaves the set
    // showing nothing, while the other modes then keep what was there.
    if (mode == kStartOver)
        resetCounts(0);
    if (mesh.vertices.empty())
        return usedSlots;
    // With 2 slots in use an append writes slot 2 and returns 3; the other modes write slot 0 and
    // return 1.
    const int32_t slot = mode == kAppend ? usedSlots : 0;
    if (slot >= kMaxSlots)
        return usedSlots; // no slot left to append into
    const int32_t needed = slot + 1;
    ensureSlots(needed);

    const int32_t vertexCount = mesh.vertexCount();
    if (mask & kPositions) {
        fillMeshBuffer(GL_ARRAY_BUFFER, positionBuffers[slot], mesh.vertices);
        vertexCounts[slot] = vertexCount;
    }
    if (mask & kColors) {
        const std::vector<BigMesh::Point3> colors = mesh.chooseColors();
        if (coversVertices(colors, mesh)) {
            fillMeshBuffer(GL_ARRAY_BUFFER, colorBuffers[slot], colors);
            hasColors = true;
        }
    }
    if ((mask & kNormals) && coversVertices(mesh.normals, mesh)) {
        fillMeshBuffer(GL_ARRAY_BUFFER, normalBuffers[slot], mesh.normals);
        hasNormals = true;
    }
    if ((mask & kAttributeA) && coversVertices(mesh.attributeA, mesh)) {
        fillMeshBuffer(GL_ARRAY_BUFFER, attributeABuffers[slot], mesh.attributeA);
        hasAttributeA = true;
    }
    if ((mask & kAttributeB) && coversVertices(mesh.attributeB, mesh)) {
        fillMeshBuffer(GL_ARRAY_BUFFER, attributeBBuffers[slot], mesh.attributeB);
        hasAttributeB = true;
    }
    // All or nothing: a single member of the wrong length leaves the whole group out. Empty
    // members fail as well, since the mesh has vertices here.
    if ((mask & kAttributeGroup) &&
        std::all_of(mesh.attributeGroup.begin(), mesh.attributeGroup.end(),
                    [&mesh](const std::vector<BigMesh::Point3>& values) { return coversVertices(values, mesh); })) {
        for (size_t member = 0; member < 4; ++member)
            fillMeshBuffer(GL_ARRAY_BUFFER, groupBuffers[member][slot], mesh.attributeGroup[member]);
        groupCount = 4;
    }
    if ((mask & kTexCoords) && mesh.texCoords.size() == mesh.vertices.size()) {
        fillMeshBuffer(GL_ARRAY_BUFFER, texCoordBuffers[slot], mesh.texCoords);
        hasTexCoords = true;
    }
    if (mask & kExtraArrays) {
        for (size_t entry = 0; entry < 2 && entry < mesh.extraAttributes.size(); ++entry)
            if (coversVertices(mesh.extraAttributes[entry], mesh)) {
                fillMeshBuffer(GL_ARRAY_BUFFER, extraBuffers[2 * slot + entry], mesh.extraAttributes[entry]);
                hasExtra[entry] = true;
            }
    }
    // A negative limit means that all faces are drawn. With 10 faces and a limit of 4, 30 indices
    // are stored and 12 are drawn.
    const int32_t limit = mesh.keptFaceCount();
    const int32_t triangles = mesh.faceCount();
    if (mask & kTriangles) {
        std::vector<BigMesh::Face> repaired;
        fillMeshBuffer(GL_ELEMENT_ARRAY_BUFFER, triangleBuffers[slot],
                       checkedMeshIndices(mesh.faces, vertexCount, repaired));
        triangleIndexCounts[slot] = 3 * triangles;
        triangleIndexCountsToDraw[slot] = 3 * (limit >= 0 ? std::min(limit, triangles) : triangles);
    }
    if (mask & kLines) {
        std::vector<BigMesh::Line> repaired;
        fillMeshBuffer(GL_ELEMENT_ARRAY_BUFFER, lineBuffers[slot],
                       checkedMeshIndices(mesh.lines, vertexCount, repaired));
        // Two indices a line make six for a triangle's three edges: with 4 kept triangles and 20
        // lines, 24 of the 40 indices are drawn; with 8 lines, all 16.
        const int32_t lineIndices = 2 * static_cast<int32_t>(mesh.lines.size());
        lineIndexCounts[slot] = lineIndices;
        // The line list follows the kept triangles (three edges each), but never past its end.
        lineIndexCountsToDraw[slot] = std::min(6 * (limit >= 0 ? limit : triangles), lineIndices);
    }
    usedSlots = needed;
    return usedSlots;
}

void GLMeshBuffers::clear()
{
    // Waits until no writer is marked, so a thread that calls this between its own beginWrite and
    // finishUpload would block on itself.
    beginWrite();
    for (int32_t slot = 0; slot < kMaxSlots; ++slot) {
        triangleIndexCounts[slot] = lineIndexCounts[slot] = vertexCounts[slot] = -1;
    }
    hasColors = hasNormals = hasAttributeA = hasAttributeB = hasTexCoords = false;
    hasExtra = {false, false};
    groupCount = 0;
    usedSlots = 0;
    if (m_initialised) {
        // Zero-size storage drops the data but keeps the names, so allocatedSlots still holds and
        // the next upload can fill them.
        for (int32_t slot = 0; slot < allocatedSlots; ++slot)
            for (uint32_t* name : slotBufferNames(*this, slot)) {
                glBindBuffer(GL_ARRAY_BUFFER, *name);
                glBufferData(GL_ARRAY_BUFFER, 0, nullptr, GL_STATIC_DRAW);
            }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    unlockWrite();
}

bool GLMeshBuffers::hasContent(int32_t kind)
{
    lockForRead();
    const int32_t count = kind == kDrawableTriangles ? triangleIndexCountsToDraw[0] : triangleIndexCounts[0];
    // The slot count has to be tested too, because clear leaves the to-draw counts as they were.
    const bool result = usedSlots > 0 && count >= 1;
    unlockRead();
    return result;
}

void GLMeshBuffers::lockForWrite()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_writerDone.wait(lock, [this] { return !m_writerMarked; });
    // Marked before the readers have left, so new readers queue behind the writer and cannot keep
    // it waiting forever.
    m_writerMarked = true;
    m_readersDone.wait(lock, [this] { return m_readers == 0; });
    lock.unlock();
    // A draw in progress is not counted in m_readers; this lock is what waits for it.
    m_glAccess.lock();
}

void GLMeshBuffers::unlockWrite()
{
    // Released before the mark is cleared, so the next writer let through no longer finds this one
    // holding the GL lock.
    m_glAccess.unlock();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_writerMarked = false;
    }
    m_writerDone.notify_all();
}

void GLMeshBuffers::beginWrite()
{
    lockForWrite();
    // Must follow the lock: no draw can add a fence now, so the list is complete. Without the
    // wait, storage could be replaced while the GPU still had draws to finish from it.
    waitDrawFences();
}

void GLMeshBuffers::finishUpload()
{
    if (m_uploadFence)
        glFenceWait(m_uploadFence, kMeshFenceWaitSeconds);
    // Inserted after the upload's commands and before the lock is released, so the next draw finds
    // it. The flush sends it to the GPU; another context could otherwise wait for a fence that was
    // never submitted.
    m_uploadFence = glFenceInsert();
    glFlush();
    unlockWrite();
}

void GLMeshBuffers::lockForRead()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    // Readers share m_writerDone with waiting writers, for both of their conditions: no writer
    // marked and room in the count.
    m_writerDone.wait(lock, [this] { return !m_writerMarked && m_readers < kMaxMeshReaders; });
    ++m_readers;
}

void GLMeshBuffers::unlockRead()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    const bool wasFull = m_readers == kMaxMeshReaders;
    --m_readers;
    // Only the last reader out wakes the writer, and only if one has marked itself. A reader
    // leaving a full count also wakes those waiting for room.
    const bool wakeWriter = m_readers == 0 && m_writerMarked;
    lock.unlock();
    if (wakeWriter)
        m_readersDone.notify_all();
    if (wasFull)
        m_writerDone.notify_all();
}

void GLMeshBuffers::lockForDraw()
{
    // Stays held until unlockAfterDraw, so draws of one set run one after another. The fence wait
    // below is queued on the GPU and does not stop the calling thread.
    m_glAccess.lock();
    if (m_uploadFence)
        glWaitSync(static_cast<GLsync>(m_uploadFence), 0, GL_TIMEOUT_IGNORED);
}

void GLMeshBuffers::unlockAfterDraw()
{
    // Placed after the caller's draw commands, so once it signals, the GPU has finished reading
    // the buffers.
    GLFenceHandle fence = glFenceInsert();
    {
        std::lock_guard<std::mutex> lock(m_drawFenceMutex);
        // Drops fences that have already signalled; otherwise the list would grow with every draw
        // for as long as no upload came to empty it.
        m_drawFences.erase(std::remove_if(m_drawFences.begin(), m_drawFences.end(),
                                          [](const DrawFence& record) { return glFencePoll(record.fence); }),
                           m_drawFences.end());
        if (fence)
            m_drawFences.push_back({fence, std::string()});
    }
    // Sends the fence to the GPU before a writer in another context can wait for it.
    glFlush();
    m_glAccess.unlock();
}

void GLMeshBuffers::waitDrawFences()
{
    std::lock_guard<std::mutex> lock(m_drawFenceMutex);
    for (DrawFence& record : m_drawFences)
        glFenceWait(record.fence, kMeshFenceWaitSeconds);
    m_drawFences.clear();
}

DoubleBufferedGLMesh::DoubleBufferedGLMesh()
{
    m_sets[0] = std::make_unique<GLMeshBuffers>();
    m_sets[1] = std::make_unique<GLMeshBuffers>();
}

void DoubleBufferedGLMesh::initialize()
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    for (auto& set : m_sets)
        if (!set->isInitialised())
            set->initialize();
}

GLMeshBuffers& DoubleBufferedGLMesh::lockBack()
{
    // Stays locked on return, until finishBack or unlock is called on the same thread. Meanwhile
    // m_back names the set not in front: 1 when the front is 0.
    m_writeMutex.lock();
    m_back = 1 - m_front.load();
    m_sets[m_back]->beginWrite();
    return *m_sets[m_back];
}

void DoubleBufferedGLMesh::flip() { m_front.store(m_back); }

void DoubleBufferedGLMesh::finishBack()
{
    m_sets[m_back]->finishUpload();
    m_writeMutex.unlock();
}

void DoubleBufferedGLMesh::swapAndUnlock()
{
    // The order matters: a thread that sees the new front blocks on its GL lock until finishBack
    // has placed the upload fence.
    flip();
    finishBack();
}

void DoubleBufferedGLMesh::unlock()
{
    m_sets[m_back]->unlockWrite();
    m_writeMutex.unlock();
}

GLMeshBuffers& DoubleBufferedGLMesh::lockFront()
{
    // The front may flip while this thread waits for the set; draw whichever is front once held.
    for (;;) {
        GLMeshBuffers& set = *m_sets[m_front.load()];
        set.lockForDraw();
        // Example: the thread reads front 0 and waits while set 1 is filled and shown; once it
        // holds set 0 the index says 1, so it releases set 0 and tries again.
        if (&set == m_sets[m_front.load()].get())
            return set;
        set.unlockAfterDraw();
    }
}

void DoubleBufferedGLMesh::clear()
{
    // Keeps uploads out for the whole call, so neither set can be refilled between the two clears.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    for (auto& set : m_sets)
        set->clear();
}

bool DoubleBufferedGLMesh::hasDrawableData()
{
    GLMeshBuffers& set = front();
    set.lockForRead();
    // Lines alone are enough here, unlike in GLMeshBuffers::hasContent, which looks at triangles
    // only.
    const bool drawable = set.usedSlots > 0 && set.vertexCounts[0] >= 1 &&
                          (set.triangleIndexCounts[0] >= 1 || set.lineIndexCounts[0] >= 1);
    set.unlockRead();
    return drawable;
}

} // namespace bv
