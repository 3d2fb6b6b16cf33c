#!/usr/bin/env python3
"""Generates the library's exported attribute interface from its data files.

Inputs (src/lib/qel/api): attributes.def (the attribute table), kinds.def (the
handle kinds with their groups, naming styles and accessors), messages.def (the
result codes and their templates), calls.def (the hand-written exported calls)
and qel.h.in (the fixed part of the public header).

Outputs (into --out):
  include/qel/qel.h     the public header (C99)
  qel_kinds.h           internal declarations of every kind's members
  qel_tables.cpp        attribute descriptors and message templates
  qel_kinds.cpp         per-kind group data and the kind members
  qel_accessors.cpp     every generated exported getter, has test, setter and
                        comparison
  qel_accessor_index.cpp  the generated accessors by name
  qel.map               the linker version script (only the API is global)
  qel.exports           the exported names, sorted, one per line

The script fails with a message on any inconsistency of the data.
"""

import argparse
import os
import re
import sys

TYPES = {
    # name: (number, C type of the value, engine suffix)
    'none': (0, None, None),
    'u16': (1, 'uint16_t', 'u16'),
    'u64': (2, 'uint64_t', 'u64'),
    'time': (3, 'int64_t', 'time'),
    'string': (4, 'const char*', 'string'),
    'u32': (5, 'uint32_t', 'u32'),
    'float': (6, 'float', 'float'),
    'bool': (7, 'uint8_t', 'bool'),
}
SETTER_PARAM = {'string': 'const char*'}
ATTRIBUTE_COUNT = 389
KIND_COUNT = 23


class DataError(Exception):
    pass


def strip_comment(line):
    return line.split('#', 1)[0].strip()


def read_lines(path):
    with open(path, encoding='utf-8') as f:
        for n, raw in enumerate(f, 1):
            yield n, raw.rstrip('\n')


def load_attributes(path):
    attrs = []
    for n, raw in read_lines(path):
        line = strip_comment(raw)
        if not line:
            continue
        parts = line.split()
        if len(parts) != 4:
            raise DataError(f'{path}:{n}: expected "<id> <name> <type> <restricted>"')
        aid, name, ty, restricted = parts
        if int(aid) != len(attrs):
            raise DataError(f'{path}:{n}: id {aid} out of order')
        if ty not in TYPES:
            raise DataError(f'{path}:{n}: unknown type {ty}')
        if restricted not in ('0', '1'):
            raise DataError(f'{path}:{n}: restricted flag must be 0 or 1')
        attrs.append({'id': int(aid), 'name': None if name == '-' else name,
                      'type': ty, 'restricted': restricted == '1'})
    if len(attrs) != ATTRIBUTE_COUNT:
        raise DataError(f'{path}: {len(attrs)} attributes, expected {ATTRIBUTE_COUNT}')
    return attrs


def load_messages(path):
    msgs = []
    for n, raw in read_lines(path):
        line = raw.strip()
        if not line or line.startswith('#'):
            continue
        m = re.match(r'(\d+) (\w+) ("(?:[^"\\]|\\.)*")$', line)
        if not m or int(m.group(1)) != len(msgs):
            raise DataError(f'{path}:{n}: expected "<code> <NAME> "<template>"" in order')
        msgs.append((int(m.group(1)), m.group(2), m.group(3)))
    if len(msgs) != 101:
        raise DataError(f'{path}: {len(msgs)} codes, expected 101')
    return msgs


def load_calls(path):
    calls = []
    for n, raw in read_lines(path):
        line = strip_comment(raw)
        if not line:
            continue
        m = re.match(r'.*?\b(qel_\w+)\s*\(.*\);$', line)
        if not m:
            raise DataError(f'{path}:{n}: expected one C prototype ending in ";"')
        calls.append((m.group(1), line))
    return calls


class Kind:
    def __init__(self, number, name, naming, key):
        self.number = number
        self.name = name
        self.naming = naming
        self.key = key
        self.groups = []        # list of lists of attribute ids, group g at g-1
        self.get = []           # attribute ids with a getter and has test
        self.get_all = False
        self.set = []           # (attribute id, parameter type name)

    def offered(self):
        return {a for g in self.groups for a in g}


