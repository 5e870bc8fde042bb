#include "mesh_quadric_decimator.h"

#include "decimation_state.h"

#include <ntk/mesh/plane.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace marv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const char* const kTargetKey = "mesh_decimator_target_num_faces";

bool contains(const std::vector<int>& list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

void erase(std::vector<int>& list, int value)
{
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

void toArray(const cv::Point3f& p, float out[3])
{
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
}

bool hasInvalidFace(const ntk::Mesh& mesh)
{
    const int n = static_cast<int>(mesh.vertices.size());
    for (const ntk::Face& f : mesh.faces) {
        if (!f.isValid() || f[0] >= n || f[1] >= n || f[2] >= n || f[0] == f[1] || f[0] == f[2] || f[1] == f[2])
            return true;
    }
    return false;
}

} // namespace

MeshQuadricDecimator::MeshQuadricDecimator() { setParameter(kTargetKey, kDefaultTargetFaces); }

MeshQuadricDecimator::~MeshQuadricDecimator() = default;

void MeshQuadricDecimator::refine(ntk::Mesh& mesh)
{
    m_state.reset();
    m_state = std::make_unique<DecimationState>(this, &mesh);
    m_state->run(getParameter(kTargetKey).toInt());
}

const std::vector<std::vector<int>>& MeshQuadricDecimator::mergedVertices() const
{
    static const std::vector<std::vector<int>> kNone;
    return m_state ? m_state->merged : kNone;
}

void MeshQuadricDecimator::sourceFacesOfVertices(std::vector<std::set<int>>& facesOfVertices) const
{
    facesOfVertices.clear();
    if (!m_state)
        return;
    ntk::Mesh& mesh = *m_state->mesh;
    mesh.computeVertexFaces();
    facesOfVertices.resize(mesh.vertices.size());
    const DecimationState& state = *m_state;
    const std::size_t count = std::min(facesOfVertices.size(), state.merged.size());
    for (std::size_t i = 0; i < count; ++i) {
        for (int v : state.merged[i]) {
            if (v >= 0 && v < state.inputVertexCount())
                facesOfVertices[i].insert(state.inputFacesBegin(v), state.inputFacesEnd(v));
        }
    }
}

// --- CollapseQueue ---

void CollapseQueue::assign(int edgeCount)
{
    const size_t count = size_t(std::max(edgeCount, 0));
    m_heap.resize(count);
    m_position.resize(count);
    for (size_t i = 0; i < count; ++i)
        place(i, entryOf(int(i)));
    // Bottom-up: every node above the leaves sinks into the heaps below it.
    for (size_t slot = count / kChildren + 1; slot-- > 0;)
        if (slot < count)
            sink(slot, m_heap[slot]);
}

void CollapseQueue::update(int edge)
{
    if (size_t(edge) >= m_position.size())
        m_position.resize(size_t(edge) + 1, -1);
    const Entry entry = entryOf(edge);
    const int slot = m_position[size_t(edge)];
    if (slot >= 0) {
        settle(size_t(slot), entry);
        return;
    }
    m_heap.push_back(entry);
    settle(m_heap.size() - 1, entry);
}

void CollapseQueue::remove(int edge)
{
    if (!contains(edge))
        return;
    const size_t slot = size_t(m_position[size_t(edge)]);
    m_position[size_t(edge)] = -1;
    const Entry last = m_heap.back();
    m_heap.pop_back();
    if (slot < m_heap.size())
        settle(slot, last);
}

int CollapseQueue::pop()
{
    const int top = m_heap.front().edge;
    remove(top);
    return top;
}

void CollapseQueue::settle(size_t slot, const Entry entry)
{
    // Up while the parent comes later, then down while a child comes earlier.
    while (slot > 0) {
        const size_t parent = (slot - 1) / kChildren;
        if (!entry.before(m_heap[parent]))
            break;
        place(slot, m_heap[parent]);
        slot = parent;
    }
    sink(slot, entry);
}

void CollapseQueue::sink(size_t slot, const Entry entry)
{
    const size_t count = m_heap.size();
    for (;;) {
        const size_t first = kChildren * slot + 1;
        if (first >= count)
            break;
        size_t best = first;
        const size_t end = std::min(first + kChildren, count);
        for (size_t child = first + 1; child < end; ++child)
            if (m_heap[child].before(m_heap[best]))
                best = child;
        if (!m_heap[best].before(entry))
            break;
        place(slot, m_heap[best]);
        slot = best;
    }
    place(slot, entry);
}

// --- DecimationState ---

void DecimationState::run(int targetFaces)
{
    target = targetFaces;
    // Every step below indexes vertices by the face corners: a face read from a file with a
    // repeated or out-of-range index must not get that far.
    if (hasInvalidFace(*mesh))
        mesh->removeInvalidFaces();
    setUp();
    while (!queue.empty() && !(target > 0 && liveFaces <= target)) {
        // A refused collapse leaves the edge out until a neighbouring collapse recomputes it.
        const int edge = queue.pop();
        // The cheapest edge left is most often the next one popped: its record loads while this
        // collapse runs.
        upcoming = queue.empty() ? -1 : queue.front();
        if (upcoming >= 0)
            __builtin_prefetch(&mesh->edges[size_t(upcoming)]);
        if (mesh->edges[edge].firstVertex >= 0)
            collapse(edge);
    }
    upcoming = -1;
    finish();
}

void DecimationState::setUp()
{
    ntk::Mesh& m = *mesh;
    m.computeVertexFaces();
    m.computeEdges();
    m.computeFaceNormals();

    const std::size_t vertexCount = m.vertices.size();
    inputFaceStart.assign(vertexCount + 1, 0);
    for (std::size_t v = 0; v < vertexCount; ++v)
        inputFaceStart[v + 1] = inputFaceStart[v] + static_cast<int>(m.vertexFaces[v].size());
    inputFaces.resize(size_t(inputFaceStart[vertexCount]));
    for (std::size_t v = 0; v < vertexCount; ++v)
        std::copy(m.vertexFaces[v].begin(), m.vertexFaces[v].end(), inputFaces.begin() + inputFaceStart[v]);

    merged.clear();
    mergedChained = true;
    nextMerged.assign(vertexCount, -1);
    lastMerged.resize(vertexCount);
    for (std::size_t i = 0; i < vertexCount; ++i)
        lastMerged[i] = static_cast<int>(i);
    absorbed.assign(vertexCount, 0);
    vertexMark.assign(vertexCount, 0);
    markCounter = 0;
    liveFaces = static_cast<int>(m.faces.size());
    stampCounter = 0;

    quadrics.assign(vertexCount, Quadric());
    for (std::size_t f = 0; f < m.faces.size(); ++f) {
        const cv::Point3f& n = m.faceNormals[f];
        if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z))
            continue;
        float p[3], normal[3];
        toArray(m.vertices[m.faces[f][0]], p);
        toArray(n, normal);
        Quadric q = Quadric::fromPlane(p, normal);
        q *= kAreaScale * std::max(double(m.faceArea(static_cast<int>(f))), kMinArea);
        for (int corner = 0; corner < 3; ++corner)
            quadrics[m.faces[f][corner]] += q;
    }

    // Open boundaries: a plane through the edge, perpendicular to its face, holds the border in
    // place.
    for (const ntk::MeshEdge& e : m.edges) {
        if (e.secondFace >= 0 || e.firstFace < 0)
            continue;
        const cv::Point3f edgeVector = m.vertices[e.firstVertex] - m.vertices[e.secondVertex];
        const cv::Point3f planeNormal = edgeVector.cross(m.faceNormals[e.firstFace]);
        const float length = std::sqrt(planeNormal.dot(planeNormal));
        if (!(length > 0) || !std::isfinite(length))
            continue;
        float p[3], normal[3];
        toArray(m.vertices[e.firstVertex], p);
        toArray(planeNormal * (1.f / length), normal);
        Quadric q = Quadric::fromPlane(p, normal);
        q *= kAreaScale;
        quadrics[e.firstVertex] += q;
        quadrics[e.secondVertex] += q;
    }

    candidates.assign(m.edges.size(), CollapseCandidate());
    for (std::size_t e = 0; e < m.edges.size(); ++e)
        computeCandidate(static_cast<int>(e));
    queue.assign(static_cast<int>(m.edges.size()));
}

