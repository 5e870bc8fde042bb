/*
 * Cutting is one pass through refine: faces are sorted by how many corners lie below the plane,
 * crossing faces are split through cutEdge, fillEdgeLoops turns the cut outlines into caps, small
 * or enclosed pieces are marked invalid, and engrave presses the text into the cap with the most
 * faces. m_edgeMap and m_cutVertices are filled by cutEdge; the loop walk empties the second.
 * Between the cut and the final sweep vertices are appended but not removed, because faces, caps
 * and dropped loops refer to them by index. A failed engraving puts back the copy taken at the
 * start.
 */
#include "plane_cut.h"

#include "mesh_renderer.h"
#include "mesh_subdivision.h"

#include <ntk/image/image_helpers.h>
#include <ntk/image/opencv_image_codecs.h>
#include <ntk/image/pixel_conversions.h>
#include <ntk/mesh/mesh.h>
#include <ntk/mesh/mesh_face_patch.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

const cv::Vec3b kCutColor(127, 127, 127);
// Edges closer to horizontal than this (in y) are cut at their midpoint.
constexpr float kFlatEdge = 1e-7f;
// Compared with cross(), which is twice a triangle's area, so collinear and reflex corners are not
// taken as ears.
constexpr double kMinEarArea = 1e-15;
// Text raster: Hershey triplex at this scale, drawn thick, blurred, then drawn thin on top.
constexpr double kFontScale = 1.5;
constexpr int kThickStroke = 4;
constexpr int kThinStroke = 1;
constexpr double kBlurSigma = 5.5;
// The mask of the cap is eroded this many times so that the text keeps off the cap's border.
constexpr int kMaskErosions = 13;
constexpr double kGainParameter = 0.4;

// The gain curve that shapes the blurred text's flanks. The blur can leave values a hair above
// full scale, which would take the power of a negative number: t is clamped to 0..1.
double gain(double t, double parameter)
{
    t = std::clamp(t, 0.0, 1.0);
    const double e = 1.0 - std::clamp(parameter, 1e-5, 0.99999);
    // The two halves meet at 0.5. With parameter 0.4, e is 0.6: t = 0.25 gives 0.5 * 0.5^0.6,
    // about 0.33, and t = 0.75 gives about 0.67, so the curve is steep at both ends and flatter in
    // the middle.
    if (t <= 0.5)
        return 0.5 * std::pow(2.0 * t, e);
    return 1.0 - 0.5 * std::pow(2.0 * (1.0 - t), e);
}

// Twice the signed area of the triangle o, a, b: positive when it runs counter-clockwise, zero
// when the points are collinear.
double cross(const cv::Point2d& o, const cv::Point2d& a, const cv::Point2d& b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// The face list has changed since any earlier topology was computed, so that is discarded first.
// Existing face labels are overwritten with 0.
void computeComponents(ntk::Mesh& mesh, std::vector<ntk::MeshFacePatch>& components)
{
    mesh.invalidateTopology();
    mesh.computeFaceNeighbors();
    mesh.faceLabels.assign(mesh.faces.size(), 0);
    components.clear();
    mesh.connectedFaceComponents(components);
}

} // namespace

PlaneCut::PlaneCut() = default;

PlaneCut::~PlaneCut() = default;

// Returns the index of the vertex where edge a-b meets the plane, creating it on first use. The
// key ignores direction, so two faces sharing the edge get the same vertex; without that the cut
// outline would fall apart into unconnected segments.
int PlaneCut::cutEdge(ntk::Mesh& mesh, int a, int b, float height)
{
    const std::pair<int, int> key(std::min(a, b), std::max(a, b));
    const auto found = m_edgeMap.find(key);
    if (found != m_edgeMap.end())
        return found->second;
    const cv::Point3f pa = mesh.vertices[a], pb = mesh.vertices[b];
    const float h = pa.y - pb.y;
    cv::Point3f p;
    if (std::abs(h) <= kFlatEdge) {
        p = cv::Point3f((pa.x + pb.x) / 2, height, (pa.z + pb.z) / 2);
    } else {
        // t is zero or negative when a is above the plane and b below. With pa.y = 0.02, pb.y =
        // -0.01 and height 0, h is 0.03 and t is -0.67, so p lies two thirds of the way from a to
        // b.
        const float t = (height - pa.y) / h;
        p = pa + t * (pa - pb);
    }
    const bool colored = mesh.hasColors();
    mesh.vertices.push_back(p);
    if (colored)
        mesh.colors.push_back(kCutColor);
    const int index = static_cast<int>(mesh.vertices.size()) - 1;
    m_edgeMap.emplace(key, index);
    m_cutVertices.insert(index);
    return index;
}

