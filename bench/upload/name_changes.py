#!/usr/bin/python3
"""Listens on the desktop's accessibility bus for the names (shown texts) that change in the
application named APP, until its standard input closes; then prints one line per change:
the wall-clock time in seconds since the epoch, a tab, and the new text.

  name_changes.py APP

It prints "listening" on its first line once the listener is registered.
"""
import sys
import time

import pyatspi
from gi.repository import GLib


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    app_name = argv[1]
    changes = []

    def on_change(event):
        try:
            if event.host_application is None or event.host_application.name != app_name:
                return
        except Exception:  # an application that went away meanwhile
            return
        changes.append((time.time(), str(event.any_data)))

    def on_input(source, condition):
        if not source.read():
            pyatspi.Registry.stop()
            return False
        return True

    pyatspi.Registry.registerEventListener(on_change, "object:property-change:accessible-name")
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("listening", flush=True)
    pyatspi.Registry.start()
    for at, text in changes:
        print("%.3f\t%s" % (at, text.replace("\n", " ")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
