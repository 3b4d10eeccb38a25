"""The tray menu's "Start when Windows starts" check box and the Run key, on the real
executable with the stand-in runtime."""

import unittest

import registry
import winehost
from install import Install

NAME = "Velmo Books"
AUTOSTART_ITEM = 8  # below "Also keep backups in…"
ON, OFF = "on", "off"


class AutoStart(unittest.TestCase):
    def state(self, app):
        """ON when the value is exactly what the launcher writes, OFF when it is gone and
        the key stays; otherwise what is there."""
        found = registry.values(registry.RUN)
        if found is None:
            return "the Run key is gone"
        written = (registry.REG_SZ, f'"{app.win("Velmo Books.exe")}" --background')
        if NAME not in found:
            return OFF
        return ON if found[NAME] == written else found[NAME]

    def test_each_click_flips_the_value_from_the_state_read_at_start(self):
        cases = [
            # (install folder, value at start, state after each click)
            ("Velmo Bøøks Ünï", None, [ON, OFF]),
            ("Velmo Books", "written", [OFF, ON]),
            # Only string types count as on; a DWORD is replaced by a proper string.
            ("Velmo Books", (registry.REG_DWORD, 1), [ON, OFF]),
            # An expandable string, as another tool may write it, counts as on.
            ("Velmo Books", (registry.REG_EXPAND_SZ, r"%ProgramFiles%\Velmo Books\Velmo Books.exe"),
             [OFF, ON]),
        ]
        registry.restore_later(self, registry.RUN, NAME)
        for folder, start, after_clicks in cases:
            with self.subTest(folder=folder, start=start):
                app = Install(folder=folder)
                try:
                    if start == "written":
                        start = (registry.REG_SZ, f'"{app.win("Velmo Books.exe")}" --background')
                    if start is None:
                        registry.delete_value(registry.RUN, NAME)
                    else:
                        registry.set_value(registry.RUN, NAME, *start)
                    self.assertEqual(registry.value(registry.RUN, NAME), start)

                    # A stand-in that neither listens nor ends: no box comes during the clicks.
                    app.start("--background", env={"STANDIN_EXIT_MS": "forever"})
                    self.assertTrue(app.wait_tray(), "no tray icon")
                    for n, want in enumerate(after_clicks, 1):
                        app.menu(AUTOSTART_ITEM)
                        winehost.wait_until(lambda: self.state(app) == want, 20, step=0.3)
                        self.assertEqual(self.state(app), want, f"after click {n}")
                finally:
                    app.close()
