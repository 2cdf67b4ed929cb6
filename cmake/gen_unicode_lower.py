#!/usr/bin/env python3
"""Writes the lower-case mapping table of src/base/unicode_case.cpp.

Input: UnicodeData.txt (the simple lower-case mapping, field 13) and
SpecialCasing.txt (its unconditional lower-case mappings, which replace the
simple ones, so U+0130 becomes U+0069 U+0307). Output: a C++ file holding one
sorted array of code points and their mappings of one to three code points.
"""
import sys


def read_simple(path):
    mapping = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 14 or not fields[13]:
                continue
            mapping[int(fields[0], 16)] = [int(fields[13], 16)]
    return mapping


def apply_special(path, mapping):
    with open(path, encoding="utf-8") as f:
        for line in f:
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            fields = [x.strip() for x in data.split(";")]
            # code; lower; title; upper; [condition;]
            if len(fields) > 4 and fields[4]:
                continue  # conditional: language or context dependent
            code = int(fields[0], 16)
            lower = [int(x, 16) for x in fields[1].split()]
            if lower != [code]:
                mapping[code] = lower


def main():
    unicode_data, special_casing, output = sys.argv[1:4]
    mapping = read_simple(unicode_data)
    apply_special(special_casing, mapping)
    rows = []
    for code in sorted(mapping):
        lower = mapping[code]
        if lower == [code]:
            continue
        if len(lower) > 3:
            sys.exit("mapping longer than three code points: %04X" % code)
        padded = lower + [0] * (3 - len(lower))
        rows.append("    {0x%04X, {0x%04X, 0x%04X, 0x%04X}}," % (code, *padded))
    with open(output, "w", encoding="utf-8") as f:
        f.write("// Generated from the Unicode character database; do not edit.\n")
        f.write('#include "base/unicode_case_table.h"\n\n')
        f.write("namespace qm::unicode_case_table {\n\n")
        f.write("const LowerMapping kLowerMappings[] = {\n")
        f.write("\n".join(rows))
        f.write("\n};\nconst size_t kLowerMappingCount = sizeof(kLowerMappings) / sizeof(kLowerMappings[0]);\n\n")
        f.write("}  // namespace qm::unicode_case_table\n")


if __name__ == "__main__":
    main()
