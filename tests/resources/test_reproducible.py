"""Two builds of one source tree give a byte-identical "Velmo Books.exe".

The tree is copied to two folders of different names and lengths and each copy
is configured and built (the launcher target only) in a build folder of its
own, one after the other, so that neither the paths nor the time of the build
may reach the image. A difference is reported by offset and PE section.
"""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EXE_NAME = "Velmo Books.exe"


def source_files():
    """The working tree as a build sees it: tracked and untracked, less ignored files."""
    out = subprocess.run(["git", "-C", REPO, "ls-files", "-z", "--cached", "--others",
                          "--exclude-standard"], capture_output=True, check=True).stdout
    names = sorted({n.decode() for n in out.split(b"\0") if n})
    # What scripts/setup.sh fetched and checked for the build: SQLite's amalgamation.
    names += [f"third_party/sqlite/{n}" for n in ("sqlite3.c", "sqlite3.h")]
    return [n for n in names if os.path.isfile(os.path.join(REPO, n))]


def copy_tree(files, dest):
    for rel in files:
        target = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(REPO, rel), target)


def build(src, out):
    """Configures and builds the launcher; the path of the image."""
    steps = [
        ["cmake", "-S", src, "-B", out, "-G", "Ninja",
         f"-DCMAKE_TOOLCHAIN_FILE={src}/cmake/mingw-w64-x86_64.cmake",
         "-DCMAKE_BUILD_TYPE=MinSizeRel"],
        ["cmake", "--build", out, "--target", "launcher"],
    ]
    for cmd in steps:
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError(f"{' '.join(cmd)} failed:\n{r.stdout[-4000:]}{r.stderr[-4000:]}")
    return os.path.join(out, EXE_NAME)


def pe_regions(data):
    """[(start, end, name)] of the file: the headers, then each section's raw data."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsect = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    regions = []
    for i in range(nsect):
        o = table + 40 * i
        name = data[o:o + 8].rstrip(b"\0").decode("latin-1")
        raw_size, raw_ptr = struct.unpack_from("<II", data, o + 16)
        if raw_size:
            regions.append((raw_ptr, raw_ptr + raw_size, name))
    first = min((r[0] for r in regions), default=len(data))
    return [(0, first, "headers")] + sorted(regions)


def header_field(data, offset):
    """The name of a header field at a file offset, where it is one we know."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    opt = pe + 24
    fields = {pe + 8: "TimeDateStamp", opt + 64: "CheckSum"}
    dirs = opt + 112  # PE32+
    fields[dirs + 8 * 6] = "debug directory entry"
    for start, name in fields.items():
        if start <= offset < start + 8:
            return name
    return ""


def describe(a, b, limit=12):
    """Where two images differ: runs of differing bytes with their section."""
    lines = []
    if len(a) != len(b):
        lines.append(f"sizes differ: {len(a)} and {len(b)} bytes")
    regions = pe_regions(a)
    n = min(len(a), len(b))
    runs, start = [], None
    for i in range(n):
        if a[i] != b[i]:
            if start is None:
                start = i
        elif start is not None:
            runs.append((start, i))
            start = None
    if start is not None:
        runs.append((start, n))
    total = sum(e - s for s, e in runs)
    lines.append(f"{total} differing bytes in {len(runs)} runs; the first:")
    for s, e in runs[:limit]:
        section = next((name for lo, hi, name in regions if lo <= s < hi), "past the sections")
        field = header_field(a, s) if section == "headers" else ""
        lines.append(f"  0x{s:08x}..0x{e:08x} ({e - s} bytes) in {section}"
                     f"{' (' + field + ')' if field else ''}: {a[s:e][:16].hex()} / "
                     f"{b[s:e][:16].hex()}")
    return "\n".join(lines)


class ReproducibleBuild(unittest.TestCase):
    def test_two_builds_from_two_folders_are_byte_identical(self):
        try:
            files = source_files()
        except (OSError, subprocess.CalledProcessError):
            self.skipTest("not a git work tree: no list of the source files")
        images = []
        # Different names and lengths, so that a path in the image would show.
        for n, (prefix, src_name, out_name) in enumerate(
                [("velmo-repro-a-", "src", "build"),
                 ("velmo-repro-second-copy-", "source-tree", os.path.join("out", "b"))]):
            root = tempfile.mkdtemp(prefix=prefix)
            self.addCleanup(shutil.rmtree, root, True)
            src = os.path.join(root, src_name)
            copy_tree(files, src)
            if n:
                time.sleep(1.1)  # a later second for any time stamp
            with open(build(src, os.path.join(root, out_name)), "rb") as f:
                images.append(f.read())
        a, b = images
        if a != b:
            self.fail("the two builds differ\n" + describe(a, b))


if __name__ == "__main__":
    unittest.main()
