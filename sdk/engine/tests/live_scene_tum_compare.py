#!/usr/bin/python3
"""Compares an exported scene mesh with Open3D's TSDF mesh of a TUM-format folder at its ground-truth
poses (Debian's python3-open3d, run with /usr/bin/python3; for comparison only).

  live_scene_tum_compare.py DIR MESH M00 M01 ... M23

DIR: associations.txt, rgb/, depth/ (5000 units a metre), groundtruth.txt. MESH: the exported PLY.
M..: the 12 values (row-major 3 x 4) of the transform from the ground truth's world into the
mesh's frame. Prints "name value" lines."""
import sys
import numpy as np
import open3d as o3d


def q2m(q):
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def main():
    root, mesh_path = sys.argv[1], sys.argv[2]
    mesh_from_truth = np.eye(4)
    mesh_from_truth[:3, :] = np.array([float(v) for v in sys.argv[3:15]]).reshape(3, 4)

    ours = o3d.io.read_triangle_mesh(mesh_path)
    print(f"ours_opened {1 if len(ours.triangles) > 0 else 0}")
    print(f"ours_triangles {len(ours.triangles)}")

    pairs = [l.split() for l in open(f"{root}/associations.txt") if l.strip() and not l.startswith('#')]
    gt = np.array([[float(x) for x in l.split()] for l in open(f"{root}/groundtruth.txt")
                   if l.strip() and not l.startswith('#')])
    intr = o3d.camera.PinholeCameraIntrinsic(640, 480, 525.0, 525.0, 319.5, 239.5)
    volume = o3d.pipelines.integration.ScalableTSDFVolume(
        voxel_length=0.02, sdf_trunc=0.04, color_type=o3d.pipelines.integration.TSDFVolumeColorType.NoColor)
    for p in pairs:
        t = float(p[0])
        i = int(np.argmin(abs(gt[:, 0] - t)))
        if abs(gt[i, 0] - t) > 0.02:
            continue
        c2w = np.eye(4)
        c2w[:3, :3] = q2m(gt[i, 4:8])
        c2w[:3, 3] = gt[i, 1:4]
        rgbd = o3d.geometry.RGBDImage.create_from_color_and_depth(
            o3d.io.read_image(f"{root}/{p[1]}"), o3d.io.read_image(f"{root}/{p[3]}"), depth_scale=5000.0,
            depth_trunc=4.0, convert_rgb_to_intensity=True)
        volume.integrate(rgbd, intr, np.linalg.inv(mesh_from_truth @ c2w))
    reference = volume.extract_triangle_mesh()
    print(f"open3d_triangles {len(reference.triangles)}")
    if len(ours.triangles) == 0 or len(reference.triangles) == 0:
        return
    a = ours.sample_points_uniformly(100000)
    b = reference.sample_points_uniformly(100000)
    ours_to_reference = np.asarray(a.compute_point_cloud_distance(b))
    reference_to_ours = np.asarray(b.compute_point_cloud_distance(a))
    print(f"ours_to_open3d_median {np.median(ours_to_reference):.5f}")
    print(f"open3d_to_ours_median {np.median(reference_to_ours):.5f}")
    print(f"ours_within_5cm {np.mean(ours_to_reference < 0.05):.4f}")
    print(f"open3d_within_5cm {np.mean(reference_to_ours < 0.05):.4f}")


if __name__ == "__main__":
    main()
