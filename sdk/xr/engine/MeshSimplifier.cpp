#include "xr/engine/MeshSimplifier.h"

#include "base/progress/ProgressReporter.h"
#include "frames/mesh/BigMesh.h"
#include "frames/mesh/MeshMath.h"
#include "slam/geometry/PlaneGeometry.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace bv {

namespace {

using meshmath::cross;
using meshmath::dot;
using meshmath::norm;
using meshmath::sub;
using Vec3 = BigMesh::Point3;

// Triangle plane quadrics are weighted by area × kAreaScale, with kMinArea as the floor so that
// degenerate triangles still hold their vertices.
constexpr double kAreaScale = 100000.0;
constexpr double kMinArea = 1e-5;
// Weight of the planes standing on border edges: high enough to pin the border when it is kept,
// a light pull towards it otherwise.
constexpr double kKeptBorderWeight = 100000.0;
constexpr double kFreeBorderWeight = 10.0;
// Least error a candidate carries, so that the quality penalty still orders flat regions.
constexpr double kMinError = 1e-10;
// Triangle quality (1 for the best shapes) above which a collapse pays no penalty.
constexpr float kQualityCap = 0.3f;
// The flip test: the moved vertex must stay on its side of the opposite edge by this cosine.
constexpr float kMinFlipCosine = 1e-5f;
// Reports per run, and the growth factor of a full adjacency list.
constexpr int32_t kReportSteps = 20;
constexpr double kListGrowth = 1.5;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct CollapseCandidate {
    Vec3 position{kNaN, kNaN, kNaN};
    double cost = std::numeric_limits<double>::quiet_NaN(); // NaN: no valid collapse
    int32_t stamp = 0;
};

struct HeapEntry {
    double key; // the negated cost: the cheapest collapse is on top
    int32_t edge;
    int32_t stamp;
};

// The collapse heap: a 4-ary max-heap on the key. Millions of entries pile up (every recomputed
// edge pushes one, stale ones wait to be skipped), and the wider nodes halve the depth a pop
// walks through memory.
class CollapseHeap
{
public:
    static constexpr size_t kArity = 4;

    bool empty() const { return m_entries.empty(); }
    const HeapEntry& top() const { return m_entries.front(); }

    // Takes entries and orders them as a heap in linear time.
    void assign(std::vector<HeapEntry> entries)
    {
        m_entries = std::move(entries);
        if (m_entries.size() < 2)
            return;
        for (size_t i = (m_entries.size() - 2) / kArity + 1; i-- > 0;)
            siftDown(i);
    }
    void push(const HeapEntry& entry)
    {
        m_entries.push_back(entry);
        size_t i = m_entries.size() - 1;
        while (i > 0) {
            const size_t parent = (i - 1) / kArity;
            if (!(m_entries[parent].key < entry.key))
                break;
            m_entries[i] = m_entries[parent];
            i = parent;
        }
        m_entries[i] = entry;
    }
    void pop()
    {
        m_entries.front() = m_entries.back();
        m_entries.pop_back();
        if (!m_entries.empty())
            siftDown(0);
    }

private:
    void siftDown(size_t i)
    {
        const HeapEntry moving = m_entries[i];
        const size_t size = m_entries.size();
        for (;;) {
            const size_t first = i * kArity + 1;
            if (first >= size)
                break;
            size_t best = first;
            const size_t end = std::min(first + kArity, size);
            for (size_t child = first + 1; child < end; ++child)
                if (m_entries[best].key < m_entries[child].key)
                    best = child;
            if (!(moving.key < m_entries[best].key))
                break;
            m_entries[i] = m_entries[best];
            i = best;
        }
        m_entries[i] = moving;
    }

    std::vector<HeapEntry> m_entries;
};

void removeFromList(std::vector<int32_t>& list, int32_t value)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == value) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

bool listHolds(const std::vector<int32_t>& list, int32_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

void appendGrowing(std::vector<int32_t>& list, int32_t value)
{
    if (list.size() == list.capacity())
        list.reserve(std::max<size_t>(4, size_t(double(list.capacity()) * kListGrowth)));
    list.push_back(value);
}

const float* xyz(const Vec3& v) { return &v.x; }

} // namespace

struct MeshSimplifier::Impl {
    Impl(MeshSimplifier* owner, BigMesh& target) : simplifier(owner), mesh(target) {}