// Clips one ear at a time, so a simple loop of n vertices gives n - 2 faces. For a square 0, 1, 2,
// 3 the first ear is (3, 0, 1), which removes vertex 0, and the second is (2, 3, 1).
std::vector<ntk::Face> PlaneCut::triangulateLoop(const ntk::Mesh& mesh, const std::vector<int>& input)
{
    std::vector<ntk::Face> faces;
    if (input.size() <= 3)
        return faces;
    std::vector<int> loop = input;
    double area = 0;
    for (std::size_t i = 0; i < loop.size(); ++i) {
        const cv::Point3f& prev = mesh.vertices[loop[(i + loop.size() - 1) % loop.size()]];
        const cv::Point3f& cur = mesh.vertices[loop[i]];
        area += 0.5 * (double(prev.x) * cur.z - double(cur.x) * prev.z);
    }
    // The sum above is the signed area in (x, z). A clockwise loop is reversed because the ear
    // test takes positive corners as convex.
    if (!(area > 0))
        std::reverse(loop.begin(), loop.end());
    const auto point = [&mesh](int v) { return cv::Point2d(mesh.vertices[v].x, mesh.vertices[v].z); };

    int n = static_cast<int>(loop.size());
    int j = n - 1;
    int failures = 0;
    // Two full rounds without an ear end the loop, which keeps degenerate or self-crossing
    // outlines from running forever; the faces found so far are returned.
    while (loop.size() > 2 && failures < 2 * n) {
        const int a = j, b = (j + 1) % n, c = (j + 2) % n;
        const cv::Point2d A = point(loop[a]), B = point(loop[b]), C = point(loop[c]);
        bool ear = cross(A, B, C) >= kMinEarArea;
        for (int k = 0; ear && k < n; ++k) {
            if (k == a || k == b || k == c)
                continue;
            const cv::Point2d P = point(loop[k]);
            // A loop vertex inside the candidate triangle or on its border blocks the ear, since
            // clipping would cover part of the outline.
            if (cross(B, C, P) >= 0 && cross(A, B, P) >= 0 && cross(C, A, P) >= 0)
                ear = false;
        }
        if (ear) {
            faces.emplace_back(loop[a], loop[b], loop[c]);
            loop.erase(loop.begin() + b);
            failures = 0;
        }
        n = static_cast<int>(loop.size());
        ++failures;
        j = n > 0 ? (j + 1) % n : 0;
    }
    return faces;
}

void PlaneCut::fillEdgeLoops(ntk::Mesh& mesh, std::size_t firstNewFace, std::vector<std::vector<ntk::Face>>& caps,
                             std::set<int>& droppedLoopVertices) const
{
    std::vector<ntk::MeshFacePatch> components;
    computeComponents(mesh, components);

    // Holds the split faces alone but all vertices, so indices match those of the mesh. An edge
    // joining two cut vertices here is a segment of the cut outline.
    ntk::Mesh working;
    working.vertices = mesh.vertices;
    working.faces.assign(mesh.faces.begin() + std::ptrdiff_t(firstNewFace), mesh.faces.end());
    working.computeEdges();

    struct Loop
    {
        std::vector<int> vertices;
        std::vector<cv::Point2f> polygon;
        int component = -1;
    };
    std::vector<Loop> loops;
    while (!m_cutVertices.empty()) {
        const int start = *m_cutVertices.begin();
        int current = start, previous = start;
        std::vector<int> loop;
        bool closed = false;
        // Walks from cut vertex to cut vertex, removing visited ones from the set. The start stays
        // in the set until the walk ends. A chain that runs out of neighbours before returning to
        // the start is open and gets no cap.
        while (true) {
            loop.push_back(current);
            int next = -1;
            for (int e : working.vertexEdges[current]) {
                const ntk::MeshEdge& edge = working.edges[e];
                for (int w : {edge.firstVertex, edge.secondVertex}) {
                    // Excluding the previous vertex stops the walk from turning straight back, so
                    // going out and back along one segment does not count as a closed loop.
                    if (w >= 0 && w != current && w != previous && (w == start || m_cutVertices.count(w))) {
                        next = w;
                        break;
                    }
                }
                if (next >= 0)
                    break;
            }
            if (next < 0)
                break;
            if (next == start) {
                closed = true;
                break;
            }
            m_cutVertices.erase(next);
            previous = current;
            current = next;
        }
        if (closed) {
            Loop l;
            l.vertices = loop;
            for (int v : loop)
                l.polygon.emplace_back(mesh.vertices[v].x, mesh.vertices[v].z);
            for (std::size_t c = 0; c < components.size(); ++c) {
                if (components[c].vertices.count(loop.front())) {
                    l.component = static_cast<int>(c);
                    break;
                }
            }
            loops.push_back(std::move(l));
        }
        m_cutVertices.erase(start);
    }

    // A loop lying wholly within a loop of another component gets no cap; one of its vertices is
    // remembered so that refine can drop the piece it belongs to. Points on the border count as
    // inside, as pointPolygonTest returns 0 there. Loops of the same component are not compared.
    for (std::size_t i = 0; i < loops.size(); ++i) {
        bool inside = false;
        for (std::size_t j = 0; j < loops.size() && !inside; ++j) {
            if (i == j || loops[i].component == loops[j].component)
                continue;
            inside = std::all_of(loops[i].polygon.begin(), loops[i].polygon.end(), [&](const cv::Point2f& p) {
                return cv::pointPolygonTest(loops[j].polygon, p, false) >= 0;
            });
        }
        if (inside)
            droppedLoopVertices.insert(loops[i].vertices.front());
        else
            caps.push_back(triangulateLoop(mesh, loops[i].vertices));
    }
}

