#!/usr/bin/python3
"""Checks that every module the project's Python scripts import is provided.

Usage: tests/check_python_modules.py [--static-only]

Reads every *.py under tests/, scripts/ and benchmarks/ and collects the modules it
imports, anywhere in the file, and in string constants that are Python code run in a
child interpreter; a script that Blender runs also needs what Blender's importers
import. Then, for each module outside the standard library:
- the Debian package that provides it (the table below) must be listed by
  scripts/install-deps.sh: its base list for tests/ and scripts/, the --bench list for
  benchmarks/. This fails on a machine that has the module from elsewhere, too;
- unless --static-only, each module of tests/ and scripts/ is imported in the
  interpreter that runs the script: Blender's (scripts that import bpy) or Debian's
  /usr/bin/python3.
Prints one line per problem, naming the script, the module and the package, and exits
1 when there is any; 77 (CTest's skip code) when Blender is missing and CI is not
"true", and nothing else failed.
"""
import ast
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_PYTHON = "/usr/bin/python3"

# Modules that Blender's own Python offers (they come with the blender package).
BLENDER_MODULES = {"bpy", "bpy_extras", "mathutils", "bmesh", "bgl", "blf", "gpu", "gpu_extras", "aud",
                   "idprop", "imbuf", "freestyle", "addon_utils", "bl_math", "rna_prop_ui"}
# What Blender's own importers import beyond that: its glTF importer needs numpy, which
# Debian's blender package does not depend on. Checked for every script Blender runs.
BLENDER_IMPORTERS_NEED = {"numpy"}
# The Debian package of every other module a script may import.
PACKAGES = {"numpy": "python3-numpy", "open3d": "python3-open3d"}
PACKAGES.update({m: "blender" for m in BLENDER_MODULES})
# Which install-deps.sh list must hold the packages of each folder's scripts.
FOLDERS = {"tests": [], "scripts": [], "benchmarks": ["--bench"]}


def top(name):
    return name.split(".")[0]


def imports_of(tree):
    """Dotted names of the absolute imports in `tree`, in code and in code strings."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and "import" in node.value:
            try:
                names.update(imports_of(ast.parse(node.value)))
            except SyntaxError:
                pass  # prose, not code
    return names


def scripts():
    for folder in FOLDERS:
        for base, dirs, files in os.walk(os.path.join(ROOT, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(".py"):
                    yield folder, os.path.join(base, name)


def listed_packages(options):
    run = subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "--list"] + options,
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("scripts/install-deps.sh --list failed: " + run.stderr)
    return set(run.stdout.split())


def import_in(interpreter, modules):
    """Names in `modules` that `interpreter` ("blender" or "system") cannot import;
    None when the interpreter is not installed."""
    probe = ("import importlib, sys\n"
             "for name in sys.argv[sys.argv.index('--') + 1:]:\n"
             "    try:\n"
             "        importlib.import_module(name)\n"
             "    except ImportError:\n"
             "        print('missing ' + name)\n")
    if interpreter == "blender":
        command = ["blender", "-b", "--factory-startup", "--python-exit-code", "3", "--python-expr", probe]
    else:
        command = [SYSTEM_PYTHON, "-c", probe]
    try:
        run = subprocess.run(command + ["--"] + sorted(modules), capture_output=True, text=True, timeout=300)
    except FileNotFoundError:
        return None
    if run.returncode != 0:
        sys.exit("%s did not run the import probe (exit %d):\n%s%s" % (command[0], run.returncode, run.stdout,
                                                                        run.stderr))
    return {line.split()[1] for line in run.stdout.splitlines() if line.startswith("missing ")}


def main():
    dynamic = "--static-only" not in sys.argv[1:]
    stdlib = sys.stdlib_module_names
    problems = []
    wanted = {"blender": {}, "system": {}}  # interpreter -> module -> the scripts that import it
    lists = {folder: listed_packages(options) for folder, options in FOLDERS.items()}
    for folder, path in scripts():
        shown = os.path.relpath(path, ROOT)
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        here = os.path.dirname(path)
        modules = {name for name in imports_of(tree)
                   if top(name) not in stdlib and not os.path.exists(os.path.join(here, top(name) + ".py"))}
        runs_in_blender = any(top(name) in BLENDER_MODULES for name in modules)
        if runs_in_blender:
            modules |= BLENDER_IMPORTERS_NEED
        for name in sorted(modules):
            package = PACKAGES.get(top(name))
            if package is None:
                problems.append("%s needs %s, whose Debian package is unknown: add it to the table in "
                                "tests/check_python_modules.py and to scripts/install-deps.sh" % (shown, name))
            elif package not in lists[folder]:
                problems.append("%s needs %s: scripts/install-deps.sh %s does not install its package %s" %
                                (shown, name, " ".join(FOLDERS[folder]) or "(without options)", package))
        if folder != "benchmarks":
            interpreter = "blender" if runs_in_blender else "system"
            for name in modules:
                wanted[interpreter].setdefault(name, []).append(shown)

    blender_missing = False
    if dynamic:
        for interpreter, modules in wanted.items():
            if not modules:
                continue
            program, where = (("blender", "Blender's Python") if interpreter == "blender"
                              else (SYSTEM_PYTHON, SYSTEM_PYTHON))
            missing = import_in(interpreter, modules)
            if missing is None:
                users = sorted({script for names in modules.values() for script in names})
                problems.append("%s is not installed; it runs %s" % (program, ", ".join(users)))
                blender_missing = interpreter == "blender"
                continue
            for name in sorted(missing):
                package = PACKAGES.get(top(name), "that provides it")
                problems.append("%s cannot import %s, which %s needs: install the Debian package %s" %
                                (where, name, ", ".join(modules[name]), package))

    for line in problems:
        print(line)
    if not problems:
        print("every imported module is provided")
        return 0
    if blender_missing and len(problems) == 1 and os.environ.get("CI") != "true":
        return 77
    return 1


if __name__ == "__main__":
    sys.exit(main())