    MeshSimplifier* simplifier;
    BigMesh& mesh;
    std::vector<std::vector<int32_t>> vertexTriangles;
    std::vector<std::vector<int32_t>> vertexEdges;
    std::vector<MeshEdge> edges;
    std::vector<Vec3> triangleNormals;
    std::vector<PlaneQuadric> quadrics;
    std::vector<CollapseCandidate> candidates;
    int32_t stampCounter = 0;
    CollapseHeap heap;
    int32_t liveTriangles = 0;
    int32_t targetTriangles = -1;
    bool preserveBoundary = true;
    bool hadVertexNormals = false;
    EdgeWeight weight = [](float) { return 1.0f; };
    // Scratch marks of the link test, one per vertex.
    std::vector<int32_t> linkMarks;
    int32_t linkMark = 0;

    void process();
    void prepare();
    void initialise();
    void computeCandidate(int32_t e);
    void recomputeEdge(int32_t e, bool recomputeFaces);
    void collapse(int32_t e);
    bool passesFlipTest(int32_t a, int32_t b, const MeshEdge& edge, const Vec3& x) const;
    bool passesLinkTest(int32_t a, int32_t b, int32_t oppositeCount);
    int32_t oppositeVertex(int32_t triangle, int32_t a, int32_t b) const;
    bool triangleLive(int32_t t) const { return t >= 0 && mesh.faces[size_t(t)][0] >= 0; }
    void deleteTriangle(int32_t t);
    void removeEdge(int32_t e);
    void finish();
};

void MeshSimplifier::Impl::prepare()
{
    // Texture coordinates mean nothing once collapses cross texture charts, and vertex normals
    // go stale as vertices move (they are recomputed at the end).
    hadVertexNormals = mesh.hasPerVertexNormals();
    mesh.texCoords.clear();
    mesh.normals.clear();
    // A face naming one vertex twice has no surface; kept, it would sit twice in one vertex's
    // triangle list and outlive its deletion there. It goes with the compaction.
    for (BigMesh::Face& f : mesh.faces)
        if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2])
            f = {-1, -1, -1};
    mesh.dropTopologyCaches();
    mesh.buildVertexTriangleLists();
    mesh.buildEdges();
    mesh.computeTriangleNormals();
    // The simplifier edits the adjacency in place: it works on its own copies and drops the
    // mesh's caches, which go stale with the first collapse.
    vertexTriangles = mesh.vertexTriangles();
    vertexEdges = mesh.vertexEdges();
    edges = mesh.edges();
    triangleNormals = mesh.triangleNormals();
    mesh.dropTopologyCaches();
    liveTriangles = 0;
    for (const BigMesh::Face& f : mesh.faces)
        liveTriangles += meshmath::faceInRange(f, mesh.vertexCount()) ? 1 : 0;
    linkMarks.assign(mesh.vertices.size(), 0);
}

void MeshSimplifier::Impl::initialise()
{
    quadrics.assign(mesh.vertices.size(), PlaneQuadric{});
    const int32_t vertexCount = mesh.vertexCount();
    for (size_t t = 0; t < mesh.faces.size(); ++t) {
        const BigMesh::Face& f = mesh.faces[t];
        if (!meshmath::faceInRange(f, vertexCount))
            continue;
        const Vec3& p0 = mesh.vertices[size_t(f[0])];
        PlaneQuadric q = PlaneQuadric::fromPlane(xyz(p0), xyz(triangleNormals[t]));
        const float area = BigMesh::triangleArea(p0, mesh.vertices[size_t(f[1])], mesh.vertices[size_t(f[2])]);
        q.scale(std::max(double(area), kMinArea) * kAreaScale);
        for (int32_t v : f)
            quadrics[size_t(v)].add(q);
    }
    const double borderWeight = preserveBoundary ? kKeptBorderWeight : kFreeBorderWeight;
    for (const MeshEdge& edge : edges) {
        if (edge.triangle1 >= 0 || edge.triangle0 < 0)
            continue;
        const Vec3& pa = mesh.vertices[size_t(edge.a)];
        const Vec3& pb = mesh.vertices[size_t(edge.b)];
        Vec3 n = cross(sub(pa, pb), triangleNormals[size_t(edge.triangle0)]);
        const float length = norm(n);
        if (length > 0.0f)
            n = meshmath::scale(n, 1.0f / length);
        PlaneQuadric q = PlaneQuadric::fromPlane(xyz(pa), xyz(n));
        q.scale(borderWeight);
        quadrics[size_t(edge.a)].add(q);
        quadrics[size_t(edge.b)].add(q);
    }
    candidates.assign(edges.size(), CollapseCandidate{});
    for (size_t e = 0; e < edges.size(); ++e)
        computeCandidate(int32_t(e));
    // Invalid candidates (NaN cost) stay out of the heap: a NaN key would break its order, and
    // their entries would only be skipped.
    std::vector<HeapEntry> entries;
    entries.reserve(edges.size());
    for (size_t e = 0; e < edges.size(); ++e)
        if (!std::isnan(candidates[e].cost))
            entries.push_back({-candidates[e].cost, int32_t(e), candidates[e].stamp});
    heap.assign(std::move(entries));
}