def resolve(attrs, by_name, token, where):
    if token.isdigit():
        aid = int(token)
        if aid >= ATTRIBUTE_COUNT:
            raise DataError(f'{where}: id {aid} out of range')
        return aid
    name, _, explicit = token.partition('@')
    ids = by_name.get(name)
    if not ids:
        raise DataError(f'{where}: unknown attribute {name}')
    if explicit:
        aid = int(explicit)
        if aid not in ids:
            raise DataError(f'{where}: attribute {aid} is not named {name}')
        return aid
    if len(ids) > 1:
        raise DataError(f'{where}: {name} is ambiguous ({ids}); write {name}@<id>')
    return ids[0]


def load_kinds(path, attrs):
    by_name = {}
    for a in attrs:
        if a['name']:
            by_name.setdefault(a['name'], []).append(a['id'])
    kinds = []
    shared_extra = set()
    cur = None
    for n, raw in read_lines(path):
        line = strip_comment(raw)
        if not line:
            continue
        where = f'{path}:{n}'
        words = line.split()
        op, args = words[0], words[1:]
        if op == 'kind':
            if len(args) != 4:
                raise DataError(f'{where}: expected "kind <number> <name> <naming> <key>"')
            number, name, naming, key = args
            if int(number) != len(kinds):
                raise DataError(f'{where}: kind {number} out of order')
            if naming not in ('plain', 'prefixed'):
                raise DataError(f'{where}: naming must be plain or prefixed')
            cur = Kind(int(number), name, naming,
                       None if key == '-' else resolve(attrs, by_name, key, where))
            kinds.append(cur)
        elif op == 'shared':
            shared_extra |= {resolve(attrs, by_name, t, where) for t in args}
        elif cur is None:
            raise DataError(f'{where}: "{op}" before the first kind')
        elif op == 'group':
            if not args or int(args[0]) != len(cur.groups) + 1:
                raise DataError(f'{where}: groups of {cur.name} must be numbered 1, 2, ...')
            ids = [resolve(attrs, by_name, t, where) for t in args[1:]]
            seen = cur.offered()
            for aid in ids:
                if aid in seen or ids.count(aid) > 1:
                    raise DataError(f'{where}: attribute {aid} twice in {cur.name}')
                if attrs[aid]['type'] == 'none':
                    raise DataError(f'{where}: attribute {aid} has no value type')
            cur.groups.append(sorted(ids))
        elif op == 'get':
            if args == ['*']:
                cur.get_all = True
            else:
                cur.get += [resolve(attrs, by_name, t, where) for t in args]
        elif op == 'set':
            for t in args:
                tok, _, ptype = t.partition(':')
                aid = resolve(attrs, by_name, tok, where)
                ptype = ptype or attrs[aid]['type']
                if ptype not in TYPES or ptype == 'none':
                    raise DataError(f'{where}: unknown parameter type {ptype}')
                cur.set.append((aid, ptype))
        else:
            raise DataError(f'{where}: unknown directive {op}')
    if len(kinds) != KIND_COUNT:
        raise DataError(f'{path}: {len(kinds)} kinds, expected {KIND_COUNT}')
    return kinds, shared_extra


def check_and_complete(attrs, kinds, shared_extra):
    owners = {}
    for k in kinds:
        for aid in k.offered():
            owners.setdefault(aid, []).append(k.number)
    shared = {aid for aid, ks in owners.items() if len(ks) > 1} | shared_extra
    for aid in shared_extra:
        if aid not in owners:
            raise DataError(f'shared attribute {aid} is offered by no kind')
    for k in kinds:
        offered = k.offered()
        if k.get_all:
            k.get = sorted(a for a in offered if a not in shared and attrs[a]['name'])
        for aid in k.get:
            if aid not in offered:
                raise DataError(f'{k.name}: getter of attribute {aid} that the kind does not offer')
            if aid in shared:
                raise DataError(f'{k.name}: attribute {aid} is shared; it has no getter of its own')
            if not attrs[aid]['name']:
                raise DataError(f'{k.name}: attribute {aid} has no name for a getter')
        for aid, _ in k.set:
            if aid not in offered:
                raise DataError(f'{k.name}: setter of attribute {aid} that the kind does not offer')
            if not attrs[aid]['name']:
                raise DataError(f'{k.name}: attribute {aid} has no name for a setter')
        if k.key is not None and k.key not in shared:
            raise DataError(f'{k.name}: compare key {k.key} must be a shared attribute')
    return shared, owners


