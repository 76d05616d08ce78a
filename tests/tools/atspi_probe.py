#!/usr/bin/python3
"""The control window as a screen reader sees it, over AT-SPI.

  atspi_probe.py check [CAPTION]    names, roles, states, relations,
                                    descriptions, key bindings and values; the
                                    on/off button's caption ("Turn On" by
                                    default), checked while it says "Turn Off"
  atspi_probe.py set BAR VALUE      sets a bar's value; prints its description
                                    after the value-changed event, or fails
                                    without one
  atspi_probe.py description BAR    prints the bar's description ("1000 hertz")
  atspi_probe.py toggled ON [--press] [--ready FILE]
                                    waits up to 5 s for the on/off button's
                                    checked state to become ON (1 or 0), with
                                    its event; with --press presses the button
                                    through its action; touches FILE once
                                    listening. Prints the caption then.

BAR is the accessible name, "Frequency" or "Amplitude". Exit 1 on a failed check.
"""
import re
import sys
import time

import pyatspi
from gi.repository import GLib

# The bars: caption, unit said, letter, read-out as shown at start, range.
BARS = {
    "Frequency": ("Frequency:", "hertz", "Alt+F", "1000Hz", 500, 1500),
    "Amplitude": ("Amplitude:", "decibels", "Alt+A", "-10dB", -100, 0),
}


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


def on_off(win):
    found = pyatspi.findAllDescendants(win, lambda o: o.getRole() == pyatspi.ROLE_CHECK_BOX and
                                       o.name in ("Turn On", "Turn Off"))
    if len(found) != 1:
        fail("no one on/off button (a check box named Turn On or Turn Off)")
    return found[0]


def targets(obj, relation):
    out = []
    for r in obj.getRelationSet():
        if r.getRelationType() == relation:
            out += [r.getTarget(i) for i in range(r.getNTargets())]
    return out


def number(text):
    return float(re.match(r"^-?[0-9.]+", text).group(0).rstrip(".") or "0")


def checked(obj):
    return obj.getState().contains(pyatspi.STATE_CHECKED)


def check():
    win = window()
    problems = []
    if win.getRole() != pyatspi.ROLE_DIALOG:
        problems.append("the window's role is %s, not dialog" % win.getRoleName())
    caption = sys.argv[2] if len(sys.argv) > 2 else "Turn On"
    button = on_off(win)
    if button.name != caption:
        problems.append("the on/off button says %r, not %r" % (button.name, caption))
    if checked(button) != (caption == "Turn Off"):
        problems.append("the on/off button is %schecked under %r" % ("" if checked(button) else "not ", caption))
    action = button.queryAction()
    if action.nActions < 1 or action.getName(0).lower() != "press":
        problems.append("the on/off button's first action is not Press")
    cwid = find(win, pyatspi.ROLE_CHECK_BOX, "cwid")
    if checked(cwid):
        problems.append("cwid is ticked at start")
    for name, (label_text, unit, keys, shown, low, high) in BARS.items():
        bar = find(win, pyatspi.ROLE_SCROLL_BAR, name)
        labels = [t.name for t in targets(bar, pyatspi.RELATION_LABELLED_BY)]
        if labels != [label_text]:
            problems.append("%s is labelled by %r, not by its caption %r" % (name, labels, label_text))
        else:
            label = targets(bar, pyatspi.RELATION_LABELLED_BY)[0]
            if bar not in targets(label, pyatspi.RELATION_LABEL_FOR):
                problems.append("the caption %r is not the label for %s" % (label_text, name))
        said = "%s %s" % (shown[:-2], unit)
        if bar.description != said:
            problems.append("%s's description is %r, not %r" % (name, bar.description, said))
        readouts = pyatspi.findAllDescendants(win, lambda o: o.getRole() == pyatspi.ROLE_LABEL and o.name == shown)
        if len(readouts) != 1:
            problems.append("no read-out %r beside %s" % (shown, name))
        action = bar.queryAction()
        bound = [action.getKeyBinding(i) for i in range(action.nActions)]
        if not bound or bound[0] != keys:
            problems.append("%s's key bindings are %r, not %r first" % (name, bound, keys))
        value = bar.queryValue()
        got = (value.currentValue, value.minimumValue, value.maximumValue)
        if got != (number(shown), low, high) or abs(value.minimumIncrement - 0.1) > 1e-9:
            problems.append("%s's value is %r step %r, not %r step 0.1" %
                            (name, got, value.minimumIncrement, (number(shown), low, high)))
        if not bar.getState().contains(pyatspi.STATE_FOCUSABLE):
            problems.append("%s cannot take the focus" % name)
        print("%s: scroll bar, labelled by %r, described %r, keys %r, value %g [%g..%g]" %
              (name, labels, bar.description, bound[:1], *got))
    print("%s: check box, %s" % (button.name, "checked" if checked(button) else "not checked"))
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
    said = bar.description
    if abs(bar.queryValue().currentValue - number(said)) > 1e-9:
        fail("%s's value %g is not its description %r" % (name, bar.queryValue().currentValue, said))
    print(said)


def toggled(want, press, ready):
    win = window()
    button = on_off(win)
    events = []

    def on_checked(event):
        if event.source == button:
            events.append(event.detail1)
            if event.detail1 == want:
                pyatspi.Registry.stop()

    def act():
        button.queryAction().doAction(0)
        return False

    def listening():
        if ready:
            open(ready, "w").close()
        return False

    pyatspi.Registry.registerEventListener(on_checked, "object:state-changed:checked")
    GLib.timeout_add(100, listening)
    if press:
        GLib.timeout_add(300, act)
    GLib.timeout_add(5000, lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    if want not in events:
        fail("no checked-state change to %d from the on/off button (events %r, it says %r)" %
             (want, events, button.name))
    caption = "Turn Off" if want else "Turn On"
    if button.name != caption or checked(button) != bool(want):
        fail("after the change to %d the button says %r and is %schecked" %
             (want, button.name, "" if checked(button) else "not "))
    print(button.name)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "check":
        check()
    elif len(sys.argv) == 4 and sys.argv[1] == "set":
        set_value(sys.argv[2], float(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "description":
        print(find(window(), pyatspi.ROLE_SCROLL_BAR, sys.argv[2]).description)
    elif len(sys.argv) >= 3 and sys.argv[1] == "toggled" and sys.argv[2] in ("0", "1"):
        rest = sys.argv[3:]
        ready = rest[rest.index("--ready") + 1] if "--ready" in rest else None
        toggled(int(sys.argv[2]), "--press" in rest, ready)
    else:
        fail(__doc__)


main()