void DecimationState::computeCandidate(int edge)
{
    ntk::Mesh& m = *mesh;
    ntk::MeshEdge& e = m.edges[edge];
    const int a = e.firstVertex, b = e.secondVertex;
    Quadric q = quadrics[a];
    q += quadrics[b];

    CollapseCandidate& candidate = candidates[edge];
    float position[3];
    double error = 0;
    if (!q.optimalPoint(position, error)) {
        float pa[3], pb[3];
        toArray(m.vertices[a], pa);
        toArray(m.vertices[b], pb);
        for (int k = 0; k < 3; ++k)
            position[k] = (pa[k] + pb[k]) * 0.5f;
        error = q.evaluate(position);
        const double errorA = q.evaluate(pa);
        const double errorB = q.evaluate(pb);
        if (error > errorA && errorB > errorA) {
            std::copy(pa, pa + 3, position);
            error = errorA;
        }
        if (error > errorB && errorA > errorB) {
            std::copy(pb, pb + 3, position);
            error = errorB;
        }
    }
    error = std::max(error, kMinError);

    // Penalise collapses that leave thin triangles around the new vertex.
    const cv::Point3f p(position[0], position[1], position[2]);
    error /= double(qualityPenaltyAround(a, b, e.firstFace, e.secondFace, p));

    std::copy(position, position + 3, candidate.position);
    candidate.error = error;
    candidate.stamp = ++stampCounter;
}

