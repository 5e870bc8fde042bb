#!/usr/bin/python3
"""Open3D's side of the engine section mapper benchmark, on exactly the frames and poses the benchmark fused (run
with /usr/bin/python3 and Debian's python3-open3d; Open3D is a reference only, never a dependency).

  open3d_section_meshes.py fuse FRAMES VOXEL SIDE OUT.ply
      FRAMES: one line a frame, "colour.png depth.png" and the 16 numbers of the camera-to-world pose (row-major)
      in the benchmark's world; the uniform TSDF volume of SIDE^3 voxels of VOXEL metres with its corner at the
      world origin (the dense grid's placement), integrated with the reference script's settings. Prints the
      reference script's "uniform TSDF ... integrate: N frames/s" line and writes the mesh.
  open3d_section_meshes.py distance A.ply B.ply
      Prints "mean distance: X m A to B, Y m B to A": each mesh's vertices to the other mesh's surface (to the
      nearest of two million points sampled uniformly on it), then the two medians."""
import os, sys
import numpy as np
import open3d as o3d

# The reference script's folder: MARAVEL_TOOLS_DIR, else the shared tools beside the checkout.
sys.path.insert(0, os.environ.get("MARAVEL_TOOLS_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "tools"))
import open3d_reference as ref


def fuse(frames_path, voxel, side, out):
    rgbds, world_to_cam = [], []
    for line in open(frames_path):
        parts = line.split()
        if len(parts) != 18:
            continue
        rgbds.append(o3d.geometry.RGBDImage.create_from_color_and_depth(
            o3d.io.read_image(parts[0]), o3d.io.read_image(parts[1]), depth_scale=5000.0, depth_trunc=4.0,
            convert_rgb_to_intensity=False))
        world_to_cam.append(np.linalg.inv(np.array([float(x) for x in parts[2:]]).reshape(4, 4)))
    intr = o3d.camera.PinholeCameraIntrinsic(640, 480, 525.0, 525.0, 319.5, 239.5)
    mesh = ref.tsdf_figures(rgbds, intr, world_to_cam, side, side * voxel, (0.0, 0.0, 0.0))
    o3d.io.write_triangle_mesh(out, mesh)


# Points sampled on the surface for the distance: dense enough that the nearest sample lies
# within about a millimetre of the nearest surface point.
SURFACE_SAMPLES = 2000000


def distances(points_of, surface_of):
    points = o3d.geometry.PointCloud(points_of.vertices)
    surface = surface_of.sample_points_uniformly(number_of_points=SURFACE_SAMPLES)
    return np.asarray(points.compute_point_cloud_distance(surface))


def distance(a_path, b_path):
    a, b = o3d.io.read_triangle_mesh(a_path), o3d.io.read_triangle_mesh(b_path)
    if len(a.vertices) == 0 or len(b.vertices) == 0 or len(a.triangles) == 0 or len(b.triangles) == 0:
        print("mean distance: empty mesh")
        return
    ab, ba = distances(a, b), distances(b, a)
    print(f"mean distance: {ab.mean():.6f} m A to B, {ba.mean():.6f} m B to A; "
          f"median {np.median(ab):.6f} m, {np.median(ba):.6f} m")


if __name__ == "__main__":
    if len(sys.argv) >= 6 and sys.argv[1] == "fuse":
        fuse(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif len(sys.argv) >= 4 and sys.argv[1] == "distance":
        distance(sys.argv[2], sys.argv[3])
    else:
        print(__doc__)
        sys.exit(2)
