#!/usr/bin/env python3
"""Checks the headers, imports (the DLL search hardening among them) and resources of the built launcher executable.

usage: check_pe.py EXE [--ico resources/app.ico]

Prints one line per failed check and exits 1, or prints "ok" and exits 0.
Standard library only, so it runs wherever the build runs.
"""
import argparse
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
EN_US = 1033
ICON_SIZES = [256, 128, 64, 48, 40, 32, 24, 20, 16]
PNG_SIG = b"\x89PNG\r\n\x1a\n"

VERSION_STRINGS = {
    "Comments": "https://velmobooks.com - support@velmobooks.com",
    "CompanyName": "Velmo Software",
    "FileDescription": "Velmo Books",
    "FileVersion": "10.86.0.0",
    "InternalName": "VelmoBooks",
    "LegalCopyright": "Copyright (C) 2026 Velmo Software",
    "OriginalFilename": "Velmo Books.exe",
    "ProductName": "Velmo Books",
    "ProductVersion": "10.86",
}


# What only a later action needs, loaded then: never in the import table.
LATE_DLLS = ("rstrtmgr.dll", "winhttp.dll", "wintrust.dll", "crypt32.dll", "bcrypt.dll",
             "iphlpapi.dll")


class PE:
    """Just enough of the PE format: headers, sections, imports, resource tree."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, nsect, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", data, opt + 32)
        # Data directories sit after the fixed part, which is 16 bytes longer in PE32+.
        dirs = opt + (112 if self.magic == 0x20B else 96)
        ndirs = struct.unpack_from("<I", data, dirs - 4)[0]
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsect):
            vsize, va, rsize, raw = struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
            self.sections.append((va, max(vsize, rsize), raw))

    def off(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA 0x{rva:x} is outside every section")

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("latin-1")

    def imports(self):
        rva, size = self.dirs[1] if len(self.dirs) > 1 else (0, 0)
        names = []
        if not rva:
            return names
        o = self.off(rva)
        while True:
            desc = struct.unpack_from("<IIIII", self.data, o)
            if not any(desc):
                return names
            names.append(self.cstr(desc[3]))
            o += 20

    def imported_functions(self):
        """{dll name in lower case: [function names imported by name]}, from each
        descriptor's lookup table (the address table where there is none)."""
        rva = self.dirs[1][0] if len(self.dirs) > 1 else 0
        out = {}
        if not rva:
            return out
        o = self.off(rva)
        wide = self.magic == 0x20B
        size, by_ordinal = (8, 1 << 63) if wide else (4, 1 << 31)
        while True:
            desc = struct.unpack_from("<IIIII", self.data, o)
            if not any(desc):
                return out
            names = out.setdefault(self.cstr(desc[3]).lower(), [])
            t = self.off(desc[0] or desc[4])
            while True:
                entry = struct.unpack_from("<Q" if wide else "<I", self.data, t)[0]
                if entry == 0:
                    break
                if not entry & by_ordinal:
                    names.append(self.cstr((entry & 0x7FFFFFFF) + 2))  # after the hint
                t += size
            o += 20

    def resources(self):
        """{(type, name, lang): bytes}; string names are str, numeric ones int."""
        rva = self.dirs[2][0] if len(self.dirs) > 2 else 0
        if not rva:
            return {}
        base = self.off(rva)
        found = {}

        def name_of(v):
            if not v & 0x80000000:
                return v
            o = base + (v & 0x7FFFFFFF)
            n = struct.unpack_from("<H", self.data, o)[0]
            return self.data[o + 2:o + 2 + 2 * n].decode("utf-16-le")

        def walk(o, path):
            named, ids = struct.unpack_from("<HH", self.data, o + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, o + 16 + 8 * i)
                key = path + (name_of(name),)
                if target & 0x80000000:
                    walk(base + (target & 0x7FFFFFFF), key)
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.off(data_rva)
                    found[key] = self.data[start:start + size]

        walk(base, ())
        return found


def png_size(data):
    if data[:8] != PNG_SIG or data[12:16] != b"IHDR":
        return None
    return struct.unpack_from(">II", data, 16)


