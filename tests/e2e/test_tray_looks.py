"""What the icon tells at a glance: its look and its tooltip in each state, as the
screen of Wine's notification area shows them, and the balloon of a first start."""

import math
import os

import pointer
import registry
import winehost
from install import REPO, InstallTest

ICONS = os.path.join(REPO, "resources", "icon")
ARTIFACTS = os.path.join(REPO, "build", "artifacts")
LOOKS = {"running": "app", "starting": "starting", "trouble": "trouble"}
WHERE = "told where Velmo Books runs (a balloon)\n"


def icon_image(look, size=16):
    from PIL import Image
    return Image.open(os.path.join(ICONS, f"{LOOKS[look]}-{size}.png")).convert("RGBA")


def distance(area, icon):
    """The least mean difference per channel between the icon, drawn over the area's
    background, and the area at any place in it."""
    from PIL import Image, ImageChops, ImageStat
    want = Image.alpha_composite(Image.new("RGBA", icon.size, area.getpixel((0, 0))), icon)
    want = want.convert("RGB")
    best = math.inf
    for x in range(area.width - icon.width + 1):
        for y in range(area.height - icon.height + 1):
            crop = area.crop((x, y, x + icon.width, y + icon.height))
            best = min(best, sum(ImageStat.Stat(ImageChops.difference(crop, want)).mean) / 3)
    return best


class TrayLooks(InstallTest):
    def tooltip_is(self, text):
        return winehost.wait_until(lambda: self.app.tooltip() == text, 30, step=0.3)

    def shot(self, state):
        """The notification area around the first icon, saved for a person to look at."""
        from PIL import Image
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, f"tray-{state}-screen.bmp")
        rc, out, err = self.app.driver("screenshot", self.app.wine.winpath(path))
        self.assertEqual(rc, 0, out + err)
        x, y = pointer.tray_icon(self.app.wine)
        area = Image.open(path).convert("RGB").crop((x - 10, y - 10, x + 30, y + 22))
        area.resize((area.width * 8, area.height * 8), Image.NEAREST).save(
            os.path.join(ARTIFACTS, f"tray-{state}.png"))
        return area

    def assert_look(self, state):
        # Drawn a moment after the change: the look it shows is the nearest one.
        for _ in range(20):
            area = self.shot(state)
            near = {look: distance(area, icon_image(look)) for look in LOOKS}
            if min(near, key=near.get) == state and near[state] < 8:
                break
            winehost.wait_until(lambda: False, 0.3)
        print(f"{state}: {near}")
        self.assertEqual(min(near, key=near.get), state, near)
        self.assertLess(near[state], 8, near)

    def test_starting_then_running_each_with_its_look_and_words(self):
        self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "12000"})
        self.assertTrue(self.app.wait_tray(), self.app.log())
        self.assertTrue(self.tooltip_is("Velmo Books - starting..."), self.app.tooltip())
        self.assert_look("starting")
        self.assertTrue(self.tooltip_is("Velmo Books - running at http://localhost:3001"),
                        self.app.tooltip())
        self.assert_look("running")

    def test_a_server_that_cannot_start_shows_trouble(self):
        self.app.spawn("--background", env={"STANDIN_EXIT_CODE": "3"})
        self.assertTrue(self.app.wait_log("could not start"), self.app.log())
        self.assertTrue(self.tooltip_is("Velmo Books - not running"), self.app.tooltip())
        self.assert_look("trouble")  # with its box still open
        self.assertIsNotNone(self.app.box())

    def test_the_first_start_tells_where_it_runs_once(self):
        listen = {"STANDIN_LISTEN_MS": "300"}
        self.app.spawn("--background", env=listen)
        self.assertTrue(self.app.wait_log(WHERE), self.app.log())
        self.assertEqual(self.app.run("--stop", timeout=60).returncode, 0)
        self.assertTrue(self.app.wait_log("launcher stopped\n"))
        self.app.spawn("--background", env=listen)
        self.assertTrue(self.tooltip_is("Velmo Books - running at http://localhost:3001"))
        self.assertTrue(winehost.wait_until(lambda: len(
            [l for l in self.app.log_lines() if l.startswith("launcher ") and " started (" in l])
            == 2, 10))
        winehost.wait_until(lambda: False, 2)  # a balloon, if any, would be told by now
        self.assertEqual(self.app.log().count(WHERE), 1, self.app.log())


class TrayAtScales(InstallTest):
    """The icon as the launcher loads it at 96, 144 and 192 DPI (Wine's LogPixels): the
    size of the icon file's image it takes (the Windows tests compare that image's
    pixels with the file's image of the size)."""

    DESKTOP = r"HKCU\Control Panel\Desktop"

    def loaded_size(self):
        rc, out, err = self.app.driver("tray-icon-size", "--timeout-ms", "20000")
        self.assertEqual(rc, 0, out + err)
        return int(out.strip().removeprefix("size="))

    def test_each_scale_loads_the_image_of_its_size(self):
        registry.restore_later(self, self.DESKTOP, "LogPixels")
        for dpi, size in ((96, 16), (144, 24), (192, 32)):
            with self.subTest(dpi=dpi):
                registry.set_value(self.DESKTOP, "LogPixels", registry.REG_DWORD, dpi)
                self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "0"})
                self.assertTrue(winehost.wait_until(
                    lambda: self.app.tooltip() == "Velmo Books - running at http://localhost:3001",
                    30, step=0.3), self.app.log())
                self.assertEqual(self.loaded_size(), size)
                self.assertTrue(os.path.exists(os.path.join(ICONS, f"app-{size}.png")))
                self.assertEqual(self.app.run("--stop", timeout=60).returncode, 0)
                self.assertTrue(winehost.wait_until(
                    lambda: self.app.driver("tray-exists", "--timeout-ms", "0")[0] != 0, 20))
