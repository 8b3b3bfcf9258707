#!/usr/bin/env python3
"""Checks the direction of the modules under src/.

Each folder under src/ named in the top-level module list is one module; a
module may sit inside another folder ("host/connect" is library
pontis_host_connect, its headers included as "host/connect/…"). A file of a
module may include its own module's headers and those of the modules its
target depends on (directly or through them); a module may depend only on
modules listed before it in the top-level CMakeLists.txt. The feature
modules (PONTIS_FEATURE_MODULES there) plug into the session through the
seam: the session's module, worker, depends on none of them, and since they
come before it in the order, none of them depends on it. Prints every
violation and exits 1 when there is one.

Usage: check_module_deps.py [SOURCE_ROOT]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
FEATURES = re.compile(r'set\(PONTIS_FEATURE_MODULES\s+([^)]*)\)')
SESSION_MODULE = 'worker'
ORDER = re.compile(r'foreach\(mod\s+([^)]*)\)\s*\n\s*if\(EXISTS \$\{PROJECT_SOURCE_DIR\}/src/')
MODULE = re.compile(r'pontis_module\(\s*(\w+)(.*?)\)', re.S)
LINK = re.compile(r'target_link_libraries\(\s*pontis_(\w+)\s+(.*?)\)', re.S)
DEP = re.compile(r'\bpontis_(\w+)\b')


def strip_comments(text):
    return re.sub(r'#[^\n]*', '', text)


def module_order(root):
    with open(os.path.join(root, 'CMakeLists.txt')) as f:
        m = ORDER.search(f.read())
    if not m:
        raise SystemExit('check_module_deps: no module list in CMakeLists.txt')
    return m.group(1).split()


def feature_modules(root):
    with open(os.path.join(root, 'CMakeLists.txt')) as f:
        m = FEATURES.search(strip_comments(f.read()))
    return m.group(1).split() if m else []


def library(mod):
    return mod.replace('/', '_')


def included_module(include, modules):
    """The module whose folder holds the included path: the longest that fits."""
    best = None
    for mod in modules:
        if include.startswith(mod + '/') and (best is None or len(mod) > len(best)):
            best = mod
    return best


def declared_deps(root, modules):
    deps = {}
    for mod in modules:
        path = os.path.join(root, 'src', *mod.split('/'), 'CMakeLists.txt')
        if not os.path.exists(path):
            continue
        with open(path) as f:
            text = strip_comments(f.read())
        for m in MODULE.finditer(text):
            deps.setdefault(m.group(1), set()).update(DEP.findall(m.group(2)))
        for m in LINK.finditer(text):
            deps.setdefault(m.group(1), set()).update(DEP.findall(m.group(2)))
    return deps


def closure(deps, mod, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(mod, ()):
        if d not in seen:
            seen.add(d)
            closure(deps, d, seen)
    return seen


def violations(root):
    order = module_order(root)
    rank = {library(m): i for i, m in enumerate(order)}
    folder = {library(m): m for m in order}
    deps = declared_deps(root, order)
    out = []
    for lib, ds in sorted(deps.items()):
        for d in sorted(ds):
            if d in rank and rank.get(lib, -1) <= rank[d]:
                out.append(f'src/{folder.get(lib, lib)}/CMakeLists.txt: pontis_{lib} depends on pontis_{d}, '
                           'which comes after it')
    for feat in sorted(set(feature_modules(root)) & closure(deps, SESSION_MODULE)):
        out.append(f'src/{SESSION_MODULE}/CMakeLists.txt: pontis_{SESSION_MODULE} depends on the feature module '
                   f'pontis_{feat}; features plug in where the session is composed')
    src = os.path.join(root, 'src')
    for mod in order:
        base = os.path.join(src, *mod.split('/'))
        if not os.path.isdir(base):
            continue
        lib = library(mod)
        allowed = closure(deps, lib) | {lib}
        for dirpath, dirnames, files in os.walk(base):
            # A folder that is a module of its own is checked as that module.
            dirnames[:] = [d for d in dirnames
                           if os.path.relpath(os.path.join(dirpath, d), src).replace(os.sep, '/') not in folder.values()]
            for name in sorted(files):
                if not name.endswith(('.hpp', '.cpp', '.h')):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, errors='replace') as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    target = included_module(inc, order)
                    if target is not None and library(target) not in allowed:
                        rel = os.path.relpath(path, root)
                        out.append(f'{rel}: includes "{target}/…" but pontis_{lib} does not depend on '
                                   f'pontis_{library(target)}')
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    found = violations(os.path.abspath(root))
    for v in found:
        print(v)
    if found:
        print(f'{len(found)} module direction violation(s)')
        return 1
    print('module direction: ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
