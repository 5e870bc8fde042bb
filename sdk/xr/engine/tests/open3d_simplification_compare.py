#!/usr/bin/python3
"""Open3D's quadric decimation of a mesh, for comparison with our simplifier (Open3D, Debian's
python3-open3d run by /usr/bin/python3, is for comparison only). Prints "name value" lines.

  open3d_simplification_compare.py compare INPUT.ply OURS.ply TARGET
      decimates INPUT to TARGET triangles and measures how far that result and OURS lie from
      INPUT: the symmetric Hausdorff distance, the larger of the farthest point sampled on a
      result from the input and the farthest input vertex from the result, in the mesh's unit.
      Prints open3d_faces, open3d_hausdorff and ours_hausdorff.
  open3d_simplification_compare.py time INPUT.ply TARGET RUNS
      the best time of RUNS decimations (loading excluded): open3d_seconds and open3d_faces.
"""
import sys
import time

import numpy as np
import open3d as o3d

SAMPLES = 300000


def hausdorff(result, input_scene, input_vertices):
    points = np.asarray(result.sample_points_uniformly(SAMPLES).points, dtype=np.float32)
    points = np.vstack([points, np.asarray(result.vertices, dtype=np.float32)])
    to_input = input_scene.compute_distance(o3d.core.Tensor(points)).numpy().max()
    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.t.geometry.TriangleMesh.from_legacy(result))
    back = scene.compute_distance(o3d.core.Tensor(input_vertices)).numpy().max()
    return max(float(to_input), float(back))


def compare(input_path, ours_path, target):
    source = o3d.io.read_triangle_mesh(input_path)
    ours = o3d.io.read_triangle_mesh(ours_path)
    theirs = source.simplify_quadric_decimation(target_number_of_triangles=target)
    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.t.geometry.TriangleMesh.from_legacy(source))
    vertices = np.asarray(source.vertices, dtype=np.float32)
    print("open3d_faces %d" % len(theirs.triangles))
    print("open3d_hausdorff %.9g" % hausdorff(theirs, scene, vertices))
    print("ours_hausdorff %.9g" % hausdorff(ours, scene, vertices))


def timing(input_path, target, runs):
    source = o3d.io.read_triangle_mesh(input_path)
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = source.simplify_quadric_decimation(target_number_of_triangles=target)
        best = min(best, time.perf_counter() - start)
    print("open3d_seconds %.6f" % best)
    print("open3d_faces %d" % len(result.triangles))


def main():
    if sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        timing(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))


if __name__ == "__main__":
    main()
