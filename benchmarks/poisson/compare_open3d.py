#!/usr/bin/python3
"""Poisson reconstruction: ours against Open3D's, on the same oriented points.

Writes N points on the unit sphere (golden-angle spiral, outward normals) to a
temporary file, then runs, for each depth and thread count, our reconstruction
(build/bin/poisson_sphere_run) and Open3D's (a fresh Python process each) one after
the other, REPEAT times, so that both see the same machine load. Prints per run and
the medians: seconds, vertices, worst and mean distance of a vertex from the sphere,
and the memory the reconstruction added to its process at the peak (MB). Open3D runs
with its default parameters (scale 1.1, no linear fit); ours with the system's
(screening weight 2). OMP_WAIT_POLICY is set as the tests set it (PASSIVE) unless
the environment already sets it.

Usage: benchmarks/poisson/compare_open3d.py [--points 200000] [--depths 8,10]
       [--threads 2,8] [--repeat 3] [--ours build/bin/poisson_sphere_run]
Needs Debian's python3-open3d (scripts/install-deps.sh --bench).
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

OPEN3D_RUN = r"""
import resource, sys, time
import numpy as np
import open3d as o3d

def resident_mb():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096 / (1024 * 1024)

path, depth, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = np.fromfile(path, dtype='<f4').reshape(-1, 6)
pcd = o3d.geometry.PointCloud()
pcd.points = o3d.utility.Vector3dVector(raw[:, :3].astype(np.float64))
pcd.normals = o3d.utility.Vector3dVector(raw[:, 3:].astype(np.float64))
del raw
before = resident_mb()
t0 = time.perf_counter()
mesh, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(pcd, depth=depth, n_threads=threads)
seconds = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
v = np.asarray(mesh.vertices)
err = np.abs(np.linalg.norm(v, axis=1) - 1.0) if len(v) else np.zeros(1)
print('seconds %.4f vertices %d triangles %d max_err %.6g mean_err %.6g peak_added_MB %.1f' % (
    seconds, len(v), len(mesh.triangles), err.max(), err.mean(), peak - before))
"""


def sphere_points(n):
    i = np.arange(n, dtype=np.float64)
    y = 1 - 2 * (i + 0.5) / n
    r = np.sqrt(1 - y * y)
    a = math.pi * (3.0 - math.sqrt(5.0)) * i
    d = np.stack([np.cos(a) * r, y, np.sin(a) * r], axis=1).astype(np.float32)
    return np.concatenate([d, d], axis=1)  # points on the unit sphere, normals equal to them


def parse(line):
    words = line.split()
    return {words[k]: float(words[k + 1]) for k in range(0, len(words) - 1, 2)}


def run(cmd, env):
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    lines = [l for l in out.splitlines() if l.startswith('seconds ')]
    if not lines:
        raise RuntimeError('no result line from %s:\n%s' % (cmd[0], out))
    return parse(lines[-1])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser()
    ap.add_argument('--points', type=int, default=200000)
    ap.add_argument('--depths', default='8,10')
    ap.add_argument('--threads', default='2,8')
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--ours', default=os.path.join(root, 'build', 'bin', 'poisson_sphere_run'))
    args = ap.parse_args()
    if not os.access(args.ours, os.X_OK):
        sys.exit('%s is missing: build the benchmarks first' % args.ours)
    env = dict(os.environ)
    env.setdefault('OMP_WAIT_POLICY', 'PASSIVE')
    with open('/proc/loadavg') as f:
        print('load average at start:', f.read().strip())
    print('OMP_WAIT_POLICY=%s, %d points' % (env['OMP_WAIT_POLICY'], args.points))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'points.f32')
        sphere_points(args.points).tofile(path)
        for depth in [int(d) for d in args.depths.split(',')]:
            for threads in [int(t) for t in args.threads.split(',')]:
                results = {'ours': [], 'open3d': []}
                for _ in range(args.repeat):
                    results['ours'].append(run([args.ours, path, str(depth), str(threads)], env))
                    results['open3d'].append(
                        run([sys.executable, '-c', OPEN3D_RUN, path, str(depth), str(threads)], env))
                for who, rows in results.items():
                    med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
                    print('depth %2d threads %d %-6s median: %.3f s  vertices %d  max_err %.2e  mean_err %.2e  '
                          'peak_added %.0f MB   (runs: %s s)' % (
                              depth, threads, who, med['seconds'], med['vertices'], med['max_err'],
                              med['mean_err'], med['peak_added_MB'],
                              ', '.join('%.3f' % r['seconds'] for r in rows)))
                ratio = statistics.median(r['seconds'] for r in results['open3d']) / statistics.median(
                    r['seconds'] for r in results['ours'])
                print('depth %2d threads %d: ours is %.2fx Open3D\'s speed' % (depth, threads, ratio))
    with open('/proc/loadavg') as f:
        print('load average at end:', f.read().strip())


if __name__ == '__main__':
    main()