float DecimationState::qualityPenaltyAround(int a, int b, int f, int g, const cv::Point3f& p) const
{
    // A quality at or above the cap (or NaN) leaves the result at the cap, whatever its value.
    constexpr double kCapBound = 1.03 * double(kMaxQualityPenalty);
    const ntk::Mesh& m = *mesh;
    const auto corner = [&](int v) -> const cv::Point3f& { return v == a || v == b ? p : m.vertices[size_t(v)]; };
    float worst = std::numeric_limits<float>::max();
    for (int face : m.vertexFaces[size_t(a)]) {
        if (face == f || face == g)
            continue;
        const ntk::Face& tri = m.faces[size_t(face)];
        worst = std::min(worst, ntk::triangleQuality(corner(tri[0]), corner(tri[1]), corner(tri[2]),
                                                     kMaxQualityPenalty, kCapBound));
    }
    for (int face : m.vertexFaces[size_t(b)]) {
        if (face == f || face == g)
            continue;
        const ntk::Face& tri = m.faces[size_t(face)];
        // A face on both endpoints was measured among a's (a NaN quality is never the minimum,
        // so the order does not matter).
        if (tri[0] == a || tri[1] == a || tri[2] == a)
            continue;
        worst = std::min(worst, ntk::triangleQuality(corner(tri[0]), corner(tri[1]), corner(tri[2]),
                                                     kMaxQualityPenalty, kCapBound));
    }
    return std::min(kMaxQualityPenalty, worst);
}

void DecimationState::pushCandidate(int edge)
{
    computeCandidate(edge);
    queue.update(edge);
}

int DecimationState::thirdVertex(int face, int a, int b) const
{
    if (face < 0)
        return -1;
    const ntk::Face& f = mesh->faces[face];
    if (!f.isValid())
        return -1;
    for (int corner = 0; corner < 3; ++corner) {
        if (f[corner] != a && f[corner] != b)
            return f[corner];
    }
    return -1;
}

bool DecimationState::passesFoldOverTest(int a, int b, int f, int g, const cv::Point3f& p) const
{
    constexpr double kClearMargin2 = 4.0 * double(kFoldOverMargin) * double(kFoldOverMargin);
    const ntk::Mesh& m = *mesh;
    for (int moving : {a, b}) {
        for (int face : m.vertexFaces[moving]) {
            if (face == f || face == g)
                continue;
            const ntk::Face& tri = m.faces[face];
            int corner = 0;
            while (corner < 3 && tri[corner] != moving)
                ++corner;
            if (corner == 3)
                continue;
            const cv::Point3f v = m.vertices[moving];
            const cv::Point3f u = m.vertices[tri[(corner + 1) % 3]];
            const cv::Point3f w = m.vertices[tri[(corner + 2) % 3]];
            // H: the part of V - U perpendicular to the line U-W, pointing from that line to V.
            const cv::Point3d uw(w - u), uv(v - u), up(p - u);
            const double uwLength2 = uw.dot(uw);
            if (!(uwLength2 > 0))
                return false;
            const cv::Point3d h = uv - uw * (uv.dot(uw) / uwLength2);
            // Plainly on the right side (a cosine of more than twice the margin), or on the wrong
            // one: no need for the lengths.
            const double side = up.dot(h);
            if (!(side > 0) && !std::isnan(side))
                return false;
            const double up2 = up.dot(up), h2 = h.dot(h);
            if (up2 > 0 && h2 > 0 && side * side > kClearMargin2 * up2 * h2)
                continue;
            const double hLength = std::sqrt(h2);
            const double upLength = std::sqrt(up2);
            if (!(hLength > 0) || !(upLength > 0))
                return false;
            if (!(side / (upLength * hLength) > kFoldOverMargin))
                return false;
        }
    }
    return true;
}