def accessor_names(k, attrs, aid):
    name = attrs[aid]['name']
    if k.naming == 'plain':
        return f'qel_{name}', f'qel_has_{name}', f'qel_set_{name}'
    return f'qel_{k.name}_{name}', f'qel_{k.name}_has_{name}', f'qel_{k.name}_set_{name}'


def build_exports(attrs, kinds, shared, owners, calls):
    """Returns the list of exported functions as dicts with name and C text."""
    out = []
    for name, proto in calls:
        out.append({'name': name, 'proto': proto, 'section': 'calls'})
    for aid in sorted(shared):
        a = attrs[aid]
        ctype = TYPES[a['type']][1]
        mask = sum(1 << k for k in owners[aid])
        out.append({'name': f"qel_{a['name']}", 'section': 'shared', 'kind': 'get',
                    'aid': aid, 'ctype': ctype, 'mask': mask,
                    'proto': f"{ctype} qel_{a['name']}(qel_handle handle, error_record* err);"})
        out.append({'name': f"qel_has_{a['name']}", 'section': 'shared', 'kind': 'has',
                    'aid': aid,
                    'proto': f"bool qel_has_{a['name']}(qel_handle handle, error_record* err);"})
    for k in kinds:
        for aid in k.get:
            g, h, _ = accessor_names(k, attrs, aid)
            ctype = TYPES[attrs[aid]['type']][1]
            out.append({'name': g, 'section': k.name, 'kind': 'get', 'aid': aid,
                        'ctype': ctype, 'knum': k.number,
                        'proto': f'{ctype} {g}(qel_handle handle, error_record* err);'})
            out.append({'name': h, 'section': k.name, 'kind': 'has', 'aid': aid,
                        'knum': k.number,
                        'proto': f'bool {h}(qel_handle handle, error_record* err);'})
        for aid, ptype in k.set:
            _, _, s = accessor_names(k, attrs, aid)
            pc = SETTER_PARAM.get(ptype, TYPES[ptype][1])
            out.append({'name': s, 'section': k.name, 'kind': 'set', 'aid': aid,
                        'ptype': ptype, 'pctype': pc, 'knum': k.number,
                        'proto': f'qel_result {s}(qel_handle handle, {pc} value, error_record* err);'})
        if k.key is not None:
            c = f'qel_compare_{k.name}'
            out.append({'name': c, 'section': k.name, 'kind': 'compare', 'key': k.key,
                        'proto': f'int {c}(qel_handle a, qel_handle b);'})
    names = [e['name'] for e in out]
    dup = sorted({n for n in names if names.count(n) > 1})
    if dup:
        raise DataError(f'exported names occur twice: {dup}')
    return out