void PlaneCut::refine(ntk::Mesh& mesh)
{
    m_error.clear();
    m_text = getParameter("plane_cut_text", QString::fromUtf8(m_text)).toString().toUtf8();
    const float height = getParameter("plane_cut_ymin", 0.f).toFloat();
    // Vertex indices of an earlier mesh mean nothing for this one.
    m_edgeMap.clear();
    m_cutVertices.clear();
    // Only a failed engraving needs the untouched mesh, so the copy is skipped when there is no
    // text.
    const ntk::Mesh original = m_text.isEmpty() ? ntk::Mesh() : mesh;

    ntk::StepTimer timer("plane cut", 1);
    mesh.removeNonManifoldFaces();
    timer.markStep("non manifold");

    std::vector<ntk::Face> kept, oneAbove, oneBelow;
    kept.reserve(mesh.faces.size() / 2);
    oneAbove.reserve(mesh.faces.size() / 10);
    oneBelow.reserve(mesh.faces.size() / 10);
    const auto below = [&mesh, height](int v) { return height > mesh.vertices[v].y; };
    // Faces with three corners below are left out of all lists and so disappear. With height 0 and
    // y values 0.01, 0 and -0.01, one corner is below and the face goes to oneBelow.
    for (const ntk::Face& f : mesh.faces) {
        const int count = int(below(f[0])) + int(below(f[1])) + int(below(f[2]));
        if (count == 0)
            kept.push_back(f);
        else if (count == 2)
            oneAbove.push_back(f);
        else if (count == 1)
            oneBelow.push_back(f);
    }
    timer.markStep("filter in/out");

    std::vector<ntk::Face> added;
    for (const ntk::Face& f : oneAbove) {
        int k = 0;
        while (below(f[k]))
            ++k;
        // The corners are rotated, not swapped, so the smaller triangle keeps the winding of f.
        const int p = f[k], q = f[(k + 1) % 3], r = f[(k + 2) % 3];
        const int pq = cutEdge(mesh, p, q, height);
        const int pr = cutEdge(mesh, p, r, height);
        added.emplace_back(p, pq, pr);
    }
    for (const ntk::Face& f : oneBelow) {
        int k = 0;
        while (!below(f[k]))
            ++k;
        const int b = f[k], u = f[(k + 1) % 3], v = f[(k + 2) % 3];
        const int bu = cutEdge(mesh, b, u, height);
        const int bv = cutEdge(mesh, b, v, height);
        // What remains above the plane is the quad bu, u, v, bv, split in two with the winding of
        // f.
        added.emplace_back(u, v, bu);
        added.emplace_back(v, bv, bu);
    }
    timer.markStep("cut faces");

    // The split faces must follow the kept ones: kept.size() is passed on as the index of the
    // first split face. Per-face texture coordinates and normals no longer match this list and are
    // cleared.
    mesh.faces = kept;
    mesh.faces.insert(mesh.faces.end(), added.begin(), added.end());
    mesh.faceTexcoords.clear();
    mesh.faceNormals.clear();

    std::vector<std::vector<ntk::Face>> caps;
    std::set<int> droppedLoopVertices;
    fillEdgeLoops(mesh, kept.size(), caps, droppedLoopVertices);
    // caps.size() stands for no cap found. Size means the number of faces here, not the area, and
    // the first of equals wins.
    std::size_t largest = caps.size();
    for (std::size_t i = 0; i < caps.size(); ++i)
        if (largest == caps.size() || caps[i].size() > caps[largest].size())
            largest = i;
    const bool engraving = !m_text.isEmpty() && largest < caps.size() && !caps[largest].empty();
    // The cap to be engraved is held back, since engrave adds a finely subdivided version of it.
    for (std::size_t i = 0; i < caps.size(); ++i)
        if (!(engraving && i == largest))
            mesh.faces.insert(mesh.faces.end(), caps[i].begin(), caps[i].end());
    timer.markStep("fill edge loops");

    std::vector<ntk::MeshFacePatch> components;
    computeComponents(mesh, components);
    std::size_t biggest = 0;
    for (std::size_t i = 1; i < components.size(); ++i)
        if (components[i].faces.size() > components[biggest].faces.size())
            biggest = i;
    const double biggestCount = components.empty() ? 0.0 : double(components[biggest].faces.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
        const ntk::MeshFacePatch& piece = components[i];
        // If the biggest piece has 20000 faces, a piece of 150 is dropped and one of 250 stays.
        // The biggest passes this test regardless, but can still go for lying inside another.
        const bool bigEnough = i == biggest || double(piece.faces.size()) > kMinPieceRatio * biggestCount;
        bool insideAnother = false;
        for (int v : droppedLoopVertices)
            insideAnother = insideAnother || piece.vertices.count(v) > 0;
        if (bigEnough && !insideAnother)
            continue;
        // Marked rather than erased, because the face numbers stored in the other pieces must stay
        // valid until the loop is done.
        for (int f : piece.faces)
            mesh.faces[f][0] = -1;
    }

    // Has to run before vertices are removed below, as the cap's faces index the current vertex
    // list.
    if (engraving && !engrave(mesh, caps[largest])) {
        mesh = original;
        return;
    }
    mesh.removeInvalidFaces();
    mesh.removeNanVertices();
    // A face that used a NaN vertex now holds a negative index: drop it too.
    mesh.removeInvalidFaces();
    timer.markStep("connected components");
    mesh.computeVertexNormals();
}

