# Imports glTF/GLB files one by one into an empty Blender scene (run headless:
#   blender -b --factory-startup --python blender_inspect.py -- <model> [<model> ...])
# and prints one line per file: "inspect " followed by a JSON object with what Blender
# made of it:
#   file        the path given
#   meshes      per mesh object: name, vertex count, face count, the faces shaded
#               smooth (Blender shades a mesh without normals flat), shape-key names
#               (the basis left out) and the images of its materials' texture nodes (name, packed,
#               size, role: the input of the material's shader the image drives, such
#               as "Base Color" or "Normal", or null)
#   armatures   the number of armature objects
#   rest_error  for a mesh bound to an armature: the largest distance (metres) between
#               a vertex of the mesh deformed at the rest pose and the nearest position
#               the file holds; null otherwise
# An import that fails prints "inspect" with "error". Exits 0 when every file was read.
import json
import struct
import sys
import traceback

import bpy
from mathutils import Vector
from mathutils.kdtree import KDTree


def written_positions(path):
    # The POSITION values of every primitive, read from the file itself (GLB chunk or
    # side buffer), in Blender's axes: (x, y, z) becomes (x, -z, y).
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"glTF":
        json_length = struct.unpack_from("<I", data, 12)[0]
        document = json.loads(data[20:20 + json_length])
        bin_start = 20 + json_length + 8
        buffers = [data[bin_start:]]
    else:
        import os
        document = json.loads(data)
        folder = os.path.dirname(path)
        buffers = []
        for b in document["buffers"]:
            from urllib.parse import unquote
            with open(os.path.join(folder, unquote(b["uri"])), "rb") as f:
                buffers.append(f.read())
    points = []
    for mesh in document.get("meshes", []):
        for primitive in mesh["primitives"]:
            accessor = document["accessors"][primitive["attributes"]["POSITION"]]
            view = document["bufferViews"][accessor["bufferView"]]
            start = view.get("byteOffset", 0) + accessor.get("byteOffset", 0)
            stride = view.get("byteStride", 12)
            buffer = buffers[view["buffer"]]
            for i in range(accessor["count"]):
                x, y, z = struct.unpack_from("<3f", buffer, start + i * stride)
                points.append(Vector((x, -z, y)))
    return points


def rest_error(obj, arm, path):
    for pb in arm.pose.bones:
        pb.matrix_basis.identity()
    arm.animation_data_clear()
    bpy.context.view_layer.update()
    depsgraph = bpy.context.evaluated_depsgraph_get()
    evaluated_object = obj.evaluated_get(depsgraph)
    evaluated = evaluated_object.to_mesh()
    points = written_positions(path)
    tree = KDTree(len(points))
    for i, p in enumerate(points):
        tree.insert(p, i)
    tree.balance()
    worst = 0.0
    for v in evaluated.vertices:
        _, _, dist = tree.find(obj.matrix_world @ v.co)
        worst = max(worst, dist)
    evaluated_object.to_mesh_clear()
    return worst


def image_role(node):
    # The shader input the image feeds, through converter nodes (a normal-map node, a
    # colour mix) on the way.
    frontier = [node]
    for _ in range(4):
        following = []
        for current in frontier:
            for output in current.outputs:
                for link in output.links:
                    if link.to_node.type == "BSDF_PRINCIPLED":
                        return link.to_socket.name
                    following.append(link.to_node)
        frontier = following
    return None


def inspect(path):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    import numpy
    if not hasattr(numpy, "bool"):
        numpy.bool = bool  # Debian's Blender 3.4 importer still uses the removed alias
    bpy.ops.import_scene.gltf(filepath=path)
    scene = bpy.context.scene
    report = {"file": path, "meshes": [], "rest_error": None}
    armatures = [o for o in scene.objects if o.type == "ARMATURE"]
    report["armatures"] = len(armatures)
    for obj in (o for o in scene.objects if o.type == "MESH"):
        mesh = obj.data
        keys = mesh.shape_keys.key_blocks if mesh.shape_keys else []
        images = []
        for material in mesh.materials:
            if material is None or not material.use_nodes:
                continue
            for node in material.node_tree.nodes:
                if node.type == "TEX_IMAGE" and node.image:
                    images.append({"name": node.image.name, "packed": node.image.packed_file is not None,
                                   "size": list(node.image.size), "role": image_role(node)})
        report["meshes"].append({"name": obj.name, "vertices": len(mesh.vertices), "faces": len(mesh.polygons),
                                 "smooth_faces": sum(1 for p in mesh.polygons if p.use_smooth),
                                 "shape_keys": [k.name for k in keys][1:], "images": images})
        bound = [m.object for m in obj.modifiers if m.type == "ARMATURE" and m.object]
        if bound:
            report["rest_error"] = rest_error(obj, bound[0], path)
    return report


if __name__ == "__main__":
    files = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    failed = False
    for model in files:
        try:
            print("inspect " + json.dumps(inspect(model)))
        except Exception:
            traceback.print_exc()
            print("inspect " + json.dumps({"file": model, "error": "the import failed"}))
            failed = True
    sys.stdout.flush()
    sys.exit(1 if failed else 0)
