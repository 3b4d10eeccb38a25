"""The built executable carries the right headers and resources."""

import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EXE = os.path.join(REPO, "build", "windows", "Velmo Books.exe")


class ExecutableResources(unittest.TestCase):
    def test_headers_resources_and_tray_icon(self):
        self.assertTrue(os.path.exists(EXE), "build the windows preset first")
        out = subprocess.run(
            [sys.executable, os.path.join(HERE, "check_pe.py"), EXE,
             "--ico", os.path.join(REPO, "resources", "app.ico")],
            capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_program_holds_the_same_ico_bytes(self):
        # The tray's running look is app.ico's own images of the tray's sizes
        # (16 to 64 px), as one ICO; the larger ones are only in the resource.
        with open(os.path.join(REPO, "resources", "app.ico"), "rb") as f:
            ico = f.read()
        _, _, count = struct.unpack_from("<HHH", ico, 0)
        images = []
        for i in range(count):
            dim, _, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
            if 0 < dim <= 64:
                images.append((dim, ico[offset:offset + size]))
        self.assertEqual([d for d, _ in images], [16, 20, 24, 32, 40, 48, 64])
        tray = struct.pack("<HHH", 0, 1, len(images))
        offset = 6 + 16 * len(images)
        for dim, data in images:
            tray += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
            offset += len(data)
        tray += b"".join(data for _, data in images)
        with open(EXE, "rb") as f:
            self.assertIn(tray, f.read())


# The taskbar colours of Windows 11's dark and light themes.
TASKBARS = {"dark": (32, 32, 32), "light": (243, 243, 243)}


def luminance(rgb):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


class IconLooks(unittest.TestCase):
    def test_every_look_reads_on_a_dark_and_a_light_taskbar(self):
        try:
            from PIL import Image
        except ImportError:
            self.skipTest("no PIL")
        for look in ("app", "starting", "trouble"):
            for size in (16, 20, 24, 32, 40, 48, 64):
                img = Image.open(os.path.join(REPO, "resources", "icon", f"{look}-{size}.png"))
                img = img.convert("RGBA")
                # The tile's edge: its opaque pixels on the middle row, from the left.
                row = [img.getpixel((x, size // 2)) for x in range(size)]
                edge = next(p for p in row if p[3] == 255)
                for name, taskbar in TASKBARS.items():
                    with self.subTest(look=look, size=size, taskbar=name):
                        self.assertGreaterEqual(contrast(edge, taskbar), 3.0, edge)

    def test_the_looks_differ_in_shape_not_only_in_colour(self):
        try:
            from PIL import Image
        except ImportError:
            self.skipTest("no PIL")
        for size in (16, 20, 24, 32, 40, 48, 64):
            def grey(look):
                img = Image.open(os.path.join(REPO, "resources", "icon", f"{look}-{size}.png"))
                return [round(luminance(p) * 20) for p in img.convert("RGBA").getdata()]
            with self.subTest(size=size):
                # Seen without colour, trouble still differs from the others.
                self.assertNotEqual(grey("trouble"), grey("app"))
                self.assertNotEqual(grey("trouble"), grey("starting"))


if __name__ == "__main__":
    unittest.main()
