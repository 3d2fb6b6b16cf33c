#!/usr/bin/env python3
"""The build's check that the driver's layers run one way.

Every source and header of the driver belongs to one layer (by its path, as
cmake/zmt_layers.txt says), and a layer may include and call only the layers
that file lets it use. The check reads:

  - every quoted #include of every file of every layer: it must name a header
    by its folder-qualified path (from src/kernel, or a platform header from
    devkit/driver) and that header's layer must be the file's own or one it
    may use; src/kernel includes no host header (<vmk/...>);
  - every object file of every layer (nm): a symbol it needs that another
    layer defines must come from a layer it may use; a weak reference (which
    a missing definition turns into a silent null instead of a link error) is
    refused, whether something defines the symbol or not.

Exceptions are written out one by one in the "allow" lines of the rules file;
an exception that no longer matches anything is an error too, so the list
only shrinks. The first violation makes the build fail; every violation is
printed as "<file>: error: ...".

Usage: zmt_layer_check.py --rules FILE --source-dir DIR --binary-dir DIR
                          --stamp FILE [--nm NM] OBJECT...
"""
import argparse
import os
import re
import subprocess
import sys


def parse_rules(path):
    layers = []        # (name, [path prefixes]) in the order written
    uses = {}          # layer -> set of layers it may use
    allows = []        # (kind, file, what, line number)
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].split()
            if not line:
                continue
            word = line[0]
            if word == 'layer' and len(line) >= 3:
                layers.append((line[1], line[2:]))
            elif word == 'uses' and len(line) >= 2:
                uses[line[1]] = set(line[2:])
            elif word == 'allow' and len(line) == 4 and line[1] in ('include', 'call', 'weak'):
                allows.append((line[1], line[2], line[3], n))
            else:
                sys.exit(f'{path}:{n}: error: cannot read "{raw.strip()}"')
    names = [name for name, _ in layers]
    for name in names:
        if name not in uses:
            sys.exit(f'{path}: error: layer {name} has no "uses" line')
        for u in uses[name]:
            if u not in names:
                sys.exit(f'{path}: error: layer {name} uses unknown layer {u}')
    return layers, {k: Uses(v, names) for k, v in uses.items()}, allows


class Uses(set):
    # The layers one layer may use, printed lowest first.
    def __init__(self, items, order):
        super().__init__(items)
        self.order = order

    def __str__(self):
        return ' '.join(n for n in self.order if n in self)


class Layers:
    def __init__(self, layers):
        # Longest prefix wins: "devkit/driver/main.cpp" before "devkit/driver/".
        self.prefixes = sorted(((p, name) for name, ps in layers for p in ps),
                               key=lambda x: -len(x[0]))

    def of(self, rel):
        for p, name in self.prefixes:
            if p.endswith('/*'):
                d = p[:-1]
                if rel.startswith(d) and '/' not in rel[len(d):]:
                    return name
            elif p.endswith('/'):
                if rel.startswith(p):
                    return name
            elif rel == p:
                return name
        return None


def source_files(src, roots):
    for root in roots:
        for d, _, files in os.walk(os.path.join(src, root)):
            for f in files:
                if f.endswith(('.h', '.cpp')):
                    yield os.path.relpath(os.path.join(d, f), src)


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check_includes(src, layers, uses, allow, errors):
    kernel = 'src/kernel'
    platform = 'devkit/driver'
    for rel in sorted(source_files(src, [kernel, platform])):
        layer = layers.of(rel)
        if layer is None:
            errors.append(f'{rel}: error: file belongs to no layer (cmake/zmt_layers.txt)')
            continue
        with open(os.path.join(src, rel), errors='replace') as f:
            for n, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, name = m.groups()
                where = f'{rel}:{n}'
                if kind == '<':
                    if name.startswith('vmk/') and rel.startswith(kernel + '/'):
                        errors.append(f'{where}: error: {layer} includes host header <{name}>; '
                                      'only the platform layer calls the host')
                    continue
                if os.path.isfile(os.path.join(src, kernel, name)):
                    target = f'{kernel}/{name}'
                elif os.path.isfile(os.path.join(src, platform, name)):
                    target = f'{platform}/{name}'
                elif os.path.isfile(os.path.join(src, os.path.dirname(rel), name)):
                    errors.append(f'{where}: error: include "{name}" is not folder-qualified '
                                  f'(write it from {kernel}/ or {platform}/)')
                    continue
                else:
                    continue  # a contract header (include/) or a generated one
                other = layers.of(os.path.normpath(target))
                if other is None or other == layer or other in uses[layer]:
                    continue
                if allow('include', rel, name):
                    continue
                errors.append(f'{where}: error: upward include: layer {layer} includes '
                              f'"{name}" of layer {other} '
                              f'({layer} may use: {uses[layer] or "nothing"})')


