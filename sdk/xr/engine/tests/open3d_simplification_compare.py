#!/usr/bin/python3
"""Decimates a mesh with Open3D's quadric decimation and measures how far that result and ours lie
from the input: the symmetric Hausdorff distance, the larger of the farthest point sampled on a
result from the input and the farthest input vertex from the result, in the mesh's unit.

Usage: open3d_simplification_compare.py INPUT.ply OURS.ply TARGET [OPEN3D_OUT.ply]
Prints "open3d_faces N", "open3d_hausdorff D", "ours_hausdorff D". Open3D (Debian python3-open3d)
is for comparison only.
"""
import sys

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


def main():
    source = o3d.io.read_triangle_mesh(sys.argv[1])
    ours = o3d.io.read_triangle_mesh(sys.argv[2])
    theirs = source.simplify_quadric_decimation(target_number_of_triangles=int(sys.argv[3]))
    if len(sys.argv) > 4:
        o3d.io.write_triangle_mesh(sys.argv[4], theirs)
    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.t.geometry.TriangleMesh.from_legacy(source))
    vertices = np.asarray(source.vertices, dtype=np.float32)
    print("open3d_faces %d" % len(theirs.triangles))
    print("open3d_hausdorff %.9g" % hausdorff(theirs, scene, vertices))
    print("ours_hausdorff %.9g" % hausdorff(ours, scene, vertices))


if __name__ == "__main__":
    main()
