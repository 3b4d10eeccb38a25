"""A person's pointer and keyboard on a Wine session's display, through Xvfb
and xdotool: the input goes through Wine's own mouse, focus and foreground
handling, which posting messages to the launcher's window would skip."""

import subprocess
import time


def _xdotool(session, *args):
    return subprocess.run(["xdotool", *args], env=session.env, capture_output=True, text=True,
                          timeout=30)


def windows(session, name_regex):
    """The X window ids of the visible windows whose name matches."""
    return _xdotool(session, "search", "--onlyvisible", "--name", name_regex).stdout.split()


def tray_icon(session, timeout=30):
    """The screen position of the first icon in Wine's notification area."""
    deadline = time.monotonic() + timeout
    while True:
        ids = windows(session, "^Wine System Tray$")
        if ids:
            geometry = _xdotool(session, "getwindowgeometry", "--shell", ids[0]).stdout
            values = dict(line.split("=", 1) for line in geometry.split())
            if "X" in values:
                # The first icon sits about 10 px in from the area's top-left corner.
                return int(values["X"]) + 10, int(values["Y"]) + 10
        if time.monotonic() > deadline:
            raise AssertionError("Wine's notification area did not show")
        time.sleep(0.2)


def move(session, x, y):
    _checked(session, "mousemove", "--sync", str(x), str(y))


def click(session, x, y, button=1):
    _checked(session, "mousemove", "--sync", str(x), str(y), "click", str(button))


def click_icon(session, button=3, dx=0):
    """Clicks the launcher's icon as a person does (the right button by default),
    dx pixels right of its middle; the point clicked."""
    x, y = tray_icon(session)
    click(session, x + dx, y, button)
    return x + dx, y


def _checked(session, *args):
    r = _xdotool(session, *args)
    if r.returncode != 0:
        raise AssertionError("xdotool: " + r.stderr)


def keys(session, *names):
    _checked(session, "key", "--delay", "80", *names)


def focus(session, window):
    """Gives the keyboard focus to an X window, as a click on it would."""
    _checked(session, "windowfocus", "--sync", window)


def type_text(session, text):
    _checked(session, "type", "--delay", "40", text)
