# Imports one model file into an empty Blender scene (run headless:
#   blender -b --factory-startup --python blender_textures.py -- <gltf|fbx> <model> <folder>)
# and reports which images its material shows: the image node linked to the Principled
# BSDF's Base Color ("diffuse") and the one behind the Normal Map node on its Normal
# ("normal"). Each image's bytes, as Blender packed them from the file, are written to
# <folder>/<role>.<extension>. Prints one line "TEXTURES <json>": role to {"name",
# "file"} ("file" empty when the image is not packed); exits 0 when the import ran.
import json
import os
import sys
import traceback

import bpy


def linked_node(socket):
    return socket.links[0].from_node if socket.is_linked else None


def report(image, role, folder):
    entry = {"name": image.name, "file": ""}
    if image.packed_file is not None:
        extension = os.path.splitext(image.filepath)[1] or os.path.splitext(image.name)[1]
        path = os.path.join(folder, role + extension)
        with open(path, "wb") as out:
            out.write(image.packed_file.data)
        entry["file"] = path
    return entry


def main(kind, model, folder):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    if kind == "gltf":
        bpy.ops.import_scene.gltf(filepath=model)
    else:
        bpy.ops.import_scene.fbx(filepath=model)
    found = {}
    for material in bpy.data.materials:
        if not material.use_nodes:
            continue
        for node in material.node_tree.nodes:
            if node.type != "BSDF_PRINCIPLED":
                continue
            colour = linked_node(node.inputs["Base Color"])
            if colour is not None and colour.type == "TEX_IMAGE" and colour.image and "diffuse" not in found:
                found["diffuse"] = report(colour.image, "diffuse", folder)
            normal = linked_node(node.inputs["Normal"])
            if normal is not None and normal.type == "NORMAL_MAP":
                image_node = linked_node(normal.inputs["Color"])
                if image_node is not None and image_node.type == "TEX_IMAGE" and image_node.image \
                        and "normal" not in found:
                    found["normal"] = report(image_node.image, "normal", folder)
    print("TEXTURES " + json.dumps(found))


if __name__ == "__main__":
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    try:
        main(*argv)
    except Exception:
        traceback.print_exc()
        sys.stdout.flush()
        sys.exit(1)
    sys.stdout.flush()
    sys.exit(0)
