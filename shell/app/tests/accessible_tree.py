#!/usr/bin/python3
# What a screen reader sees of a program's window and the web content in it: every
# accessible object of the program with a process id read from standard input, one line
# each in document order, then a line holding only U+001E:
#   depth <TAB> role <TAB> x,y,w,h (screen) <TAB> name or text
# A button is one object named by all of its content, its parts joined by spaces. It answers
# each line of input until its input ends.
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib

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
    except GLib.Error:
        return


def application(pid):
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def box(e):
    return f"{e.x},{e.y},{e.width},{e.height}"


def dump(pid):
    # Change events that came in since the last answer, then no cached property at all.
    while GLib.MainContext.default().iteration(False):
        pass
    app = application(pid)
    if app is None:
        return ""
    app.clear_cache()
    out = []
    for depth, node in objects(app):
        try:
            component = node.get_component_iface()
            where = box(component.get_extents(Atspi.CoordType.SCREEN)) if component is not None else ""
            text = label(node).replace("\n", " ").replace("\t", " ")
            out.append(f"{depth}\t{node.get_role_name()}\t{where}\t{text}")
        except GLib.Error:
            continue
    return "\n".join(out)


for line in sys.stdin:
    print(dump(int(line)), "\x1e", sep="\n", flush=True)