void MeshSimplifier::Impl::computeCandidate(int32_t e)
{
    const MeshEdge& edge = edges[size_t(e)];
    const int32_t a = edge.a, b = edge.b;
    CollapseCandidate& candidate = candidates[size_t(e)];
    PlaneQuadric q = quadrics[size_t(a)];
    q.add(quadrics[size_t(b)]);

    Vec3& pa = mesh.vertices[size_t(a)];
    Vec3& pb = mesh.vertices[size_t(b)];
    const Vec3 savedA = pa, savedB = pb;
    Vec3 position;
    double error = 0.0;
    if (!q.optimalPoint(&position.x, error)) {
        const Vec3 mid{0.5f * (pa.x + pb.x), 0.5f * (pa.y + pb.y), 0.5f * (pa.z + pb.z)};
        const double errorMid = q.evaluate(xyz(mid));
        const double errorA = q.evaluate(xyz(pa));
        const double errorB = q.evaluate(xyz(pb));
        position = mid;
        error = errorMid;
        if (errorA < errorMid && errorA < errorB) {
            position = pa;
            error = errorA;
        }
        if (errorB < error && errorB < errorA) {
            position = pb;
            error = errorB;
        }
    }
    error = std::max(error, kMinError);
    const float length = norm(sub(savedA, savedB));

    // The worst triangle the collapse would leave around the edge.
    pa = position;
    pb = position;
    float quality = std::numeric_limits<float>::max();
    bool valid = true;
    const int32_t t0 = edge.triangle0, t1 = edge.triangle1;
    for (int32_t t : vertexTriangles[size_t(a)]) {
        if (t == t0 || t == t1)
            continue;
        const BigMesh::Face& f = mesh.faces[size_t(t)];
        if (f[0] == b || f[1] == b || f[2] == b) {
            valid = false; // a third triangle on the edge: collapsing it pinches the surface
            break;
        }
        quality = std::min(quality, mesh.triangleQuality(t));
    }
    if (valid) {
        for (int32_t t : vertexTriangles[size_t(b)]) {
            if (t == t0 || t == t1)
                continue;
            const BigMesh::Face& f = mesh.faces[size_t(t)];
            if (f[0] == a || f[1] == a || f[2] == a)
                continue;
            quality = std::min(quality, mesh.triangleQuality(t));
        }
    }
    pa = savedA;
    pb = savedB;
    if (!valid) {
        candidate = CollapseCandidate{};
        return;
    }
    candidate.position = position;
    candidate.cost = double(weight(length)) * error / double(std::min(quality, kQualityCap));
    candidate.stamp = stampCounter++;
}

int32_t MeshSimplifier::Impl::oppositeVertex(int32_t triangle, int32_t a, int32_t b) const
{
    if (!triangleLive(triangle))
        return -1;
    for (int32_t v : mesh.faces[size_t(triangle)])
        if (v != a && v != b)
            return v;
    return -1;
}

bool MeshSimplifier::Impl::passesFlipTest(int32_t a, int32_t b, const MeshEdge& edge, const Vec3& x) const
{
    for (int32_t v : {a, b}) {
        for (int32_t t : vertexTriangles[size_t(v)]) {
            if (t == edge.triangle0 || t == edge.triangle1)
                continue;
            const BigMesh::Face& f = mesh.faces[size_t(t)];
            const int k = f[0] == v ? 0 : (f[1] == v ? 1 : 2);
            const Vec3& p = mesh.vertices[size_t(f[(k + 1) % 3])];
            const Vec3& r = mesh.vertices[size_t(f[(k + 2) % 3])];
            const Vec3& pv = mesh.vertices[size_t(v)];
            // u: the part of (v − p) across the line p r; x must stay on v's side of it.
            const Vec3 line = sub(r, p);
            const Vec3 toV = sub(pv, p);
            const float lineSq = dot(line, line);
            const float along = lineSq > 0.0f ? dot(toV, line) / lineSq : 0.0f;
            const Vec3 u = sub(toV, meshmath::scale(line, along));
            const Vec3 toX = sub(x, p);
            const float cosine = dot(toX, u) / (norm(toX) * norm(u));
            if (!(cosine > kMinFlipCosine))
                return false;
        }
    }
    return true;
}

