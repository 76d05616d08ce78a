#!/usr/bin/env python3
"""An emulated radio on a pseudo-terminal for the CAT tests.

  radio_emulator.py kenwood|icom LINK LOG

LINK becomes a symlink to the pseudo-terminal, as a /dev/serial/by-id/ name
is to a USB adapter's device. Every PTT command the radio obeys is written to LOG as
"<monotonic ms> ptt 0|1", every frame received as "<ms> rx <text or hex>".
Commands come on standard input, one a line; each is answered "ok" on
standard output:

  normal            answers everything (the default)
  mute              obeys every command but answers none (a broken receive line)
  deaf SECONDS      hears and answers nothing for SECONDS
  garbage           answers every query with bytes that are no answer
  drop-off N        loses the next N PTT-off commands (they never arrive); others fine
  lag MS            every answer comes MS ms late (a slow radio or adapter)
  unplug            the pseudo-terminal goes away, and the link with it (as udev
                    removes /dev/serial/by-id/...; a dangling link could name
                    another program's pseudo-terminal later)
  replug            a new pseudo-terminal under the same link
  ptt               prints the PTT state, 0 or 1
  quit
It prints "ready PATH" once the first pseudo-terminal is up.
"""
import os
import pty
import select
import sys
import termios
import threading
import time
import tty

KIND, LINK, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
state = {"mode": "normal", "deaf_until": 0.0, "ptt": 0, "master": None, "gen": 0, "drop": 0, "lag": 0.0}
log = open(LOG, "a", buffering=1)


def now_ms():
    return time.monotonic() * 1000.0


def note(text):
    log.write("%.1f %s\n" % (now_ms(), text))


def plug():
    master, slave = pty.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    name = os.ttyname(slave)
    # The slave end stays open here too, so the master reads no hang-up
    # between the opens of the program under test.
    tmp = LINK + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(name, tmp)
    os.replace(tmp, LINK)
    with lock:
        state["master"], state["slave"] = master, slave
        state["gen"] += 1
    return name


def unplug():
    if os.path.lexists(LINK):
        os.unlink(LINK)
    with lock:
        m, s = state["master"], state.get("slave")
        state["master"] = None
        state["gen"] += 1
    for fd in (m, s):
        if fd is not None:
            try:
                os.close(fd)
            except OSError:
                pass
    note("unplugged")


def set_ptt(on):
    with lock:
        state["ptt"] = 1 if on else 0
    note("ptt %d" % (1 if on else 0))


# ---- Kenwood-style ASCII (TS-590S, model 2031) ----
FREQ = "00014074000"


def kenwood_if():
    # IF, frequency, step, RIT offset, RIT, XIT, memory bank and channel,
    # TX/RX, mode, VFO, scan, split, tone, tone number, one blank.
    return "IF" + FREQ + "00000" + "+0000" + "0" + "0" + "000" + str(state["ptt"]) + "2" + "0" + "0" + "0" + "0" + "00" + " ;"


def kenwood_answer(cmd):
    if cmd == "TX" or cmd.startswith("TX"):
        set_ptt(True)
        return None
    if cmd == "RX":
        set_ptt(False)
        return None
    fixed = {
        "ID": "ID023;", "IF": None, "FA": "FA" + FREQ + ";", "FB": "FB" + FREQ + ";", "FR": "FR0;",
        "FT": "FT0;", "MD": "MD2;", "AI": "AI0;", "PS": "PS1;", "FV": "FV1.04;", "EX": None, "TY": "TY000;",
        "KS": "KS020;", "SH": "SH00;", "SL": "SL00;", "DA": "DA0;", "AN": "AN111;",
    }
    head = cmd[:2]
    if head == "IF":
        return kenwood_if()
    if head in fixed and len(cmd) == 2:
        return fixed[head]
    if len(cmd) > 2 and head in ("AI", "FA", "FB", "FR", "FT", "MD", "PS", "SH", "SL", "DA", "AN", "KS"):
        return None  # a setting: no answer
    return "?;"