bool PlaneCut::engrave(ntk::Mesh& mesh, const std::vector<ntk::Face>& capFaces)
{
    ntk::Mesh cap;
    cap.vertices = mesh.vertices;
    cap.faces = capFaces;
    // The extents measured below must cover the cap alone, not the whole model.
    cap.removeUnreferencedVertices();
    MeshSubdivision subdivide;
    // The text is formed by moving vertices, so their spacing limits its detail. The face budget
    // can stop the splitting earlier and leave longer edges on a large cap.
    subdivide.maxEdgeLength = kCapEdgeLength;
    subdivide.splitAllEdges = true;
    subdivide.faceBudget = kCapFaceBudget;
    subdivide(cap);
    cap.normals.clear();
    cap.computeVertexNormals();
    cap.colors.assign(cap.vertices.size(), kCutColor);

    float x0 = INFINITY, z0 = INFINITY, x1 = -INFINITY, z1 = -INFINITY;
    for (const cv::Point3f& v : cap.vertices) {
        x0 = std::min(x0, v.x);
        x1 = std::max(x1, v.x);
        z0 = std::min(z0, v.z);
        z1 = std::max(z1, v.z);
    }
    const float extentX = x1 - x0, extentZ = z1 - z0;
    const float big = std::max(extentX, extentZ), small = std::min(extentX, extentZ);
    const bool rotated = extentX < extentZ;
    // The longer side is laid along the image's columns. A cap of 0.08 by 0.05 m gives 8000 pixels
    // per metre and a raster of about 640 by 400, so a pixel is 0.125 mm.
    const double scale = kRasterSize / double(big);
    const int W = static_cast<int>(scale * big), H = static_cast<int>(scale * small);
    // A cap without extent along x or z has no raster to engrave into: it goes in plain.
    if (!(big > 0) || !(small > 0) || W <= 0 || H <= 0 || !std::isfinite(scale)) {
        mesh.merge(cap);
        mesh.removeDuplicateFaces();
        return true;
    }

    const std::string text = m_text.toStdString();
    cv::Mat1f textImage(H, W, 0.f);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_TRIPLEX, kFontScale, kThickStroke, &baseline);
    // Centres the text. Text 700 pixels wide on a 640 pixel raster starts at column -30 and is
    // clipped at both ends.
    const cv::Point origin((W - size.width) / 2, (H + size.height) / 2);
    cv::putText(textImage, text, origin, cv::FONT_HERSHEY_TRIPLEX, kFontScale, cv::Scalar(255), kThickStroke,
                cv::LINE_8);
    // The blur turns the stroke's hard edges into slopes; the thin stroke drawn afterwards brings
    // its centre line back to full depth.
    cv::GaussianBlur(textImage, textImage, cv::Size(5, 5), kBlurSigma, kBlurSigma);
    cv::putText(textImage, text, origin, cv::FONT_HERSHEY_TRIPLEX, kFontScale, cv::Scalar(255), kThinStroke,
                cv::LINE_8);

    const auto raster = [&](const cv::Point3f& v, double& a, double& b) {
        a = (v.x - x0) * scale;
        b = (v.z - z0) * scale;
    };
    ntk::Mesh flat = cap;
    for (cv::Point3f& v : flat.vertices) {
        double a, b;
        raster(v, a, b);
        const double X = rotated ? b : a, Y = rotated ? H - 1 - a : b;
        // Vertices become pixel offsets from the raster's centre. White on a zero background lets
        // the mask tell covered pixels by one channel.
        v = cv::Point3f(float(X - W / 2), float(Y - H / 2), -1.f);
    }
    flat.colors.assign(flat.vertices.size(), cv::Vec3b(255, 255, 255));

    cv::Mat4b rendered(H, W, cv::Vec4b(0, 0, 0, 0));
    {
        const float background[4] = {0, 0, 0, 0};
        ntk::MeshRenderer renderer(W, H, 1.f, background);
        if (!renderer.isValid()) {
            m_error = renderer.error();
            return false;
        }
        ntk::Pose3D pose;
        pose.setCameraParameters(W, H, W / 2, H / 2, true);
        renderer.setMesh(flat);
        renderer.setPose(pose);
        renderer.renderToImage(rendered, 0);
    }

    cv::Mat1b mask(H, W, uchar(0));
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            mask(r, c) = rendered(r, c)[0] != 0 ? 255 : 0;
    // An empty kernel means 3 by 3, so each pass removes one pixel from the border. The zero
    // border value makes the image's own edges shrink too.
    cv::erode(mask, mask, cv::Mat(), cv::Point(-1, -1), kMaskErosions, cv::BORDER_CONSTANT, cv::Scalar(0));

    cv::Mat1f projection = textImage.clone();
    for (cv::Point3f& v : cap.vertices) {
        double a, b;
        raster(v, a, b);
        // Image rows run opposite to Y, hence the flip. With H = 400, a = 100.7 and b = 50.2 give
        // column 100, row 348; when rotated, a = 50.2 and b = 100.7 give column 100, row 50.
        const int q = static_cast<int>(std::trunc(rotated ? b : a));
        const int r = static_cast<int>(std::trunc(H - 1 - (rotated ? H - 1 - a : b)));
        if (q < 0 || r < 0 || q >= W || r >= H || mask(r, q) == 0)
            continue;
        // Marks for the debug image where vertices land. The depth is read from textImage, which
        // these marks do not touch.
        projection(r, q) = 127;
        const float value = textImage(r, q);
        // The cap faces -y, so raising y presses the text into the body: a value of 255 moves the
        // vertex by the full 3 mm.
        if (value != 0)
            v.y += float(kEngravingDepth * gain(value / 255.0, kGainParameter));
    }
    cap.computeVertexNormals();

    if (ntk::debugLevel >= 2) {
        cv::Mat3b out;
        ntk::imwrite("debug_textimage.png", ntk::toMat3b(out, textImage));
        ntk::imwrite("debug_meshrenderer.png", ntk::packIntImageToRgb(rendered));
        ntk::imwrite("debug_mask.png", ntk::toMat3b(out, mask));
        ntk::imwrite("debug_projimage.png", ntk::toMat3b(out, projection));
        cap.saveToBinaryPlyFile("debug_bottom_withtext.ply");
    }

    mesh.merge(cap);
    mesh.removeDuplicateFaces();
    return true;
}

} // namespace marv
