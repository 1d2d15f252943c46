"""Writes the installed-package metadata of mivo_can (METADATA, entry_points.txt) into a
directory, so that python-can finds the "mivo" interface with that directory and the
package source on PYTHONPATH, without installing anything.

usage: write_dist_info.py PYPROJECT OUTDIR
"""

import os
import shutil
import sys
import tomllib


def main(pyproject, outdir):
    with open(pyproject, "rb") as f:
        project = tomllib.load(f)["project"]
    name, version = project["name"], project["version"]
    info = os.path.join(outdir, f"{name}-{version}.dist-info")
    # An older version's metadata would register the interface twice.
    if os.path.isdir(outdir):
        for entry in os.listdir(outdir):
            if entry.startswith(f"{name}-") and entry.endswith(".dist-info"):
                shutil.rmtree(os.path.join(outdir, entry))
    os.makedirs(info)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
        if "text" in project.get("license", {}):
            f.write(f"License: {project['license']['text']}\n")
        for classifier in project.get("classifiers", []):
            f.write(f"Classifier: {classifier}\n")
    with open(os.path.join(info, "entry_points.txt"), "w") as f:
        for group, entries in project.get("entry-points", {}).items():
            f.write(f"[{group}]\n")
            for key, value in entries.items():
                f.write(f"{key} = {value}\n")
            f.write("\n")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
