#!/usr/bin/python3
"""Times Open3D's quadric decimation on the benchmark's input mesh and measures how far each
result (ours and Open3D's) lies from the input.

Usage: MARAVEL_BENCH_OUTPUT=DIR build/bench/marv_mesh/marv_mesh_bench \
           --benchmark_filter=QuadricDecimation
       /usr/bin/python3 bench/marv_mesh/open3d_decimation_compare.py DIR

Open3D (Debian python3-open3d) is used for comparison only. Distances are from points sampled on
each result to the input surface: mean and maximum (one-sided Hausdorff), plus the maximum from
the input's vertices to the result, in metres.
"""
import sys
import time

import numpy as np
import open3d as o3d

SAMPLES = 200000


def distances(result, reference_scene, reference_vertices):
    points = np.asarray(result.sample_points_uniformly(SAMPLES).points, dtype=np.float32)
    points = np.vstack([points, np.asarray(result.vertices, dtype=np.float32)])
    to_input = reference_scene.compute_distance(o3d.core.Tensor(points)).numpy()
    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.t.geometry.TriangleMesh.from_legacy(result))
    back = scene.compute_distance(o3d.core.Tensor(reference_vertices)).numpy()
    return to_input.mean(), to_input.max(), back.max()


def main():
    folder = sys.argv[1]
    source = o3d.io.read_triangle_mesh(folder + "/decimation_input.ply")
    print("input: %d faces" % len(source.triangles))
    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.t.geometry.TriangleMesh.from_legacy(source))
    vertices = np.asarray(source.vertices, dtype=np.float32)
    for target in (100000, 10000):
        start = time.perf_counter()
        theirs = source.simplify_quadric_decimation(target_number_of_triangles=target)
        elapsed = time.perf_counter() - start
        mean, hausdorff, back = distances(theirs, scene, vertices)
        print("open3d %6d: %7.0f ms, %6d faces, mean %.3g m, max %.3g m, input->result max %.3g m"
              % (target, elapsed * 1000, len(theirs.triangles), mean, hausdorff, back))
        ours = o3d.io.read_triangle_mesh("%s/decimation_ours_%d.ply" % (folder, target))
        mean, hausdorff, back = distances(ours, scene, vertices)
        print("ours   %6d:            %6d faces, mean %.3g m, max %.3g m, input->result max %.3g m"
              % (target, len(ours.triangles), mean, hausdorff, back))


if __name__ == "__main__":
    main()