bool MeshSimplifier::Impl::passesLinkTest(int32_t a, int32_t b, int32_t oppositeCount)
{
    if (++linkMark == std::numeric_limits<int32_t>::max()) {
        std::fill(linkMarks.begin(), linkMarks.end(), 0);
        linkMark = 1;
    }
    for (int32_t e : vertexEdges[size_t(a)]) {
        const MeshEdge& edge = edges[size_t(e)];
        linkMarks[size_t(edge.a == a ? edge.b : edge.a)] = linkMark;
    }
    int32_t shared = 0;
    for (int32_t e : vertexEdges[size_t(b)]) {
        const MeshEdge& edge = edges[size_t(e)];
        const int32_t other = edge.a == b ? edge.b : edge.a;
        if (other != a && other != b && linkMarks[size_t(other)] == linkMark) {
            linkMarks[size_t(other)] = 0; // count each neighbour once
            ++shared;
        }
    }
    return shared == oppositeCount;
}

void MeshSimplifier::Impl::deleteTriangle(int32_t t)
{
    BigMesh::Face& f = mesh.faces[size_t(t)];
    for (int k = 0; k < 3; ++k)
        if (f[k] >= 0 && (k == 0 || f[k] != f[0]) && (k < 2 || f[k] != f[1]))
            removeFromList(vertexTriangles[size_t(f[k])], t);
    f = {-1, -1, -1};
    --liveTriangles;
}

void MeshSimplifier::Impl::removeEdge(int32_t e)
{
    MeshEdge& edge = edges[size_t(e)];
    if (edge.a < 0)
        return;
    removeFromList(vertexEdges[size_t(edge.a)], e);
    removeFromList(vertexEdges[size_t(edge.b)], e);
    edge.a = edge.b = -1;
}

void MeshSimplifier::Impl::recomputeEdge(int32_t e, bool recomputeFaces)
{
    MeshEdge& edge = edges[size_t(e)];
    if (edge.a < 0)
        return;
    edge.length = norm(sub(mesh.vertices[size_t(edge.a)], mesh.vertices[size_t(edge.b)]));
    if (recomputeFaces) {
        int32_t shared[2] = {-1, -1};
        int32_t found = 0;
        const std::vector<int32_t>& other = vertexTriangles[size_t(edge.b)];
        for (int32_t t : vertexTriangles[size_t(edge.a)]) {
            if (listHolds(other, t)) {
                shared[found++] = t;
                if (found == 2)
                    break;
            }
        }
        if (found == 0) {
            removeEdge(e);
            return;
        }
        edge.triangle0 = found == 1 ? shared[0] : std::min(shared[0], shared[1]);
        edge.triangle1 = found == 1 ? -1 : std::max(shared[0], shared[1]);
    }
    computeCandidate(e);
    const CollapseCandidate& candidate = candidates[size_t(e)];
    if (!std::isnan(candidate.cost))
        heap.push({-candidate.cost, e, candidate.stamp});
}

