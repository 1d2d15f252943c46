"""Where the native library and the simulated box are found in a source checkout."""

import os

# Build directories of the CMake presets, the plain builds first. The sanitized ones cannot
# be loaded into an interpreter that was not started with their runtime, so they are left out.
_PRESETS = ("release", "debug")


def build_tree_files(relative):
    """`relative` in each build directory of the checkout this package lies in, where present."""
    package = os.path.dirname(os.path.abspath(__file__))
    checkout = os.path.dirname(os.path.dirname(package))  # <checkout>/python/mivo_can
    found = []
    for preset in _PRESETS:
        path = os.path.join(checkout, "build", preset, relative)
        if os.path.isfile(path):
            found.append(path)
    return found
