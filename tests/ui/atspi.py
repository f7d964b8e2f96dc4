#!/usr/bin/python3
# What a screen reader is told about the dialog program, over AT-SPI, for
# tests/ui/e2e.sh. Each command waits until what it asks for holds, or says
# what it saw last and ends with 1 once TIMEOUT seconds (QX_E2E_TIMEOUT,
# default 60) have gone by:
#   atspi.py window NAME            a window of that name is showing
#   atspi.py gone NAME              no window of that name is showing
#   atspi.py focus WINDOW ROLE [NAME]
#                                   the focused object in WINDOW has that
#                                   role (and name, a regular expression)
#   atspi.py named WINDOW ROLE NAME an object of that role and name (a
#                                   regular expression) is showing in WINDOW
#   atspi.py items WINDOW LIST NAME...
#                                   the list LIST in WINDOW holds these items,
#                                   in this order, and no others
#   atspi.py audit WINDOW           every object in WINDOW has a role a reader
#                                   knows and, where it needs one, a name, and
#                                   no item of a list without the focus says
#                                   it has the focus (says each fault; it
#                                   waits for the window, not for the rest)
# WINDOW is a window's name (the dialog's title).
import os
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP = os.environ.get("QX_E2E_APP", "qx10to12")
TIMEOUT = float(os.environ.get("QX_E2E_TIMEOUT", "60"))

# Roles that are read as what they are, with no name needed: the parts a
# reader walks through, or says nothing of.
NAMELESS = {"filler", "scroll bar", "panel", "viewport"}


def states(o):
    s = o.get_state_set()
    return {Atspi.StateType(i).value_nick for i in range(Atspi.StateType.LAST_DEFINED) if s.contains(Atspi.StateType(i))}


def children(o):
    for i in range(o.get_child_count()):
        c = o.get_child_at_index(i)
        if c is not None:
            yield c


def walk(o):
    yield o
    for c in children(o):
        yield from walk(c)


def windows():
    desk = Atspi.get_desktop(0)
    for a in children(desk):
        try:
            if a.get_name() != APP:
                continue
            for w in children(a):
                if "showing" in states(w):
                    yield w
        except GLib.GError:
            continue


def window(name):
    for w in windows():
        if w.get_name() == name:
            return w
    return None


def describe(o):
    return f"{o.get_role_name()} {o.get_name()!r} {sorted(states(o) & {'focused', 'selected', 'showing'})}"


def audit(w):
    faults = []
    for o in walk(w):
        role = o.get_role_name()
        st = states(o)
        if "showing" not in st:
            continue
        if role == "unknown":
            faults.append(f"no role: {describe(o)}")
        elif role not in NAMELESS and not o.get_name().strip():
            faults.append(f"no name: {describe(o)}")
        if role == "list" and "focused" not in st:
            for item in children(o):
                if "focused" in states(item):
                    faults.append(f"focused in a list without the focus: {describe(item)} of {describe(o)}")
    return faults


def attempt(cmd, args):
    """(True, '') once it holds, else (False, what was seen)."""
    if cmd == "window":
        return window(args[0]) is not None, "no such window"
    if cmd == "gone":
        return window(args[0]) is None, "still showing"
    w = window(args[0])
    if w is None:
        return False, f"no window {args[0]!r}"
    if cmd == "focus":
        focused = [o for o in walk(w) if "focused" in states(o)]
        # An item has the focus only with its list, and then it is where the
        # focus is.
        focused = [o for o in focused if o.get_role_name() != "list item" or o.get_parent() in focused]
        focused = [o for o in focused if not any(c in focused for c in children(o))]
        for o in focused:
            if o.get_role_name() == args[1] and (len(args) < 3 or re.fullmatch(args[2], o.get_name())):
                return True, ""
        return False, "focus on " + (", ".join(describe(o) for o in focused) or "nothing")
    if cmd == "named":
        seen = []
        for o in walk(w):
            if o.get_role_name() == args[1] and "showing" in states(o):
                if re.fullmatch(args[2], o.get_name()):
                    return True, ""
                seen.append(repr(o.get_name()))
        return False, f"{args[1]}: " + (", ".join(seen) or "none")
    if cmd == "items":
        for o in walk(w):
            if o.get_role_name() == "list" and o.get_name() == args[1]:
                names = [c.get_name() for c in children(o)]
                return names == args[2:], f"items {names}"
        return False, f"no list {args[1]!r}"
    if cmd == "audit":
        faults = audit(w)
        return not faults, "\n".join(faults)
    raise SystemExit(f"atspi.py: unknown command {cmd}")


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    cmd, args = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    deadline = start + TIMEOUT
    seen = ""
    while True:
        try:
            ok, seen = attempt(cmd, args)
        except GLib.GError as e:  # an object gone meanwhile
            ok, seen = False, str(e)
        if ok:
            return 0
        # An audit looks once, at what is there now.
        if time.monotonic() > deadline or (cmd == "audit" and not seen.startswith("no window")):
            print(f"atspi.py {cmd} {' '.join(args)}: after {time.monotonic() - start:.1f} s: {seen}", file=sys.stderr)
            return 1
        time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main())