bool DecimationState::passesLinkCondition(int a, int b, int c, int d) const
{
    const ntk::Mesh& m = *mesh;
    if (vertexMark.size() < m.vertices.size())
        vertexMark.resize(m.vertices.size(), 0);
    if (markCounter > std::numeric_limits<std::uint32_t>::max() - 2) {
        std::fill(vertexMark.begin(), vertexMark.end(), 0);
        markCounter = 0;
    }
    // Neighbours of a are marked `neighbour`, and those also around b `common` once counted.
    const std::uint32_t neighbour = ++markCounter;
    const std::uint32_t common = ++markCounter;
    for (int e : m.vertexEdges[size_t(a)]) {
        const ntk::MeshEdge& edge = m.edges[size_t(e)];
        const int other = edge.firstVertex == a ? edge.secondVertex : edge.firstVertex;
        if (other != b)
            vertexMark[size_t(other)] = neighbour;
    }
    const int expected = (c >= 0 ? 1 : 0) + (d >= 0 ? 1 : 0);
    int shared = 0;
    for (int e : m.vertexEdges[size_t(b)]) {
        const ntk::MeshEdge& edge = m.edges[size_t(e)];
        const int other = edge.firstVertex == b ? edge.secondVertex : edge.firstVertex;
        if (other != a && vertexMark[size_t(other)] == neighbour) {
            vertexMark[size_t(other)] = common;
            if (++shared > expected)
                return false;
        }
    }
    return shared == expected;
}

void DecimationState::removeFace(int face)
{
    if (face < 0)
        return;
    ntk::Face& f = mesh->faces[face];
    if (!f.isValid())
        return;
    for (int corner = 0; corner < 3; ++corner)
        erase(mesh->vertexFaces[f[corner]], face);
    f[0] = -1;
    --liveFaces;
}

void DecimationState::removeEdge(int edge)
{
    ntk::MeshEdge& e = mesh->edges[edge];
    if (e.firstVertex < 0)
        return;
    erase(mesh->vertexEdges[e.firstVertex], edge);
    erase(mesh->vertexEdges[e.secondVertex], edge);
    e.firstVertex = -1;
    queue.remove(edge);
}

// Sets the edge's faces to those common to both endpoints (at most two, smaller index first),
// or removes the edge when there is none.
void DecimationState::recomputeEdgeFaces(int edge)
{
    ntk::Mesh& m = *mesh;
    ntk::MeshEdge& e = m.edges[edge];
    const std::vector<int>& facesOfFirst = m.vertexFaces[e.firstVertex];
    const std::vector<int>& facesOfSecond = m.vertexFaces[e.secondVertex];
    int first = -1, second = -1;
    for (int f : facesOfFirst) {
        if (!contains(facesOfSecond, f))
            continue;
        if (first < 0)
            first = f;
        else if (f != first)
            second = f;
    }
    if (facesOfFirst.empty() || first < 0) {
        removeEdge(edge);
        return;
    }
    if (second >= 0 && second < first)
        std::swap(first, second);
    e.firstFace = first;
    e.secondFace = second;
}

