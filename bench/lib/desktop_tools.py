#!/usr/bin/python3
# Desktop steps of the window benchmarks, on Debian's Python with the GObject bindings, against
# $DISPLAY and the session bus of $DBUS_SESSION_BUS_ADDRESS:
#   desktop_tools.py shot FILE                     the whole screen as a PNG
#   desktop_tools.py pixel X Y                     the colour at X,Y as "rrggbb"
#   desktop_tools.py column X Y0 Y1 RRGGBB         whether the colour is on column X from Y0 to Y1
#   desktop_tools.py menu-click BUS PATH LABEL     a status item's menu entry clicked, as a tray does
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib


def screen():
    root = Gdk.get_default_root_window()
    return Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())


def colour(pixels, data, x, y):
    at = y * pixels.get_rowstride() + x * pixels.get_n_channels()
    return "%02x%02x%02x" % (data[at], data[at + 1], data[at + 2])


def pixel(x, y):
    pixels = screen()
    return colour(pixels, pixels.get_pixels(), x, y)


def column_has(x, top, bottom, wanted):
    pixels = screen()
    data = pixels.get_pixels()
    return any(colour(pixels, data, x, y) == wanted for y in range(top, bottom + 1))


def menu_click(bus_name, item_path, label):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(path, interface, method, args, reply):
        return bus.call_sync(bus_name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                             Gio.DBusCallFlags.NONE, 5000, None)

    menu = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)").unpack()[0]
    layout = call(menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                  "(u(ia{sv}av))").unpack()[1]
    for entry_id, properties, _ in layout[2]:
        if properties.get("label") == label:
            call(menu, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)), None)
            return
    sys.exit("no menu entry %r" % label)


def main(args):
    if args[:1] == ["shot"] and len(args) == 2:
        screen().savev(args[1], "png", [], [])
    elif args[:1] == ["pixel"] and len(args) == 3:
        print(pixel(int(args[1]), int(args[2])))
    elif args[:1] == ["column"] and len(args) == 5:
        sys.exit(0 if column_has(int(args[1]), int(args[2]), int(args[3]), args[4].lower()) else 1)
    elif args[:1] == ["menu-click"] and len(args) == 4:
        menu_click(args[1], args[2], args[3])
    else:
        sys.exit("usage: desktop_tools.py shot FILE | pixel X Y | column X Y0 Y1 RRGGBB | menu-click BUS PATH LABEL")


main(sys.argv[1:])
