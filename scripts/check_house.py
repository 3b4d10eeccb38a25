#!/usr/bin/env python3
"""Checks that the launcher's includes run down only.

A room is a file under launcher/ without its extension (server/server.h and
server/server.cpp are the room server/server). A place is a folder below
launcher/ (server/, platform/windows/), or a room of launcher/ itself, which
stands on its own (startup, state). PLAN lists the places from the top down.

Prints one line for each include of a room that stands in a higher place than
the includer, each place missing from PLAN, each loop of rooms that include
each other (directly or through others) and each loop of places; prints
nothing when the house is right. Exits with 1 when it printed anything.

  scripts/check_house.py           the check
  scripts/check_house.py --list    first the places, their rooms and lines,
                                   and the places each includes
"""

import argparse
import os
import re
import sys

# From the top down. A place may include only the places below it.
PLAN = [
    "main",
    "platform/windows/",  # the Windows side: only the entry point includes it
    "startup",
    "hand_over",
    "report/",
    "tray/",
    "updates/",
    "books/",
    "server/",
    "named_objects",
    "base/",
    "state",
    "constants",
    "platform/",
]

SOURCES = (".cpp", ".h", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(path):
    """launcher/server/server.cpp -> server/server"""
    stem, _ = os.path.splitext(path)
    return stem


def place_of(room):
    folder = os.path.dirname(room)
    return folder + "/" if folder else room


def read_house(root):
    """Every room, its files' lines, and the rooms each room includes."""
    rooms, lines, includes = {}, {}, {}
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCES):
                continue
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            room = room_of(path)
            rooms.setdefault(room, []).append(path)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read().splitlines()
            lines[path] = len(text)
            for number, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, os.path.dirname(path), m.group(1))
                if target and room_of(target) != room:
                    includes.setdefault(room, []).append((path, number, target))
    return rooms, lines, includes


def resolve(root, here, name):
    """As the compiler looks: beside the includer first, then from launcher/.
    None for what is not in the tree (the system's, generated, third party)."""
    for base in (here, ""):
        candidate = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def loops(graph):
    """Each strongly connected set of two nodes or more, as one cycle through it."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def connect(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            members = set()
            while True:
                w = stack.pop()
                on.discard(w)
                members.add(w)
                if w == v:
                    break
            if len(members) > 1:
                found.append(cycle_through(graph, members))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            connect(v)
    return sorted(found)


def cycle_through(graph, members):
    """A shortest way from the first member back to itself, inside the set."""
    start = min(members)
    paths = {start: [start]}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(graph.get(v, ())):
            if w not in members:
                continue
            if w == start:
                return paths[v] + [start]
            if w not in paths:
                paths[w] = paths[v] + [w]
                queue.append(w)
    return [start, start]


def problems(rooms, includes):
    out = []
    rank = {place: i for i, place in enumerate(PLAN)}
    for place in sorted({place_of(r) for r in rooms}):
        if place not in rank:
            out.append(f"not in the plan: {place} (add it to PLAN in scripts/check_house.py)")
    room_graph, place_graph = {}, {}
    for room, found in sorted(includes.items()):
        for path, number, target in found:
            to = room_of(target)
            room_graph.setdefault(room, set()).add(to)
            a, b = place_of(room), place_of(to)
            if a == b:
                continue
            place_graph.setdefault(a, set()).add(b)
            if a in rank and b in rank and rank[b] < rank[a]:
                out.append(f"upward: {path}:{number} includes {target} ({b} stands above {a})")
    for cycle in loops(room_graph):
        out.append("loop of rooms: " + " -> ".join(cycle))
    for cycle in loops(place_graph):
        out.append("loop of places: " + " -> ".join(cycle))
    return out


def listing(rooms, lines, includes):
    out = []
    by_place = {}
    for room in rooms:
        by_place.setdefault(place_of(room), []).append(room)
    order = [p for p in PLAN if p in by_place] + sorted(p for p in by_place if p not in PLAN)
    for place in order:
        below = sorted({place_of(room_of(t)) for r in by_place[place] for _, _, t in includes.get(r, ())}
                       - {place})
        total = sum(lines[f] for r in by_place[place] for f in rooms[r])
        out.append(f"{place}  ({total} lines; includes {', '.join(below) or 'nothing of the house'})")
        for room in sorted(by_place[place]):
            size = sum(lines[f] for f in rooms[room])
            out.append(f"    {os.path.basename(room):<20} {size:5}")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="list the places and their rooms first")
    parser.add_argument("--root", help="the launcher's folder (default: launcher/ of this repository)")
    args = parser.parse_args()
    root = args.root or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher")
    rooms, lines, includes = read_house(root)
    if args.list:
        print("\n".join(listing(rooms, lines, includes)))
    found = problems(rooms, includes)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