def kenwood_serve(data, buf):
    buf += data
    out = b""
    while b";" in buf:
        frame, buf = buf.split(b";", 1)
        cmd = frame.decode("latin-1").strip()
        note("rx " + cmd + ";")
        mode = state["mode"]
        if state["drop"] > 0 and cmd == "RX":
            state["drop"] -= 1
            note("lost " + cmd + ";")
            continue
        answer = kenwood_answer(cmd)
        if mode == "mute" or answer is None:
            continue
        if mode == "garbage":
            answer = "\x7f#X?" + answer[::-1]
        out += answer.encode("latin-1")
    return out, buf


# ---- Icom CI-V (IC-7300, model 3073, address 0x94) ----
ADDR, CTRL = 0x94, 0xE0


def civ(payload):
    return bytes([0xFE, 0xFE, CTRL, ADDR]) + bytes(payload) + b"\xfd"


def icom_answer(body):
    cmd = body[0]
    sub = body[1:]
    if cmd == 0x1C and sub[:1] == b"\x00":
        if len(sub) == 2:
            set_ptt(sub[1] != 0)
            return civ([0xFB])
        return civ([0x1C, 0x00, state["ptt"]])
    if cmd == 0x19:
        return civ([0x19, 0x00, ADDR])
    if cmd == 0x03:
        return civ([0x03, 0x00, 0x40, 0x07, 0x14, 0x00])
    if cmd == 0x04:
        return civ([0x04, 0x01, 0x01])
    if cmd == 0x07 and not sub:
        return civ([0xFB])
    if cmd in (0x05, 0x06, 0x07, 0x0F, 0x14, 0x16, 0x1A):
        if len(sub) >= 2 and cmd in (0x14, 0x16, 0x1A):
            return civ([0xFA])
        return civ([0xFB])
    return civ([0xFA])


def icom_serve(data, buf):
    buf += data
    out = b""
    while True:
        start = buf.find(b"\xfe\xfe")
        if start < 0:
            buf = b""
            break
        end = buf.find(b"\xfd", start)
        if end < 0:
            buf = buf[start:]
            break
        frame, buf = buf[start:end + 1], buf[end + 1:]
        note("rx " + frame.hex(" "))
        if len(frame) < 6 or frame[2] != ADDR:
            continue
        body = frame[4:-1]
        mode = state["mode"]
        if state["drop"] > 0 and body[:2] == b"\x1c\x00" and len(body) == 3 and body[2] == 0:
            state["drop"] -= 1
            note("lost " + frame.hex(" "))
            continue
        answer = icom_answer(body)
        if mode == "mute":
            continue
        if mode == "garbage":
            answer = b"\xfe\xfe\x00\x11\x22\x33"
        out += answer
    return out, buf


def serve():
    buf = b""
    gen = -1
    while True:
        with lock:
            master, g = state["master"], state["gen"]
        if g != gen:
            buf, gen = b"", g
        if master is None:
            time.sleep(0.01)
            continue
        try:
            ready, _, _ = select.select([master], [], [], 0.05)
        except (OSError, ValueError):
            continue
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            time.sleep(0.01)
            continue
        if time.monotonic() < state["deaf_until"]:
            note("deaf " + data.hex(" "))
            continue
        if KIND == "kenwood":
            out, buf = kenwood_serve(data, buf)
        else:
            out, buf = icom_serve(data, buf)
        if out and state["lag"] > 0:
            time.sleep(state["lag"] / 1000.0)
        if out:
            try:
                os.write(master, out)
            except OSError:
                pass


def main():
    name = plug()
    threading.Thread(target=serve, daemon=True).start()
    print("ready " + name, flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        reply = "ok"
        if cmd in ("normal", "mute", "garbage"):
            state["mode"] = cmd
        elif cmd == "drop-off":
            state["drop"] = int(words[1])
        elif cmd == "lag":
            state["lag"] = float(words[1])
        elif cmd == "deaf":
            state["deaf_until"] = time.monotonic() + float(words[1])
        elif cmd == "unplug":
            unplug()
        elif cmd == "replug":
            reply = "ok " + plug()
        elif cmd == "ptt":
            reply = str(state["ptt"])
        elif cmd == "quit":
            print("ok", flush=True)
            break
        if cmd != "ptt":
            note("control " + line.strip())
        print(reply, flush=True)
    unplug()


if __name__ == "__main__":
    main()
