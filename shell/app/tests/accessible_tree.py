#!/usr/bin/python3
# What a screen reader sees of a program's window and the web content in it: every
# accessible object of the program with process id argv[1], one line each in document order:
#   depth <TAB> role <TAB> x,y,w,h (screen) <TAB> name or text
# A button is one object named by all of its content, its parts joined by spaces.
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

# The interface getters are marked deprecated in this version; their successors are not there yet.
warnings.simplefilter("ignore", DeprecationWarning)

# Embedded children stand in an object's text as U+FFFC.
EMBEDDED = "\ufffc"


def label(node):
    text = node.get_text_iface()
    count = text.get_character_count() if text is not None else 0
    content = (text.get_text(0, count) if count > 0 else "").replace(EMBEDDED, "")
    return content if content.strip() else (node.get_name() or "")


def objects(node, depth=0):
    try:
        yield depth, node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                yield from objects(child, depth + 1)
    except gi.repository.GLib.Error:
        return


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def box(e):
    return f"{e.x},{e.y},{e.width},{e.height}"


def main():
    app = application(int(sys.argv[1]))
    if app is None:
        return 1
    out = []
    for depth, node in objects(app):
        try:
            component = node.get_component_iface()
            where = box(component.get_extents(Atspi.CoordType.SCREEN)) if component is not None else ""
            text = label(node).replace("\n", " ").replace("\t", " ")
            out.append(f"{depth}\t{node.get_role_name()}\t{where}\t{text}")
        except gi.repository.GLib.Error:
            continue
    print("\n".join(out))
    return 0


sys.exit(main())