def c_string(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


HEADER_NOTE = '/* Generated by src/lib/qel/api/gen/qelgen.py; do not edit. */\n'


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def gen_header(template, msgs, exports, kinds):
    codes = ''.join(f'    {name} = {code},\n' for code, name, _ in msgs)
    decls = []
    section = None
    titles = {'calls': 'library-wide calls',
              'shared': 'accessors shared by several kinds'}
    for e in exports:
        if e['section'] != section:
            section = e['section']
            decls.append(f"\n/* {titles.get(section, 'kind ' + section)} */\n")
        decls.append(f"QEL_API {e['proto']}\n")
    text = template.replace('@QEL_ERROR_CODES@', codes.rstrip('\n'))
    text = text.replace('@QEL_DECLARATIONS@', ''.join(decls).strip('\n'))
    return HEADER_NOTE + text


def gen_attr_ids(attrs):
    import keyword
    counts = {}
    for a in attrs:
        if a['name']:
            counts[a['name']] = counts.get(a['name'], 0) + 1
    out = ['// Attribute ids by table name (<name>_<id> where a name occurs more than\n',
           '// once).\n', 'namespace qel::attr {\n']
    for a in attrs:
        n = a['name']
        if not n or a['id'] == 0:
            continue
        ident = n if counts[n] == 1 else f"{n}_{a['id']}"
        if keyword.iskeyword(ident) or ident in ('new', 'delete', 'default', 'register', 'auto'):
            ident += '_'
        out.append(f"constexpr uint16_t {ident} = {a['id']};\n")
    out.append('}  // namespace qel::attr\n\n')
    return ''.join(out)


def gen_kinds_h(kinds, attrs=None):
    lines = [HEADER_NOTE, '#ifndef QEL_API_QEL_KINDS_H\n#define QEL_API_QEL_KINDS_H\n\n',
             '#include "qel/qel.h"\n\n',
             '// The members of every kind block: kind check, attribute check,\n',
             '// attribute-to-group lookup, group invalidation and the lazily built\n',
             '// tables (built by the kind\'s creators and iterators, freed by qel_fini).\n',
             'extern "C" {\n']
    for k in kinds:
        p = f'qel_{k.name}'
        lines.append(f'qel_result {p}_kind_check(qel_handle handle, error_record* err);\n')
        lines.append(f'qel_result {p}_attribute_check(qel_handle handle, uint16_t id, error_record* err);\n')
        lines.append(f'qel_result {p}_attribute_group(uint16_t id, uint16_t* group, error_record* err);\n')
        lines.append(f'qel_result {p}_invalidate_group(qel_handle handle, uint16_t group, error_record* err);\n')
        lines.append(f'bool {p}_build_tables(void);\n')
        lines.append(f'void {p}_free_tables(void);\n')
    lines.append('}\n\n')
    lines.append('namespace qel::api {\n')
    lines.append(f'constexpr unsigned kind_count = {len(kinds)};\n')
    lines.append('// Builds the tables of a kind by number; false when out of memory.\n')
    lines.append('bool build_kind_tables(unsigned kind);\n')
    lines.append('// Whether the tables of a kind are built.\n')
    lines.append('bool kind_tables_built(unsigned kind);\n')
    lines.append('// The attribute-to-group function of a kind by number.\n')
    lines.append('using attribute_group_fn = qel_result (*)(uint16_t, uint16_t*, error_record*);\n')
    lines.append('attribute_group_fn kind_attribute_group(unsigned kind);\n')
    lines.append('// The lower-case name of a kind by number.\n')
    lines.append('const char* kind_name(unsigned kind);\n')
    lines.append('}\n\n')
    if attrs is not None:
        lines.append(gen_attr_ids(attrs))
    lines.append('#endif\n')
    return ''.join(lines)


def gen_tables_cpp(attrs, msgs):
    lines = [HEADER_NOTE, '#include "attribute_table.h"\n#include "error_records.h"\n\n',
             'namespace qel::api {\n\n',
             '// Unnamed entries get their shared name at load (name_internal_attributes).\n',
             f'attribute_descriptor attribute_table[{ATTRIBUTE_COUNT}] = {{\n']
    for a in attrs:
        name = c_string(a['name']) if a['name'] else 'nullptr'
        lines.append(f"    {{{name}, {TYPES[a['type']][0]}, {int(a['restricted'])}}},\n")
    lines.append('};\n\n')
    lines.append(f'const char* const message_templates[{len(msgs)}] = {{\n')
    for _, _, tmpl in msgs:
        lines.append(f'    {tmpl},\n')
    lines.append('};\n\n}\n')
    return ''.join(lines)


def gen_kinds_cpp(kinds):
    lines = [HEADER_NOTE, '#include "qel_kinds.h"\n#include "kind_tables.h"\n\n',
             'namespace {\n\nusing qel::api::kind_desc;\nusing qel::api::kind_tables;\n\n']
    for k in kinds:
        p = k.name
        for g, members in enumerate(k.groups, 1):
            body = ', '.join(str(a) for a in members) or '0'
            lines.append(f'const uint16_t {p}_g{g}[] = {{{body}}};\n')
        lists = ', '.join(f'{p}_g{g}' for g in range(1, len(k.groups) + 1))
        counts = ', '.join(str(len(m)) for m in k.groups)
        lines.append(f'const uint16_t* const {p}_members[] = {{nullptr, {lists}}};\n')
        lines.append(f'const uint16_t {p}_counts[] = {{0, {counts}}};\n')
        lines.append(f'const kind_desc {p}_desc = {{{k.number}, "{p}", {len(k.groups)}, '
                     f'{p}_members, {p}_counts}};\n')
        lines.append(f'kind_tables {p}_tables;\n\n')
    lines.append('}  // namespace\n\nextern "C" {\n\n')
    for k in kinds:
        p = k.name
        d, t = f'{p}_desc', f'{p}_tables'
        lines.append(
            f'qel_result qel_{p}_kind_check(qel_handle h, error_record* err)\n'
            f'{{ return qel::api::kind_check(h, err, {hex(1 << k.number)}u); }}\n'
            f'qel_result qel_{p}_attribute_check(qel_handle h, uint16_t id, error_record* err)\n'
            f'{{ return qel::api::attribute_check({t}, h, id, err); }}\n'
            f'qel_result qel_{p}_attribute_group(uint16_t id, uint16_t* group, error_record* err)\n'
            f'{{ return qel::api::attribute_group({t}, id, group, err); }}\n'
            f'qel_result qel_{p}_invalidate_group(qel_handle h, uint16_t group, error_record* err)\n'
            f'{{ return qel::api::invalidate_group({d}, {t}, h, group, err); }}\n'
            f'void qel_{p}_free_tables(void) {{ qel::api::free_tables({d}, {t}); }}\n'
            f'bool qel_{p}_build_tables(void)\n'
            f'{{ return qel::api::build_tables({d}, {t}, qel_{p}_free_tables); }}\n\n')
    lines.append('}  // extern "C"\n\nnamespace qel::api {\n\n')
    lines.append('namespace {\nconst kind_tables* const all_tables[] = {\n')
    lines += [f'    &{k.name}_tables,\n' for k in kinds]
    lines.append('};\nbool (*const all_builders[])() = {\n')
    lines += [f'    qel_{k.name}_build_tables,\n' for k in kinds]
    lines.append('};\nconst attribute_group_fn all_groups[] = {\n')
    lines += [f'    qel_{k.name}_attribute_group,\n' for k in kinds]
    lines.append('};\nconst char* const all_names[] = {\n')
    lines += [f'    "{k.name}",\n' for k in kinds]
    lines.append('};\n}  // namespace\n\n')
    lines.append('bool build_kind_tables(unsigned kind)\n'
                 '{ return kind < kind_count && all_builders[kind](); }\n'
                 'bool kind_tables_built(unsigned kind)\n'
                 '{ return kind < kind_count && all_tables[kind]->built; }\n'
                 'attribute_group_fn kind_attribute_group(unsigned kind)\n'
                 '{ return kind < kind_count ? all_groups[kind] : nullptr; }\n'
                 'const char* kind_name(unsigned kind)\n'
                 '{ return kind < kind_count ? all_names[kind] : ""; }\n\n}\n')
    return ''.join(lines)


def gen_accessors_cpp(exports, attrs, kinds):
    lines = [HEADER_NOTE, '#include "qel_kinds.h"\n#include "engines.h"\n#include "kind_tables.h"\n\n',
             'using namespace qel::api;\n\n']
    masks = sorted({e['mask'] for e in exports if e.get('kind') == 'get' and 'mask' in e})
    lines.append('namespace {\n// Kind checks of the sets of kinds that share attributes.\n')
    for m in masks:
        lines.append(f'qel_result shared_kind_check_{m:x}(qel_handle h, error_record* err)\n'
                     f'{{ return kind_check(h, err, {hex(m)}u); }}\n')
    lines.append('}  // namespace\n\nextern "C" {\n\n')
    for e in exports:
        kind = e.get('kind')
        if kind is None:
            continue
        aid = e.get('aid')
        if kind in ('get', 'has', 'set'):
            suffix = TYPES[attrs[aid]['type']][2]
        if 'knum' in e:
            kn = kinds[e['knum']].name
            kcheck, acheck = f'qel_{kn}_kind_check', f'qel_{kn}_attribute_check'
        else:
            kcheck = f"shared_kind_check_{e.get('mask', 0):x}"
            acheck = 'qel_shared_attribute_check'
        if kind == 'get':
            lines.append(f"QEL_API {e['ctype']} {e['name']}(qel_handle h, error_record* err)\n"
                         f'{{ return qel_get_attr_{suffix}(h, {aid}, err, {kcheck}, {acheck}); }}\n')
        elif kind == 'has':
            lines.append(f"QEL_API bool {e['name']}(qel_handle h, error_record* err)\n"
                         f'{{ return qel_has_attr(h, {aid}, err, {acheck}); }}\n')
        elif kind == 'set':
            lines.append(f"QEL_API qel_result {e['name']}(qel_handle h, {e['pctype']} value, error_record* err)\n"
                         f'{{ return exported_setter_{suffix}(h, {aid}, value, err, {kcheck}, {acheck}); }}\n')
        elif kind == 'compare':
            key = attrs[e['key']]['name']
            lines.append(f"QEL_API int {e['name']}(qel_handle a, qel_handle b)\n"
                         f'{{ return compare_texts(qel_{key}(a, nullptr), qel_{key}(b, nullptr)); }}\n')
    lines.append('\n}  // extern "C"\n')
    return ''.join(lines)


def gen_index_cpp(exports, attrs):
    roles = {'get': 'getter', 'has': 'has_test', 'set': 'setter', 'compare': 'compare'}
    lines = [HEADER_NOTE, '#include <cstring>\n\n#include "accessor_index.h"\n#include "qel/qel.h"\n\n',
             'namespace qel::api {\n\nconst accessor_entry accessor_index[] = {\n']
    n = 0
    for e in exports:
        kind = e.get('kind')
        if kind is None:
            continue
        aid = e.get('aid', 0)
        ty = TYPES[e['ptype']][0] if kind == 'set' else (TYPES[attrs[aid]['type']][0] if aid else 0)
        owner = e.get('knum', -1)
        lines.append(f"    {{\"{e['name']}\", {aid}, accessor_role::{roles[kind]}, {owner}, {ty}, "
                     f"reinterpret_cast<void (*)()>(&{e['name']})}},\n")
        n += 1
    lines.append(f'}};\nconst unsigned accessor_index_size = {n};\n\n')
    lines.append('const accessor_entry* find_accessor(const char* name)\n{\n'
                 '    for (unsigned i = 0; i < accessor_index_size; ++i) {\n'
                 '        if (std::strcmp(accessor_index[i].name, name) == 0)\n'
                 '            return &accessor_index[i];\n    }\n    return nullptr;\n}\n\n}\n')
    return ''.join(lines)


def gen_map(exports):
    names = sorted(e['name'] for e in exports)
    body = ''.join(f'    {n};\n' for n in names)
    return f'/* Generated; only the exported interface is global. */\n{{\n  global:\n{body}  local:\n    *;\n}};\n'


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--src', required=True, help='directory of the data files')
    ap.add_argument('--out', required=True, help='output directory')
    args = ap.parse_args()
    try:
        attrs = load_attributes(os.path.join(args.src, 'attributes.def'))
        msgs = load_messages(os.path.join(args.src, 'messages.def'))
        calls = load_calls(os.path.join(args.src, 'calls.def'))
        kinds, shared_extra = load_kinds(os.path.join(args.src, 'kinds.def'), attrs)
        shared, owners = check_and_complete(attrs, kinds, shared_extra)
        exports = build_exports(attrs, kinds, shared, owners, calls)
        with open(os.path.join(args.src, 'qel.h.in'), encoding='utf-8') as f:
            template = f.read()
    except (DataError, OSError, ValueError) as e:
        print(f'qelgen: {e}', file=sys.stderr)
        return 1
    out = args.out
    write(os.path.join(out, 'include', 'qel', 'qel.h'), gen_header(template, msgs, exports, kinds))
    write(os.path.join(out, 'qel_kinds.h'), gen_kinds_h(kinds, attrs))
    write(os.path.join(out, 'qel_tables.cpp'), gen_tables_cpp(attrs, msgs))
    write(os.path.join(out, 'qel_kinds.cpp'), gen_kinds_cpp(kinds))
    write(os.path.join(out, 'qel_accessors.cpp'), gen_accessors_cpp(exports, attrs, kinds))
    write(os.path.join(out, 'qel_accessor_index.cpp'), gen_index_cpp(exports, attrs))
    write(os.path.join(out, 'qel.map'), gen_map(exports))
    write(os.path.join(out, 'qel.exports'), ''.join(f'{n}\n' for n in sorted(e['name'] for e in exports)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
