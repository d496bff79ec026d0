#!/usr/bin/env python3
"""Checks the module structure of the source tree.

Every module is a folder with its own CMakeLists.txt whose first library is the module's.
A module that includes another module's header must name that module's library among its
own dependencies, and nothing under service/ may include a header from internal/.
Usage: check_module_deps.py SOURCE_DIR. Prints each fault and exits 1 when there is one.
"""
import glob
import os
import re
import sys


def libraries(cmake_text):
    """The libraries a CMakeLists.txt defines, in order, each with the names it links."""
    libs = {}
    for name, body in re.findall(r"quorv_library\((\w+)\s+(.*?)\)", cmake_text, re.S):
        deps = re.search(r"DEPS(.*)", body, re.S)
        libs[name] = set(deps.group(1).split()) if deps else set()
    for name in re.findall(r"add_library\((\w+)", cmake_text):
        libs.setdefault(name, set())
    for name, body in re.findall(
        r"target_link_libraries\((\w+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?\s*(.*?)\)", cmake_text, re.S
    ):
        if name in libs:
            libs[name] |= set(body.split())
    return libs


def main(root):
    os.chdir(root)
    modules = {}
    for cmake in glob.glob("service/**/CMakeLists.txt", recursive=True) + glob.glob(
        "internal/**/CMakeLists.txt", recursive=True
    ):
        libs = libraries(open(cmake, encoding="utf-8").read())
        if libs:
            name = next(iter(libs))
            modules[os.path.dirname(cmake)] = (name, libs[name])
    faults = []
    for folder, (name, deps) in sorted(modules.items()):
        for path in sorted(glob.glob(folder + "/*.cpp") + glob.glob(folder + "/*.h")):
            if path.endswith("_test.cpp"):
                continue
            for include in re.findall(r'#include "([^"]+)"', open(path, encoding="utf-8").read()):
                if folder.startswith("service/") and include.startswith("internal/"):
                    faults.append(f"{path}: a service module includes {include}")
                other = os.path.dirname(include)
                if other != folder and other in modules and modules[other][0] not in deps:
                    faults.append(
                        f"{path}: includes {include} but {name} does not link {modules[other][0]}"
                    )
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: check_module_deps.py SOURCE_DIR", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
