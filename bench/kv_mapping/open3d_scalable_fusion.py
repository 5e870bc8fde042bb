#!/usr/bin/python3
"""Open3D's side of the voxel-block fusion benchmark, on exactly the frames and poses the benchmark fused (run with
/usr/bin/python3 and Debian's python3-open3d; Open3D is a reference only, never a dependency).

  open3d_scalable_fusion.py FRAMES VOXEL TRUNCATION
      FRAMES: one line a frame, "colour.png depth.png" and the 16 numbers of the camera-to-world pose (row-major)
      in the benchmark's world. Integrates them, without colour, into a ScalableTSDFVolume of VOXEL metres with an
      sdf_trunc of TRUNCATION metres (its blocks are aligned with the world origin, as ours), depth at 5000 units a
      metre cut at 4 m. Only the integrate calls are timed; prints "scalable TSDF integrate: N frames/s"."""
import sys
import time

import numpy as np
import open3d as o3d


def main(frames_path, voxel, truncation):
    rgbds, world_to_cam = [], []
    for line in open(frames_path):
        parts = line.split()
        if len(parts) != 18:
            continue
        rgbds.append(o3d.geometry.RGBDImage.create_from_color_and_depth(
            o3d.io.read_image(parts[0]), o3d.io.read_image(parts[1]), depth_scale=5000.0, depth_trunc=4.0,
            convert_rgb_to_intensity=True))
        world_to_cam.append(np.linalg.inv(np.array([float(x) for x in parts[2:]]).reshape(4, 4)))
    if not rgbds:
        print("no frames")
        sys.exit(1)
    intr = o3d.camera.PinholeCameraIntrinsic(640, 480, 525.0, 525.0, 319.5, 239.5)
    volume = o3d.pipelines.integration.ScalableTSDFVolume(
        voxel_length=voxel, sdf_trunc=truncation, color_type=o3d.pipelines.integration.TSDFVolumeColorType.NoColor)
    t0 = time.perf_counter()
    for rgbd, extrinsic in zip(rgbds, world_to_cam):
        volume.integrate(rgbd, intr, extrinsic)
    t1 = time.perf_counter()
    print(f"scalable TSDF integrate: {len(rgbds) / (t1 - t0):.2f} frames/s", flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 4:
        main(sys.argv[1], float(sys.argv[2]), float(sys.argv[3]))
    else:
        print(__doc__)
        sys.exit(2)
