#!/usr/bin/python3
"""Reads and drives a program's window through the desktop's accessibility tree, as a screen
reader does. Prints JSON.

  atspi.py dump APP                      the tree of the application named APP
  atspi.py act APP ROLE NAME [ACTION]    performs ACTION (default: the first) on the first
                                         showing node with that role and name
  atspi.py type APP ROLE NAME TEXT       replaces the text of an editable node
"""
import json
import subprocess
import sys

import pyatspi


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == name:
            return app
    return None


def walk(node, path="0", out=None):
    if out is None:
        out = []
    try:
        states = node.getState()
        entry = {
            "path": path,
            "role": node.getRoleName(),
            "name": node.name or "",
            "description": node.description or "",
            "showing": states.contains(pyatspi.STATE_SHOWING),
            "enabled": states.contains(pyatspi.STATE_ENABLED),
            "checked": states.contains(pyatspi.STATE_CHECKED),
            "selected": states.contains(pyatspi.STATE_SELECTED),
            "focused": states.contains(pyatspi.STATE_FOCUSED),
        }
        if states.contains(pyatspi.STATE_EDITABLE):
            try:
                text = node.queryText()
                entry["text"] = text.getText(0, text.characterCount)
            except NotImplementedError:
                pass
        try:
            action = node.queryAction()
            entry["actions"] = [action.getName(i) for i in range(action.nActions)]
        except NotImplementedError:
            entry["actions"] = []
        out.append(entry)
        for index in range(node.childCount):
            child = node.getChildAtIndex(index)
            if child is not None:
                walk(child, path + "." + str(index), out)
    except Exception as error:  # a node that went away while it was read
        out.append({"path": path, "error": str(error)})
    return out


def find(node, role, name):
    try:
        if (node.getRoleName() == role and (node.name or "") == name
                and node.getState().contains(pyatspi.STATE_SHOWING)):
            return node
        for index in range(node.childCount):
            child = node.getChildAtIndex(index)
            if child is not None:
                found = find(child, role, name)
                if found is not None:
                    return found
    except Exception:
        return None
    return None


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    command, app_name = argv[1], argv[2]
    app = application(app_name)
    if app is None:
        print(json.dumps({"error": "no application named " + app_name}))
        return 1
    if command == "dump":
        print(json.dumps(walk(app)))
        return 0
    role, name = argv[3], argv[4]
    node = find(app, role, name)
    if node is None:
        print(json.dumps({"error": "no showing %s named %s" % (role, name)}))
        return 1
    if command == "act":
        action = node.queryAction()
        wanted = argv[5] if len(argv) > 5 else None
        for index in range(action.nActions):
            if wanted is None or action.getName(index).lower() == wanted.lower():
                action.doAction(index)
                print(json.dumps({"done": action.getName(index)}))
                return 0
        print(json.dumps({"error": "no action " + str(wanted)}))
        return 1
    if command == "type":
        try:
            node.queryEditableText().setTextContents(argv[5])
        except NotImplementedError:
            # Qt Quick's text fields offer no editable-text interface: focus the field through
            # the tree, then type on the keyboard as a user would.
            if not node.queryComponent().grabFocus():
                print(json.dumps({"error": "the field does not take the focus"}))
                return 1
            subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True)
            subprocess.run(["xdotool", "type", "--delay", "40", argv[5]], check=True)
        print(json.dumps({"done": "type"}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