void MeshSimplifier::Impl::collapse(int32_t e)
{
    const MeshEdge edge = edges[size_t(e)];
    const int32_t a = edge.a, b = edge.b;
    const Vec3 x = candidates[size_t(e)].position;
    const int32_t o0 = oppositeVertex(edge.triangle0, a, b);
    const int32_t o1 = oppositeVertex(edge.triangle1, a, b);
    if (!passesFlipTest(a, b, edge, x))
        return;
    if (preserveBoundary && !passesLinkTest(a, b, (o0 >= 0 ? 1 : 0) + (o1 >= 0 ? 1 : 0)))
        return;

    removeEdge(e);
    mesh.vertices[size_t(a)] = x;
    mesh.vertices[size_t(b)] = Vec3{kNaN, kNaN, kNaN};
    quadrics[size_t(a)].add(quadrics[size_t(b)]);
    for (int32_t t : {edge.triangle0, edge.triangle1})
        if (triangleLive(t))
            deleteTriangle(t);

    const std::vector<int32_t> aroundB = vertexTriangles[size_t(b)];
    for (int32_t t : aroundB) {
        if (!triangleLive(t))
            continue;
        BigMesh::Face& f = mesh.faces[size_t(t)];
        for (int32_t& v : f)
            if (v == b)
                v = a;
        if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) {
            removeFromList(vertexTriangles[size_t(b)], t);
            deleteTriangle(t);
        } else if (!listHolds(vertexTriangles[size_t(a)], t)) {
            appendGrowing(vertexTriangles[size_t(a)], t);
        }
    }

    const std::vector<int32_t> edgesOfA = vertexEdges[size_t(a)];
    for (int32_t f : edgesOfA) {
        const MeshEdge& other = edges[size_t(f)];
        if (other.a < 0)
            continue;
        if (other.a == b || other.b == b) {
            removeEdge(f);
            continue;
        }
        const bool touchesOpposite = (o0 >= 0 && (other.a == o0 || other.b == o0)) ||
                                     (o1 >= 0 && (other.a == o1 || other.b == o1));
        recomputeEdge(f, touchesOpposite);
    }

    const std::vector<int32_t> edgesOfB = vertexEdges[size_t(b)];
    for (int32_t f : edgesOfB) {
        MeshEdge& other = edges[size_t(f)];
        if (other.a < 0)
            continue;
        if ((o0 >= 0 && (other.a == o0 || other.b == o0)) || (o1 >= 0 && (other.a == o1 || other.b == o1))) {
            removeEdge(f); // the same neighbour is already joined to a
            continue;
        }
        if (other.a == b)
            other.a = a;
        if (other.b == b)
            other.b = a;
        if (other.a == other.b) {
            removeFromList(vertexEdges[size_t(a)], f);
            other.a = other.b = -1;
            continue;
        }
        if (other.a > other.b)
            std::swap(other.a, other.b);
        if (!listHolds(vertexEdges[size_t(a)], f))
            appendGrowing(vertexEdges[size_t(a)], f);
        recomputeEdge(f, false);
    }
    vertexTriangles[size_t(b)].clear();
    vertexEdges[size_t(b)].clear();
}

void MeshSimplifier::Impl::process()
{
    std::shared_ptr<ProgressReporter> reporter = ProgressReporter::current();
    if (reporter && reporter->kind() != kMeshSimplificationProgressKind)
        reporter.reset();

    prepare();
    initialise();

    const int32_t before = liveTriangles;
    const int32_t goal = targetTriangles;
    const int32_t reportEvery = (before - goal) / kReportSteps;
    int32_t last = before;
    int32_t reports = 0;
    while (!heap.empty()) {
        if (goal > 0 && goal >= liveTriangles)
            break;
        const HeapEntry top = heap.top();
        heap.pop();
        const CollapseCandidate& candidate = candidates[size_t(top.edge)];
        if (top.stamp != candidate.stamp || edges[size_t(top.edge)].a < 0 || std::isnan(candidate.cost))
            continue;
        collapse(top.edge);
        if (reportEvery >= last - liveTriangles)
            continue;
        last = liveTriangles;
        if (reporter) {
            // A cancelled run still ends with a compact mesh: what was collapsed so far stays.
            if (reporter->isCancelled())
                break;
            ++reports;
            reporter->report(__PRETTY_FUNCTION__, float(reports) / float(kReportSteps));
        }
    }
    finish();
}

void MeshSimplifier::Impl::finish()
{
    // The working copies are as large as the input mesh: they go now, not with the next run.
    vertexTriangles = {};
    vertexEdges = {};
    edges = {};
    triangleNormals = {};
    quadrics = {};
    candidates = {};
    heap = {};
    linkMarks = {};
    mesh.compact();
    mesh.computeTriangleNormals();
    if (hadVertexNormals)
        mesh.computeVertexNormals();
    mesh.discardPatches();
}

MeshSimplifier::MeshSimplifier() = default;
MeshSimplifier::~MeshSimplifier() = default;

void MeshSimplifier::simplify(BigMesh& mesh, int32_t targetTriangles, bool preserveBoundary, EdgeWeight weight)
{
    if (!weight)
        throw std::bad_function_call();
    m_impl.reset();
    m_impl = std::make_unique<Impl>(this, mesh);
    m_impl->targetTriangles = targetTriangles;
    m_impl->weight = std::move(weight);
    m_impl->preserveBoundary = preserveBoundary;
    m_impl->process();
    m_impl->weight = nullptr;
}

} // namespace bv