def check_manifest(xml, fail):
    try:
        root = ET.fromstring(xml)
    except ET.ParseError as e:
        return fail(f"manifest is not well-formed XML: {e}")
    asm1 = "{urn:schemas-microsoft-com:asm.v1}"
    if root.tag != asm1 + "assembly":
        fail(f"manifest root is {root.tag}, expected {asm1}assembly")

    def attrs(path, what, expected):
        el = root.find(path)
        if el is None:
            return fail(f"manifest lacks {what}")
        for k, v in expected.items():
            if el.get(k) != v:
                fail(f"manifest {what} {k}={el.get(k)!r}, expected {v!r}")

    def text(path, what, expected):
        el = root.find(path)
        got = None if el is None else (el.text or "").strip()
        if got != expected:
            fail(f"manifest {what} is {got!r}, expected {expected!r}")

    attrs("./{*}assemblyIdentity", "assemblyIdentity",
          {"type": "win32", "name": "VelmoSoftware.VelmoBooks", "version": "10.86.0.0",
           "processorArchitecture": "*"})
    text("./{*}description", "description", "Velmo Books")
    oses = [e.get("Id") for e in root.findall("./{*}compatibility/{*}application/{*}supportedOS")]
    if oses != ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]:
        fail(f"manifest supportedOS ids are {oses}, expected exactly the Windows 10 one")
    settings = "./{*}application/{*}windowsSettings/"
    text(settings + "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}dpiAware",
         "dpiAware (SMI/2005)", "true/pm")
    text(settings + "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness",
         "dpiAwareness (SMI/2016)", "PerMonitorV2, PerMonitor")
    text(settings + "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware",
         "longPathAware (SMI/2016)", "true")
    attrs("./{*}trustInfo/{*}security/{*}requestedPrivileges/{*}requestedExecutionLevel",
          "requestedExecutionLevel", {"level": "asInvoker", "uiAccess": "false"})
    attrs("./{*}dependency/{*}dependentAssembly/{*}assemblyIdentity", "dependent assemblyIdentity",
          {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
           "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"})


def parse_version_node(data, o=0):
    """One VS_VERSIONINFO-style node: (key, value, children). Text values come back as str."""
    length, value_len, vtype = struct.unpack_from("<HHH", data, o)
    end = o + length
    p = o + 6
    q = data.index(b"\0\0", p)
    while (q - p) % 2:  # the terminator must start on a UTF-16 boundary
        q = data.index(b"\0\0", q + 1)
    key = data[p:q].decode("utf-16-le")
    p = (q + 2 + 3) & ~3
    if vtype == 1:
        raw = data[p:p + 2 * value_len]
        value = raw.decode("utf-16-le").split("\0")[0]
        p += 2 * value_len
    else:
        value = data[p:p + value_len]
        p += value_len
    p = (p + 3) & ~3
    children = []
    while p < end:
        child = parse_version_node(data, p)
        children.append(child[:3])
        p = (p + child[3] + 3) & ~3
    return key, value, children, length


def check_version(data, fail):
    key, fixed, children, _ = parse_version_node(data)
    if key != "VS_VERSION_INFO":
        fail(f"version resource key is {key!r}")
    if len(fixed) != 52:
        return fail(f"VS_FIXEDFILEINFO is {len(fixed)} bytes, expected 52")
    f = struct.unpack("<13I", fixed)
    ver = (10 << 16 | 86, 0)
    for name, got, want in [
            ("signature", f[0], 0xFEEF04BD), ("file version", f[2:4], ver),
            ("product version", f[4:6], ver), ("flags mask", f[6], 0x3F), ("flags", f[7], 0),
            ("OS", f[8], 0x40004), ("file type", f[9], 1), ("file subtype", f[10], 0)]:
        if got != want:
            fail(f"VS_FIXEDFILEINFO {name} is {got}, expected {want}")

    blocks = {k: c for k, _, c in children}
    tables = {k: c for k, _, c in blocks.get("StringFileInfo", [])}
    if "040904b0" not in tables:
        fail(f"no StringFileInfo block 040904b0 (have {sorted(tables)})")
    strings = {k: v for k, v, _ in tables.get("040904b0", [])}
    for k, v in VERSION_STRINGS.items():
        if strings.get(k) != v:
            fail(f"version string {k} is {strings.get(k)!r}, expected {v!r}")
    trans = {k: v for k, v, _ in blocks.get("VarFileInfo", [])}.get("Translation", b"")
    if trans != struct.pack("<HH", 0x0409, 0x04B0):
        fail(f"VarFileInfo Translation is {trans.hex()}, expected 0x0409/0x04b0")


