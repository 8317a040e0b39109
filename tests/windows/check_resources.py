#!/usr/bin/env python3
"""Checks the resources of a Windows program as the loader and Explorer find them.

    check_resources.py PROGRAM.exe VERSION [FILE_NAME]

The manifest must be resource 1 of type RT_MANIFEST, ask for no elevation, name Windows 10 and
11, and ask for UTF-8 as the ANSI code page and for long paths; the version resource must carry
VERSION in its fixed part and in its strings, with the names the program is shipped under
(FILE_NAME, combridge.exe unless given). Reads the PE file's resource tree itself (standard library
only), so that a resource of the wrong type or number is caught as well as a missing one.
"""

import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def resources(image):
    """{(type, id): bytes} of every resource with numeric type and id, first language each."""
    (pe_offset,) = struct.unpack_from("<I", image, 0x3C)
    if image[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    coff = pe_offset + 4
    section_count, optional_size = struct.unpack_from("<H12xH", image, coff + 2)
    optional = coff + 20
    (magic,) = struct.unpack_from("<H", image, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva, resource_size = struct.unpack_from("<II", image, directories + 2 * 8)
    if resource_size == 0:
        return {}
    sections = []
    for i in range(section_count):
        vsize, vaddr, raw_size, raw_pointer = struct.unpack_from("<IIII", image, optional + optional_size + 40 * i + 8)
        sections.append((vaddr, max(vsize, raw_size), raw_pointer))

    def offset_of(rva):
        for vaddr, size, raw_pointer in sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raw_pointer
        raise ValueError(f"RVA {rva:#x} is in no section")

    root = offset_of(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, root + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, root + directory + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, type_dir in entries(0):
        for name_id, name_dir in entries(type_dir & 0x7FFFFFFF):
            if type_id & 0x80000000 or name_id & 0x80000000 or not name_dir & 0x80000000:
                continue
            _, leaf = next(entries(name_dir & 0x7FFFFFFF))
            data_rva, data_size = struct.unpack_from("<II", image, root + leaf)
            start = offset_of(data_rva)
            found[(type_id, name_id)] = image[start:start + data_size]
    return found


def version_blocks(data, at=0):
    """The block of a VS_VERSIONINFO at `at`: (key, value bytes, is_text, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = data[value_at:value_at + value_bytes]
    children = []
    child = (value_at + value_bytes + 3) & ~3
    while child < end:
        block = version_blocks(data, child)
        children.append(block)
        child = (block[4] + 3) & ~3
    return key, value, value_type == 1, children, end


def main():
    program, version = sys.argv[1], sys.argv[2]
    file_name = sys.argv[3] if len(sys.argv) > 3 else "combridge.exe"
    with open(program, "rb") as f:
        found = resources(f.read())
    faults = []

    manifest = found.get((RT_MANIFEST, 1))
    if manifest is None:
        faults.append("no manifest (RT_MANIFEST resource 1)")
    else:
        tree = ElementTree.fromstring(manifest)
        levels = [e.get("level") for e in tree.iter() if e.tag.endswith("}requestedExecutionLevel")]
        if levels != ["asInvoker"]:
            faults.append(f"manifest asks for execution level {levels}, not ['asInvoker']")
        systems = [e.get("Id") for e in tree.iter() if e.tag.endswith("}supportedOS")]
        if WINDOWS_10_AND_11 not in systems:
            faults.append(f"manifest does not name Windows 10 and 11 among {systems}")
        settings = {e.tag.rsplit("}", 1)[-1]: (e.text or "").strip() for e in tree.iter()}
        if settings.get("activeCodePage") != "UTF-8":
            faults.append(f"manifest's activeCodePage is {settings.get('activeCodePage')!r}, not 'UTF-8'")
        if settings.get("longPathAware") != "true":
            faults.append(f"manifest's longPathAware is {settings.get('longPathAware')!r}, not 'true'")

    info = found.get((RT_VERSION, 1))
    if info is None:
        faults.append("no version resource (RT_VERSION resource 1)")
    else:
        key, fixed, _, children, _ = version_blocks(info)
        numbers = [int(n) for n in version.split(".")] + [0, 0, 0]
        signature, _, ms, ls = struct.unpack_from("<IIII", fixed)
        if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
            faults.append("the version resource has no fixed part")
        elif [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF] != numbers[:4]:
            faults.append(f"file version {ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}, not {version}")
        strings = {}
        for block in children:
            if block[0] == "StringFileInfo":
                for table in block[3]:
                    for name, value, _, _, _ in table[3]:
                        strings[name] = value.decode("utf-16-le").rstrip("\0")
        expected = {
            "ProductName": "combridge",
            "ProductVersion": version,
            "FileVersion": version,
            "OriginalFilename": file_name,
        }
        for name, value in expected.items():
            if strings.get(name) != value:
                faults.append(f"{name} is {strings.get(name)!r}, not {value!r}")
        if not strings.get("FileDescription"):
            faults.append("no FileDescription")

    for fault in faults:
        print(f"{program}: {fault}")
    if not faults:
        print(f"{program}: manifest and version {version} present")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
