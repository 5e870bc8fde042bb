#!/usr/bin/python3
"""Times Open3D's screened Poisson reconstruction on the benchmark's points and measures the
distance between its surface and ours.

Usage: MARAVEL_BENCH_OUTPUT=DIR build/bench/marv_mesh/marv_mesh_bench --benchmark_filter=PoissonFill
       /usr/bin/python3 bench/marv_mesh/open3d_poisson_compare.py DIR

Open3D (Debian python3-open3d) is used for comparison only. Distances are from points sampled
on one surface to a dense sampling (4M points) of the other, in metres, both ways (mean and
99th percentile), measured only where the points were (within 1 cm of an input point), since
the two methods close the unscanned underside differently.
"""
import resource
import subprocess
import sys
import time

import numpy as np
import open3d as o3d

SAMPLES = 100000
TARGET_SAMPLES = 4000000


def near_input(points, tree, limit=0.01):
    keep = []
    for i, p in enumerate(points):
        _, _, d = tree.search_knn_vector_3d(p, 1)
        if d[0] <= limit * limit:
            keep.append(i)
    return points[keep]


def one_way(source, target, tree):
    points = np.asarray(source.sample_points_uniformly(SAMPLES).points)
    probe = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(near_input(points, tree)))
    # Distance to a dense sampling of the other surface (Open3D's closest-point query on
    # triangles asserts on these meshes): an upper bound, about half the sample spacing high.
    dense = target.sample_points_uniformly(TARGET_SAMPLES)
    dense.points.extend(target.vertices)
    d = np.asarray(probe.compute_point_cloud_distance(dense))
    return d.mean(), np.percentile(d, 99)


def compare(folder, count, depth):
    cloud = o3d.io.read_point_cloud("%s/poisson_points_%d.ply" % (folder, count))
    tree = o3d.geometry.KDTreeFlann(cloud)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    if True:
        if True:
            start = time.perf_counter()
            theirs, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(cloud, depth=depth, scale=1.1)
            elapsed = time.perf_counter() - start
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            ours = o3d.io.read_triangle_mesh("%s/poisson_ours_%d_%d.ply" % (folder, count, depth))
            a = one_way(ours, theirs, tree)
            b = one_way(theirs, ours, tree)
            print("%6d points depth %2d: open3d %7.0f ms (process peak %5.0f MB, %5.0f MB before the call),"
                  " %7d faces vs ours %7d; ours->open3d mean %.2g p99 %.2g m, open3d->ours mean %.2g p99 %.2g m"
                  % (count, depth, elapsed * 1000, peak, before, len(theirs.triangles), len(ours.triangles),
                     a[0], a[1], b[0], b[1]))


def main():
    folder = sys.argv[1]
    if len(sys.argv) == 4:
        compare(folder, int(sys.argv[2]), int(sys.argv[3]))
        return
    # One process per run: a failing reconstruction ends only its own process.
    for count in (100000, 500000):
        for depth in (6, 8, 10):
            result = subprocess.run([sys.executable, __file__, folder, str(count), str(depth)])
            if result.returncode != 0:
                print("%6d points depth %2d: open3d failed (exit %d)" % (count, depth, result.returncode))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