bool DecimationState::collapse(int edge)
{
    ntk::Mesh& m = *mesh;
    const ntk::MeshEdge e = m.edges[edge];
    const int a = e.firstVertex, b = e.secondVertex;
    const int f = e.firstFace, g = e.secondFace;
    const CollapseCandidate& candidate = candidates[edge];
    const cv::Point3f p(candidate.position[0], candidate.position[1], candidate.position[2]);

    const int c = thirdVertex(f, a, b);
    const int d = thirdVertex(g, a, b);
    if (!passesFoldOverTest(a, b, f, g, p) || !passesLinkCondition(a, b, c, d))
        return false;

    // Every edge around a and b gets a new candidate below: start loading the records that takes
    // while the collapse edits the faces (the edges themselves are in cache from the link test).
    for (int v : {a, b}) {
        for (int x : m.vertexEdges[size_t(v)]) {
            const ntk::MeshEdge& edgeOfV = m.edges[size_t(x)];
            const int other = edgeOfV.firstVertex == v ? edgeOfV.secondVertex : edgeOfV.firstVertex;
            const char* quadric = reinterpret_cast<const char*>(&quadrics[size_t(other)]);
            __builtin_prefetch(quadric);
            __builtin_prefetch(quadric + sizeof(Quadric) - 1);
            __builtin_prefetch(&m.vertexFaces[size_t(other)]);
            __builtin_prefetch(&candidates[size_t(x)], 1);
        }
    }

    removeEdge(edge);
    m.vertices[a] = p;
    m.vertices[b] = cv::Point3f(kNaN, kNaN, kNaN);
    quadrics[a] += quadrics[b];
    removeFace(f);
    removeFace(g);

    mergeLists(a, b);

    for (int face : m.vertexFaces[b]) {
        ntk::Face& tri = m.faces[face];
        if (!tri.isValid())
            continue;
        for (int corner = 0; corner < 3; ++corner) {
            if (tri[corner] == b)
                tri[corner] = a;
        }
        if (!contains(m.vertexFaces[a], face))
            m.vertexFaces[a].push_back(face);
    }

    const auto otherEnd = [&m](int edgeIndex, int vertex) {
        const ntk::MeshEdge& x = m.edges[edgeIndex];
        return x.firstVertex == vertex ? x.secondVertex : x.firstVertex;
    };

    // The next collapse's endpoints: their lists' headers now, the lists at the end.
    if (upcoming >= 0 && m.edges[size_t(upcoming)].firstVertex >= 0) {
        for (int v : {m.edges[size_t(upcoming)].firstVertex, m.edges[size_t(upcoming)].secondVertex}) {
            __builtin_prefetch(&m.vertexFaces[size_t(v)]);
            __builtin_prefetch(&m.vertexEdges[size_t(v)]);
            __builtin_prefetch(&m.vertices[size_t(v)]);
        }
    }

    // Each candidate recomputed below reads the faces around its far end and their corners,
    // records scattered over the mesh: the far ends are listed in the order the loops take them,
    // and each one's face list, faces and corners are asked for a few edges before its turn.
    farEnds.clear();
    for (int v : {a, b}) {
        for (int x : m.vertexEdges[size_t(v)])
            farEnds.push_back(m.edges[size_t(x)].firstVertex < 0 ? -1 : otherEnd(x, v));
    }
    const auto prefetchAhead = [this, &m](std::size_t turn) {
        constexpr std::size_t kListsAhead = 3, kFacesAhead = 2, kCornersAhead = 1;
        if (turn + kListsAhead < farEnds.size() && farEnds[turn + kListsAhead] >= 0)
            __builtin_prefetch(m.vertexFaces[size_t(farEnds[turn + kListsAhead])].data());
        if (turn + kFacesAhead < farEnds.size() && farEnds[turn + kFacesAhead] >= 0) {
            for (int face : m.vertexFaces[size_t(farEnds[turn + kFacesAhead])])
                __builtin_prefetch(&m.faces[size_t(face)]);
        }
        if (turn + kCornersAhead < farEnds.size() && farEnds[turn + kCornersAhead] >= 0) {
            for (int face : m.vertexFaces[size_t(farEnds[turn + kCornersAhead])]) {
                const ntk::Face& tri = m.faces[size_t(face)];
                for (int corner = 0; corner < 3; ++corner) {
                    if (tri[corner] >= 0)
                        __builtin_prefetch(&m.vertices[size_t(tri[corner])]);
                }
            }
        }
    };
    std::size_t turn = 0;
    for (std::size_t first = 0; first < 3 && first < farEnds.size(); ++first)
        if (farEnds[first] >= 0)
            __builtin_prefetch(m.vertexFaces[size_t(farEnds[first])].data());

    edgeScratch.assign(m.vertexEdges[a].begin(), m.vertexEdges[a].end());
    for (int x : edgeScratch) {
        prefetchAhead(turn++);
        if (m.edges[x].firstVertex < 0)
            continue;
        const int other = otherEnd(x, a);
        if ((c >= 0 && other == c) || (d >= 0 && other == d)) {
            recomputeEdgeFaces(x);
            if (m.edges[x].firstVertex < 0)
                continue;
        }
        m.edges[x].length = float(cv::norm(m.vertices[m.edges[x].firstVertex] - m.vertices[m.edges[x].secondVertex]));
        pushCandidate(x);
    }

    edgeScratch.assign(m.vertexEdges[b].begin(), m.vertexEdges[b].end());
    for (int x : edgeScratch) {
        prefetchAhead(turn++);
        ntk::MeshEdge& edgeOfB = m.edges[x];
        if (edgeOfB.firstVertex < 0)
            continue;
        const int other = otherEnd(x, b);
        if ((c >= 0 && other == c) || (d >= 0 && other == d)) {
            removeEdge(x);
            continue;
        }
        if (edgeOfB.firstVertex == b)
            edgeOfB.firstVertex = a;
        else
            edgeOfB.secondVertex = a;
        if (!contains(m.vertexEdges[a], x))
            m.vertexEdges[a].push_back(x);
        edgeOfB.length = float(cv::norm(m.vertices[edgeOfB.firstVertex] - m.vertices[edgeOfB.secondVertex]));
        pushCandidate(x);
    }

    m.vertexFaces[b].clear();
    m.vertexEdges[b].clear();
    if (upcoming >= 0 && m.edges[size_t(upcoming)].firstVertex >= 0) {
        for (int v : {m.edges[size_t(upcoming)].firstVertex, m.edges[size_t(upcoming)].secondVertex}) {
            __builtin_prefetch(m.vertexFaces[size_t(v)].data());
            __builtin_prefetch(m.vertexEdges[size_t(v)].data());
        }
    }
    return true;
}

