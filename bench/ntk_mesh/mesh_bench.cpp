/*
 * Times the cleaning of a large triangle soup, and the writing and reading of the cleaned result
 * as binary PLY. The soup is computed from a formula, so every run works on the same geometry.
 * Soup and cleaned mesh are each built on first use and then kept for the life of the process. The
 * benchmarks fetch them before their timed loops, which keeps the building out of the results.
 * Cleaning changes a mesh in place, so it is always given a copy of the soup.
 */
#include <ntk/mesh/mesh.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cmath>

namespace {

// A 1000 × 500 cell height field: 1,000,000 triangles.
constexpr int kColumns = 1000;
// The cells have 1001 x 501 = 501,501 distinct corners, about what should remain once the
// duplicates are merged.
constexpr int kRows = 500;
constexpr float kCell = 0.002f; // metres

// Takes corner indices, so i goes up to 1000 and j up to 500. The same pair always gives exactly
// the same point, which is why the corners of neighbouring cells coincide.
cv::Point3f surfacePoint(int i, int j)
{
    const float x = i * kCell, y = j * kCell;
    return cv::Point3f(x, y, 0.05f * std::sin(x * 20.f) * std::cos(y * 15.f));
}

// The triangle soup a marching-cubes pass produces: three vertices of its own per face, so that
// every vertex is repeated by each face using it, with colours and normals.
const ntk::Mesh& triangleSoup()
{
    static const ntk::Mesh soup = [] {
        ntk::Mesh mesh;
        // Six vertices per cell make 3,000,000, and two faces per cell make 1,000,000.
        mesh.vertices.reserve(6u * kColumns * kRows);
        mesh.faces.reserve(2u * kColumns * kRows);
        for (int j = 0; j < kRows; ++j) {
            for (int i = 0; i < kColumns; ++i) {
                const cv::Point3f p00 = surfacePoint(i, j), p10 = surfacePoint(i + 1, j),
                                  p11 = surfacePoint(i + 1, j + 1), p01 = surfacePoint(i, j + 1);
                // Both triangles share the diagonal from p00 to p11 and run round the cell in the
                // same direction, so their orientation agrees.
                for (const cv::Point3f& p : {p00, p10, p11, p00, p11, p01}) {
                    mesh.vertices.push_back(p);
                    // The colour belongs to the cell and not to the corner, so vertices at the
                    // same position can differ in colour.
                    mesh.colors.emplace_back(uchar(i % 256), uchar(j % 256), 128);
                }
                const int n = static_cast<int>(mesh.vertices.size());
                // The indices count back from the end of the vertices just added. After the first
                // cell n is 6, which gives the faces (0, 1, 2) and (3, 4, 5).
                mesh.faces.emplace_back(n - 6, n - 5, n - 4);
                mesh.faces.emplace_back(n - 3, n - 2, n - 1);
            }
        }
        mesh.computeVertexNormals();
        return mesh;
    }();
    return soup;
}

void clean(ntk::Mesh& mesh)
{
    // Merging comes first because no two faces of the soup share a vertex index before it. The
    // tolerance of 0.00001 is far below the cell size of 0.002, so separate corners stay separate.
    mesh.removeDuplicateVertices(1e-5f);
    mesh.removeNanVertices();
    mesh.removeInvalidFaces();
    mesh.removeNonManifoldFaces();
    mesh.removeInvalidFaces();
    mesh.removeDuplicateFaces();
}

const ntk::Mesh& cleanMesh()
{
    static const ntk::Mesh cleaned = [] {
        ntk::Mesh mesh = triangleSoup();
        clean(mesh);
        return mesh;
    }();
    return cleaned;
}

// Returns a name only. The random part keeps simultaneous runs apart, and the caller removes the
// file.
QString scratchFile()
{
    return QDir::tempPath() + "/ntk_mesh_bench-" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".ply";
}

} // namespace

// The cleaning sequence of the mesh refiner on the soup: 6 M vertices merged down to 0.5 M.
static void BM_CleanTriangleSoup(benchmark::State& state)
{
    const ntk::Mesh& soup = triangleSoup();
    for (auto _ : state) {
        // Copying three million vertices with their attributes would otherwise count as cleaning
        // time.
        state.PauseTiming();
        ntk::Mesh mesh = soup;
        state.ResumeTiming();
        clean(mesh);
        benchmark::DoNotOptimize(mesh.faces.data());
        state.counters["vertices_left"] = double(mesh.vertices.size());
        state.counters["faces_left"] = double(mesh.faces.size());
    }
    // Counts the faces that go in, not those left after cleaning.
    state.SetItemsProcessed(state.iterations() * int64_t(soup.faces.size()));
}
BENCHMARK(BM_CleanTriangleSoup)->Unit(benchmark::kMillisecond)->Iterations(3);

// Binary PLY of the cleaned mesh (positions, normals, colours, faces).
static void BM_WriteBinaryPly(benchmark::State& state)
{
    const ntk::Mesh& mesh = cleanMesh();
    const QString path = scratchFile();
    for (auto _ : state) {
        if (!mesh.saveToBinaryPlyFile(path))
            state.SkipWithError("cannot write the scratch file");
    }
    // The size is known only once the loop has written the file, and every pass writes to the same
    // path.
    const qint64 bytes = QFileInfo(path).size();
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetItemsProcessed(state.iterations() * int64_t(mesh.faces.size()));
    QFile::remove(path);
}
BENCHMARK(BM_WriteBinaryPly)->Unit(benchmark::kMillisecond);

static void BM_ReadBinaryPly(benchmark::State& state)
{
    const ntk::Mesh& source = cleanMesh();
    const QString path = scratchFile();
    source.saveToBinaryPlyFile(path);
    const qint64 bytes = QFileInfo(path).size();
    for (auto _ : state) {
        // A fresh mesh per pass, so allocating its arrays is part of the reading time.
        ntk::Mesh mesh;
        // Comparing the face count catches a file that loads only in part.
        if (!mesh.loadFromPlyFile(path) || mesh.faces.size() != source.faces.size())
            state.SkipWithError("read back differs");
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetItemsProcessed(state.iterations() * int64_t(source.faces.size()));
    QFile::remove(path);
}
BENCHMARK(BM_ReadBinaryPly)->Unit(benchmark::kMillisecond);
