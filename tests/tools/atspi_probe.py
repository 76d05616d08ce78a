#!/usr/bin/python3
"""The control window as a screen reader sees it, over AT-SPI.

  atspi_probe.py check [CAPTION]    names, roles, relations, values; the push
                                    button's caption ("Turn On" by default)
  atspi_probe.py set BAR VALUE      sets a bar's value; prints the read-out after
                                    the value-changed event, or fails without one
  atspi_probe.py readout BAR        prints the read-out that labels the bar

BAR is the accessible name, "Frequency" or "Amplitude". Exit 1 on a failed check.
"""
import re
import sys
import time

import pyatspi
from gi.repository import GLib


def fail(why):
    print("atspi_probe: " + why, file=sys.stderr)
    sys.exit(1)


def window():
    # The application shows up on the bus a moment after its window.
    for _ in range(100):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            for child in app:
                if child is not None and child.name == "Sonvex":
                    return child
        time.sleep(0.1)
    fail("no window named Sonvex on the accessibility bus")


def find(root, role, name):
    found = pyatspi.findAllDescendants(root, lambda o: o.getRole() == role and o.name == name)
    if not found:
        fail("no %s named %r" % (role, name))
    return found[0]


def targets(obj, relation):
    out = []
    for r in obj.getRelationSet():
        if r.getRelationType() == relation:
            out += [r.getTarget(i) for i in range(r.getNTargets())]
    return out


def read_out(bar):
    labels = [t for t in targets(bar, pyatspi.RELATION_LABELLED_BY) if t.getRole() == pyatspi.ROLE_LABEL]
    readouts = [t for t in labels if re.match(r"^-?[0-9.]+(Hz|dB)$", t.name or "")]
    if len(readouts) != 1:
        fail("%s is labelled by %r, not by one read-out" % (bar.name, [t.name for t in labels]))
    return readouts[0]


def number(text):
    return float(re.match(r"^-?[0-9.]+", text).group(0).rstrip(".") or "0")


def check():
    win = window()
    problems = []
    if win.getRole() != pyatspi.ROLE_DIALOG:
        problems.append("the window's role is %s, not dialog" % win.getRoleName())
    button = sys.argv[2] if len(sys.argv) > 2 else "Turn On"
    find(win, pyatspi.ROLE_PUSH_BUTTON, button)
    find(win, pyatspi.ROLE_CHECK_BOX, "cwid")
    for name, shown, low, high in (("Frequency", "1000Hz", 500, 1500), ("Amplitude", "-10dB", -100, 0)):
        bar = find(win, pyatspi.ROLE_SCROLL_BAR, name)
        label = read_out(bar)
        if label.name != shown:
            problems.append("%s's read-out says %r, not %r" % (name, label.name, shown))
        if bar not in targets(label, pyatspi.RELATION_LABEL_FOR):
            problems.append("the read-out %r is not the label for %s" % (label.name, name))
        value = bar.queryValue()
        got = (value.currentValue, value.minimumValue, value.maximumValue)
        if got != (number(shown), low, high) or abs(value.minimumIncrement - 0.1) > 1e-9:
            problems.append("%s's value is %r step %r, not %r step 0.1" %
                            (name, got, value.minimumIncrement, (number(shown), low, high)))
        if not bar.getState().contains(pyatspi.STATE_FOCUSABLE):
            problems.append("%s cannot take the focus" % name)
        print("%s: scroll bar, labelled by %r, value %g [%g..%g]" % (name, label.name, *got))
    for p in problems:
        print("atspi_probe: " + p, file=sys.stderr)
    sys.exit(1 if problems else 0)


def set_value(name, target):
    win = window()
    bar = find(win, pyatspi.ROLE_SCROLL_BAR, name)
    events = []

    def on_value(event):
        if event.source == bar:
            events.append(event)

    def act():
        bar.queryValue().currentValue = target
        return False

    pyatspi.Registry.registerEventListener(on_value, "object:property-change:accessible-value")
    GLib.timeout_add(300, act)
    GLib.timeout_add(2500, lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    if not events:
        fail("no value-changed event from %s" % name)
    shown = read_out(bar).name
    if abs(bar.queryValue().currentValue - number(shown)) > 1e-9:
        fail("%s's value %g is not its read-out %r" % (name, bar.queryValue().currentValue, shown))
    print(shown)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "check":
        check()
    elif len(sys.argv) == 4 and sys.argv[1] == "set":
        set_value(sys.argv[2], float(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "readout":
        print(read_out(find(window(), pyatspi.ROLE_SCROLL_BAR, sys.argv[2])).name)
    else:
        fail(__doc__)


main()
