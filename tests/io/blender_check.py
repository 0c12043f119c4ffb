# Imports one model file into an empty Blender scene (run headless:
#   blender -b --factory-startup --python blender_check.py -- <gltf|fbx> <model> <expected.json>)
# and compares what Blender made of it with what the writer was given. Prints one
# line per failed check and "checks passed" or "checks failed: N"; exits 0 only when
# every check passed.
#
# With "-- textures <gltf|fbx> <model> <folder>" it reports instead which images the
# material shows: the image node linked to the Principled BSDF's Base Color
# ("diffuse") and the one behind the Normal Map node on its Normal ("normal"). Each
# image's bytes, as Blender packed them from the file, go to <folder>/<role>.<extension>.
# It prints one line "TEXTURES <json>": role to {"name", "file"} ("file" empty when the
# image is not packed).
import json
import math
import os
import sys
import traceback

import bpy
from mathutils import Vector
from mathutils.kdtree import KDTree

failures = []


def fail(message):
    failures.append(message)
    print("FAIL " + message)


def to_blender(p):
    # Both files are Y-up; Blender is Z-up: (x, y, z) becomes (x, -z, y).
    return Vector((p[0], -p[2], p[1]))


def tree_of(points):
    tree = KDTree(len(points))
    for i, p in enumerate(points):
        tree.insert(p, i)
    tree.balance()
    return tree


def import_model(kind, model):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    if kind == "gltf":
        import numpy
        if not hasattr(numpy, "bool"):
            numpy.bool = bool  # Debian's Blender 3.4 importer still uses the removed alias
        bpy.ops.import_scene.gltf(filepath=model)
    else:
        bpy.ops.import_scene.fbx(filepath=model)


def linked_node(socket):
    return socket.links[0].from_node if socket.is_linked else None


def image_report(image, role, folder):
    entry = {"name": image.name, "file": ""}
    if image.packed_file is not None:
        extension = os.path.splitext(image.filepath)[1] or os.path.splitext(image.name)[1]
        path = os.path.join(folder, role + extension)
        with open(path, "wb") as out:
            out.write(image.packed_file.data)
        entry["file"] = path
    return entry


def textures(kind, model, folder):
    import_model(kind, model)
    found = {}
    for material in bpy.data.materials:
        if not material.use_nodes:
            continue
        for node in material.node_tree.nodes:
            if node.type != "BSDF_PRINCIPLED":
                continue
            colour = linked_node(node.inputs["Base Color"])
            if colour is not None and colour.type == "TEX_IMAGE" and colour.image and "diffuse" not in found:
                found["diffuse"] = image_report(colour.image, "diffuse", folder)
            normal = linked_node(node.inputs["Normal"])
            image_node = linked_node(normal.inputs["Color"]) if normal is not None and normal.type == "NORMAL_MAP" \
                else None
            if image_node is not None and image_node.type == "TEX_IMAGE" and image_node.image and "normal" not in found:
                found["normal"] = image_report(image_node.image, "normal", folder)
    print("TEXTURES " + json.dumps(found))