def check_icons(res, fail):
    """Returns the PNG images in group order when the group is readable, else []."""
    grp = res.get((RT_GROUP_ICON, "APP", 0))
    if grp is None:
        fail("no icon group APP (type 14, language 0)")
        return []
    reserved, kind, count = struct.unpack_from("<HHH", grp)
    if (reserved, kind, count) != (0, 1, len(ICON_SIZES)) or len(grp) != 6 + 14 * count:
        fail(f"icon group header is {reserved},{kind},{count} ({len(grp)} bytes), expected {len(ICON_SIZES)} icons")
        return []
    images = []
    for i, size in enumerate(ICON_SIZES):
        w, h, _, _, _, _, nbytes, rid = struct.unpack_from("<BBBBHHIH", grp, 6 + 14 * i)
        img = res.get((RT_ICON, rid, 0))
        if img is None:
            fail(f"icon group entry {i} refers to missing image 3/{rid}/0")
            continue
        images.append(img)
        if (w, h) != (size % 256, size % 256):
            fail(f"icon group entry {i} says {w}x{h}, expected {size} px")
        if nbytes != len(img):
            fail(f"icon group entry {i} says {nbytes} bytes, image 3/{rid} has {len(img)}")
        if png_size(img) != (size, size):
            fail(f"image 3/{rid} is not a {size}x{size} PNG (got {png_size(img)})")
    ids = sorted(k[1] for k in res if k[0] == RT_ICON)
    if ids != list(range(1, len(ICON_SIZES) + 1)):
        fail(f"icon image ids are {ids}, expected 1..{len(ICON_SIZES)}")
    return images


def check_ico(path, images, fail):
    ico = open(path, "rb").read()
    reserved, kind, count = struct.unpack_from("<HHH", ico)
    if (reserved, kind, count) != (0, 1, len(ICON_SIZES)):
        return fail(f"{path}: header is {reserved},{kind},{count}, expected {len(ICON_SIZES)} icons")
    for i, size in enumerate(reversed(ICON_SIZES)):
        w, h, _, _, _, _, nbytes, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        if (w, h) != (size % 256, size % 256):
            fail(f"{path}: entry {i} is {w}x{h}, expected {size} px")
        data = ico[offset:offset + nbytes]
        if images and data != images[-1 - i]:
            fail(f"{path}: the {size} px image differs from the one in the executable")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--ico")
    args = ap.parse_args()
    failures = []
    fail = failures.append

    try:
        pe = PE(open(args.exe, "rb").read())
        if pe.magic != 0x20B:
            fail(f"optional header magic is 0x{pe.magic:x}, expected 0x20b (PE32+)")
        if pe.machine != 0x8664:
            fail(f"machine is 0x{pe.machine:x}, expected 0x8664 (x86-64)")
        if pe.subsystem != 2:
            fail(f"subsystem is {pe.subsystem}, expected 2 (GUI)")
        # Sections on whole pages in the file too: Wine then maps the image
        # from the file, where it otherwise reads every section into private
        # memory (about 1.4 MiB of it for the launcher at idle).
        if pe.file_alignment != pe.section_alignment or pe.file_alignment % 4096:
            fail(f"file alignment 0x{pe.file_alignment:x}, section alignment "
                 f"0x{pe.section_alignment:x}: sections not on whole pages in the file")
        # Runtime DLLs such as libstdc++-6.dll mean the build was not fully static.
        for dll in pe.imports():
            if dll.lower().startswith("lib"):
                fail(f"imports non-system DLL {dll}")
        # The entry point's hardening of the DLL search: without its call, or
        # without the line that takes the current folder out of the search,
        # these leave the import table.
        kernel32 = pe.imported_functions().get("kernel32.dll", [])
        for name in ("SetDefaultDllDirectories", "SetDllDirectoryW"):
            if name not in kernel32:
                fail(f"kernel32.dll's {name} is not imported: the DLL search is not hardened")
        # The Restart Manager is asked only when the books are held open, WinHTTP,
        # the signatures, the hashes and the owner table only for an update, a
        # problem report or a listener that answers: each DLL is loaded then, from
        # System32, never at every start.
        imported = [dll.lower() for dll in pe.imports()]
        for dll in LATE_DLLS:
            if dll in imported:
                fail(f"{dll} is imported: it loads at every start")
        if "LoadLibraryExW" not in kernel32:
            fail("kernel32.dll's LoadLibraryExW is not imported: the late DLLs are not loaded "
                 "from System32 alone")

        res = pe.resources()
        manifest = res.get((RT_MANIFEST, 1, EN_US))
        if manifest is None:
            fail("no manifest resource 24/1/1033")
        else:
            check_manifest(manifest, fail)
        version = res.get((RT_VERSION, 1, EN_US))
        if version is None:
            fail("no version resource 16/1/1033")
        else:
            check_version(version, fail)
        images = check_icons(res, fail)
        if args.ico:
            check_ico(args.ico, images, fail)
    except (ValueError, struct.error, OSError) as e:
        fail(f"cannot read: {e}")

    for f in failures:
        print(f)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