def object_source(obj, src, build):
    # <build>/<dir>/CMakeFiles/<target>.dir/<path relative to <dir> with ".." as "__">.o
    obj = os.path.abspath(obj)
    head, sep, tail = obj.partition('/CMakeFiles/')
    if not sep:
        return None
    subdir = os.path.relpath(head, build)
    tail = tail.split('/', 1)[1]
    if tail.endswith('.o'):
        tail = tail[:-2]
    tail = '/'.join('..' if part == '__' else part for part in tail.split('/'))
    return os.path.relpath(os.path.normpath(os.path.join(src, subdir, tail)), src)


DEFINED = set('TDBRVWGSiu')


def demangle(names, cxxfilt):
    if not names:
        return {}
    out = subprocess.run([cxxfilt], input='\n'.join(names), capture_output=True,
                         text=True, check=True).stdout.split('\n')
    return dict(zip(names, out))


def check_calls(objects, src, build, layers, uses, allow, nm, errors):
    per_object = {}
    defined_in = {}   # symbol -> set of layers that define it
    for obj in objects:
        rel = object_source(obj, src, build)
        layer = layers.of(rel) if rel else None
        if layer is None:
            errors.append(f'{obj}: error: object belongs to no layer')
            continue
        res = subprocess.run([nm, '-P', obj], capture_output=True, text=True)
        if res.returncode:
            errors.append(f'{obj}: error: nm failed: {res.stderr.strip()}')
            continue
        needs = []
        for line in res.stdout.splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            sym, t = parts[0], parts[1]
            if t in DEFINED:
                defined_in.setdefault(sym, set()).add(layer)
            elif t in ('U', 'w', 'v'):
                needs.append((sym, t != 'U'))
        per_object[rel] = (layer, needs)
    found = []
    for rel, (layer, needs) in sorted(per_object.items()):
        for sym, weak in needs:
            where = defined_in.get(sym, set())
            if weak:
                found.append(('weak', rel, layer, sym, where))
            elif where and layer not in where and not (where & uses[layer]):
                found.append(('call', rel, layer, sym, where))
    names = demangle(sorted({f[3] for f in found}), os.environ.get('CXXFILT', 'c++filt'))
    for kind, rel, layer, sym, where in found:
        pretty = names.get(sym, sym)
        base = pretty.split('(', 1)[0]
        if allow(kind, rel, base):
            continue
        if kind == 'weak':
            why = (f'defined in layer {" ".join(sorted(where))}: call it plainly' if where else
                   'defined nowhere, so a missing layer goes unnoticed: reach the upper layer '
                   'through an ops table it registers')
            errors.append(f'{rel}: error: weak reference to {pretty} ({why})')
        else:
            errors.append(f'{rel}: error: upward call: layer {layer} calls {pretty} of layer '
                          f'{" ".join(sorted(where))} '
                          f'({layer} may use: {uses[layer] or "nothing"})')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--rules', required=True)
    ap.add_argument('--source-dir', required=True)
    ap.add_argument('--binary-dir', required=True)
    ap.add_argument('--stamp', required=True)
    ap.add_argument('--nm', default='nm')
    ap.add_argument('objects', nargs='*')
    a = ap.parse_args()
    src = os.path.abspath(a.source_dir)
    build = os.path.abspath(a.binary_dir)
    rules, uses, allows = parse_rules(a.rules)
    layers = Layers(rules)
    used = set()

    def allow(kind, rel, what):
        for i, (k, f, w, _) in enumerate(allows):
            if k == kind and f == rel and w == what:
                used.add(i)
                return True
        return False

    errors = []
    check_includes(src, layers, uses, allow, errors)
    check_calls(a.objects, src, build, layers, uses, allow, a.nm, errors)
    for i, (k, f, w, n) in enumerate(allows):
        if i not in used:
            errors.append(f'{a.rules}:{n}: error: "allow {k} {f} {w}" matches nothing any more; '
                          'remove it')
    if errors:
        for e in errors:
            print(e, file=sys.stderr)
        print(f'zmt_layer_check: {len(errors)} layering error(s); the layers and what each may '
              f'use are in {a.rules}', file=sys.stderr)
        if os.path.exists(a.stamp):
            os.remove(a.stamp)
        return 1
    with open(a.stamp, 'w') as f:
        f.write('ok\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