def main(kind, model, expected_path):
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    tol = expected["tolerance"]
    import_model(kind, model)
    scene = bpy.context.scene

    meshes = [o for o in scene.objects if o.type == "MESH"]
    armatures = [o for o in scene.objects if o.type == "ARMATURE"]
    if len(meshes) != 1:
        fail("expected one mesh object, got %d" % len(meshes))
        return
    obj = meshes[0]
    mesh = obj.data
    if len(armatures) != 1:
        fail("expected one armature, got %d (objects: %s)" % (len(armatures), [(o.name, o.type) for o in scene.objects]))
        return
    arm = armatures[0]

    # Bones at the written positions (world space).
    bones = {b.name: b for b in arm.data.bones}
    if sorted(bones) != sorted(expected["joints"]):
        fail("bones %s, expected %s" % (sorted(bones), sorted(expected["joints"])))
    for name, position in expected["joints"].items():
        if name in bones:
            head = arm.matrix_world @ bones[name].head_local
            if (head - to_blender(position)).length > tol:
                fail("bone %s at %s, expected %s" % (name, tuple(head), tuple(to_blender(position))))
    for name, parent in expected["parents"].items():
        if name in bones:
            got = bones[name].parent.name if bones[name].parent else ""
            if got != parent:
                fail("bone %s has parent '%s', expected '%s'" % (name, got, parent))

    # Vertices: every imported vertex is a written one (seam repeats share a position).
    world = obj.matrix_world
    written = [to_blender(p) for p in expected["vertices"]]
    written_tree = tree_of(written)
    match = []
    worst = 0.0
    for v in mesh.vertices:
        co, index, dist = written_tree.find(world @ v.co)
        match.append(index)
        worst = max(worst, dist)
    if worst > tol:
        fail("an imported vertex is %.3g m from every written vertex" % worst)
    if len(set(match)) != len(written):
        fail("%d of %d written vertices were imported" % (len(set(match)), len(written)))

    # Vertex groups with the written weights.
    group_names = {g.index: g.name for g in obj.vertex_groups}
    worst = 0.0
    for v, index in zip(mesh.vertices, match):
        got = {group_names[g.group]: g.weight for g in v.groups if g.weight > 0}
        want = {k: w for k, w in expected["weights"][index].items() if w > 0}
        if set(got) != set(want):
            fail("vertex %d has groups %s, expected %s" % (v.index, sorted(got), sorted(want)))
            break
        for k, w in want.items():
            worst = max(worst, abs(got[k] - w))
    if worst > 1e-5:
        fail("a vertex weight differs by %.3g" % worst)
    modifiers = [m for m in obj.modifiers if m.type == "ARMATURE" and m.object == arm]
    if not modifiers:
        fail("the mesh is not bound to the armature by a modifier")

    # The rest pose: the skinned mesh at the bind pose is the written mesh.
    for pb in arm.pose.bones:
        pb.matrix_basis.identity()
    arm.animation_data_clear()
    if mesh.shape_keys:
        mesh.shape_keys.animation_data_clear()
        for block in mesh.shape_keys.key_blocks:
            block.value = 0.0
    bpy.context.view_layer.update()
    depsgraph = bpy.context.evaluated_depsgraph_get()
    evaluated = obj.evaluated_get(depsgraph).to_mesh()
    worst = 0.0
    for v, index in zip(evaluated.vertices, match):
        worst = max(worst, ((obj.matrix_world @ v.co) - written[index]).length)
    obj.evaluated_get(depsgraph).to_mesh_clear()
    if worst > tol:
        fail("the skinned rest pose is off by %.3g m" % worst)

    # Shape keys with the written offsets.
    keys = mesh.shape_keys.key_blocks if mesh.shape_keys else []
    names = sorted(k.name for k in keys if k.name != keys[0].name) if keys else []
    if names != sorted(expected["shapes"]):
        fail("shape keys %s, expected %s" % (names, sorted(expected["shapes"])))
    else:
        basis = keys[0]
        for name, offsets in expected["shapes"].items():
            block = keys[name]
            worst = 0.0
            for i, index in enumerate(match):
                d = world.to_3x3() @ (block.data[i].co - basis.data[i].co)
                worst = max(worst, (d - to_blender(offsets[index])).length)
            if worst > tol:
                fail("shape key %s differs by %.3g m" % (name, worst))

    # Smooth shading: every face smooth, and corners at one position (seams
    # included) share one normal.
    if not all(p.use_smooth for p in mesh.polygons):
        fail("some faces are flat-shaded")
    mesh.calc_normals_split()
    normals = {}
    worst = 0.0
    for loop in mesh.loops:
        n = (world.to_3x3() @ loop.normal).normalized()
        key = match[loop.vertex_index]
        if key in normals:
            worst = max(worst, (normals[key] - n).length)
        else:
            normals[key] = n
    if worst > 1e-3:
        fail("corners at one vertex have normals %.3g apart" % worst)

    # UVs right at the seams: each corner has its face's written coordinate.
    if not mesh.uv_layers:
        fail("no UV layer")
    else:
        uv_layer = mesh.uv_layers.active.data
        centres = [sum((to_blender(c[:3]) for c in t), Vector()) / len(t) for t in expected["faces"]]
        centre_tree = tree_of(centres)
        worst = 0.0
        for poly in mesh.polygons:
            centre = sum((world @ mesh.vertices[i].co for i in poly.vertices), Vector()) / len(poly.vertices)
            _, face, _ = centre_tree.find(centre)
            corners = expected["faces"][face]
            for li in poly.loop_indices:
                p = world @ mesh.vertices[mesh.loops[li].vertex_index].co
                corner = min(corners, key=lambda c: (to_blender(c[:3]) - p).length)
                uv = uv_layer[li].uv
                # Blender's v runs upward from the image's bottom row.
                worst = max(worst, abs(uv[0] - corner[3]), abs(uv[1] - (1.0 - corner[4])))
        if worst > 1e-5:
            fail("a corner's UV differs from the written one by %.3g" % worst)

    # The packed texture on the material.
    images = [n.image for m in mesh.materials if m and m.use_nodes for n in m.node_tree.nodes
              if n.type == "TEX_IMAGE" and n.image]
    if not images:
        fail("no image texture on the material")
    else:
        image = images[0]
        if image.packed_file is None:
            fail("the texture image is not packed")
        if tuple(image.size) != tuple(expected["texture_size"]):
            fail("texture of %s, expected %s" % (tuple(image.size), tuple(expected["texture_size"])))

    if expected.get("animated") and not bpy.data.actions:
        fail("no animation was imported")


if __name__ == "__main__":
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    try:
        if argv and argv[0] == "textures":
            textures(*argv[1:])
        else:
            main(*argv)
    except Exception:
        traceback.print_exc()
        fail("the check script stopped")
    print("checks passed" if not failures else "checks failed: %d" % len(failures))
    sys.stdout.flush()
    sys.exit(0 if not failures else 1)
