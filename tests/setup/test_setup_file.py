"""The setup file itself: its name, its version block of its own beside the
launcher's, and the launcher's icon."""

import os
import sys
import unittest

from setup_build import RELEASE, sample_setup, version

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "resources"))
import check_pe  # noqa: E402
from check_pe import RT_GROUP_ICON, RT_ICON, RT_VERSION  # noqa: E402



def resources(path):
    with open(path, "rb") as f:
        return check_pe.PE(f.read()).resources()


def version_block(res):
    """(fixed file and product version as (ms, ls) pairs, {key: text} of the string table)."""
    data = next(v for k, v in res.items() if k[0] == RT_VERSION)
    _, fixed, children, _ = check_pe.parse_version_node(data)
    strings = {}
    for key, _, tables in children:
        if key == "StringFileInfo":
            for _, _, entries in tables:
                strings.update({k: v for k, v, _ in entries})
    words = [int.from_bytes(fixed[i:i + 4], "little") for i in range(0, 52, 4)]
    return (tuple(words[2:4]), tuple(words[4:6])), strings


def icons(res):
    """The images of the (one) icon group, in its order."""
    groups = [v for k, v in res.items() if k[0] == RT_GROUP_ICON]
    images = {k[1]: v for k, v in res.items() if k[0] == RT_ICON}
    if len(groups) != 1:
        return None
    group = groups[0]
    count = int.from_bytes(group[4:6], "little")
    ids = [int.from_bytes(group[6 + 14 * i + 12:6 + 14 * i + 14], "little") for i in range(count)]
    return [images.get(i) for i in ids]


class SetupFile(unittest.TestCase):
    def setUp(self):
        self.setup = sample_setup()
        self.launcher = resources(os.path.join(RELEASE, "Velmo Books.exe"))

    def test_named_with_product_and_version(self):
        self.assertEqual(os.path.basename(self.setup), f"Velmo Books Setup {version()}.exe")

    def test_version_block_of_its_own_with_the_launchers_maker_and_version(self):
        fixed, strings = version_block(resources(self.setup))
        launcher_fixed, launcher = version_block(self.launcher)
        self.assertEqual(fixed, launcher_fixed)
        major, minor = (int(n) for n in version().split("."))
        self.assertEqual(fixed[0], (major << 16 | minor, 0))
        self.assertEqual(strings, {
            **{k: launcher[k] for k in ("CompanyName", "LegalCopyright", "Comments",
                                        "ProductName", "FileVersion", "ProductVersion")},
            "FileDescription": "Velmo Books Setup",
            "InternalName": "VelmoBooksSetup",
            "OriginalFilename": os.path.basename(self.setup),
        })
        self.assertEqual(strings["ProductVersion"], version())

    def test_carries_the_launchers_icon(self):
        images = icons(resources(self.setup))
        self.assertIsNotNone(images, "not exactly one icon group")
        # The same seven images; the setup's group lists them smallest first, as the ICO does.
        # The setup tool writes them over its own icon's, padding a smaller one with zeros
        # after its end (a PNG ends in the CRC of its IEND chunk, never in a zero byte).
        self.assertEqual(sorted((image.rstrip(b"\0") for image in images), key=len),
                         sorted(icons(self.launcher), key=len))


if __name__ == "__main__":
    unittest.main()