void DecimationState::mergeLists(int a, int b)
{
    // Two live vertices have disjoint lists, and b's joins the end of a's. A mesh with an edge
    // on more than two faces can collapse an edge onto itself or onto a merged vertex: from then
    // on the lists are kept apart and only the vertices a does not have yet join it.
    if (mergedChained && (a == b || absorbed[size_t(a)] || absorbed[size_t(b)]))
        unchainMerged();
    if (mergedChained) {
        nextMerged[size_t(lastMerged[size_t(a)])] = b;
        lastMerged[size_t(a)] = lastMerged[size_t(b)];
        absorbed[size_t(b)] = 1;
        return;
    }
    for (int v : merged[size_t(b)]) {
        if (!contains(merged[size_t(a)], v))
            merged[size_t(a)].push_back(v);
    }
}

void DecimationState::unchainMerged()
{
    // A merged vertex's list is the chain from it to the end its list had when it was merged.
    merged.assign(nextMerged.size(), {});
    for (std::size_t i = 0; i < nextMerged.size(); ++i) {
        const int last = lastMerged[i];
        for (int v = static_cast<int>(i);; v = nextMerged[size_t(v)]) {
            merged[i].push_back(v);
            if (v == last)
                break;
        }
    }
    mergedChained = false;
}

void DecimationState::finish()
{
    std::vector<int> newIndex;
    // Drops the NaN vertices, re-indexes the faces and drops the removed and degenerate ones; the
    // adjacency tables are emptied on the way.
    mesh->removeInvalidVertices(&newIndex);
    std::vector<std::vector<int>> kept;
    kept.reserve(mesh->vertices.size());
    for (std::size_t i = 0; i < newIndex.size() && i < nextMerged.size(); ++i) {
        if (newIndex[i] < 0)
            continue;
        if (!mergedChained) {
            kept.push_back(std::move(merged[i]));
            continue;
        }
        std::vector<int>& list = kept.emplace_back();
        for (int v = static_cast<int>(i); v >= 0; v = nextMerged[size_t(v)])
            list.push_back(v);
    }
    merged.swap(kept);
    mergedChained = false;
}

} // namespace marv
