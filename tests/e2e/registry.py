"""Values under HKEY_CURRENT_USER of the shared Wine session, through Wine's reg.exe.

Reads go through `reg export`: its UTF-16 file keeps every character and the
value's type, where the text of `reg query` on a pipe loses non-ASCII letters.
"""

import os
import subprocess
import tempfile

import winehost

RUN = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
USER_SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders"

REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ = 1, 2, 3, 4, 7
_NAMES = {REG_SZ: "REG_SZ", REG_EXPAND_SZ: "REG_EXPAND_SZ", REG_DWORD: "REG_DWORD"}


def _reg(*args):
    wine = winehost.session()
    return subprocess.run(["wine", "reg", *args], env=wine.env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)


def _unquote(text, i):
    """The .reg string that starts at text[i] (a quote): (value, index after it)."""
    escapes = {"\\": "\\", '"': '"', "n": "\n", "r": "\r", "0": "\0"}
    out, i = [], i + 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
            out.append(escapes.get(text[i], text[i]))
        else:
            out.append(text[i])
        i += 1
    return "".join(out), i + 1


def _parse(data):
    if data.startswith('"'):
        return REG_SZ, _unquote(data, 0)[0]
    if data.startswith("dword:"):
        return REG_DWORD, int(data[6:], 16)
    kind, _, body = data.partition(":")
    raw = bytes(int(b, 16) for b in body.replace("\\", "").replace(" ", "").split(",") if b)
    vtype = {"hex": REG_BINARY}.get(kind) or int(kind[4:-1], 16)
    if vtype in (REG_EXPAND_SZ, REG_MULTI_SZ):
        return vtype, raw.decode("utf-16-le").rstrip("\0")
    return vtype, raw


def values(key):
    """{name: (type, data)} of the key's own values, or None when the key is absent."""
    with tempfile.TemporaryDirectory(prefix="velmo-reg-") as d:
        path = os.path.join(d, "key.reg")
        if _reg("export", key, winehost.session().winpath(path), "/y").returncode != 0:
            return None
        with open(path, "rb") as f:
            text = f.read().decode("utf-16")
    # Hex data goes on over lines that end in a backslash.
    lines = text.replace("\\\r\n", "").replace("\\\n", "").splitlines()
    found, inside = {}, False
    for line in lines:
        if line.startswith("["):
            if inside:
                break  # a subkey's section
            inside = True
        elif inside and line.startswith('"'):
            name, after = _unquote(line, 0)
            found[name] = _parse(line[after + 1:])
    return found


def value(key, name):
    return (values(key) or {}).get(name)


def set_value(key, name, vtype, data):
    r = _reg("add", key, "/v", name, "/t", _NAMES[vtype], "/d", str(data), "/f")
    if r.returncode != 0:
        raise AssertionError(f"reg add {key} {name}: {r.stdout!r}")


def delete_value(key, name):
    _reg("delete", key, "/v", name, "/f")


def restore_later(test, key, name):
    """Puts the value back as it is now when the test ends (or removes it)."""
    before = value(key, name)

    def restore():
        if before is None:
            delete_value(key, name)
        else:
            set_value(key, name, *before)
        if value(key, name) != before:
            raise AssertionError(f"{key}\\{name} could not be restored to {before!r}")

    test.addCleanup(restore)
