"""A stand-in for NetworkManager's manager object on a bus of its own, as
GIO's network monitor reads it: Connectivity, Metered and State, with
PropertiesChanged on every report. Reads commands on standard input:

    metered N     report Metered = N (1 yes, 2 no, 3 guess yes, 4 guess no)

    fake_network_manager.py    (DBUS_STARTER_ADDRESS: the bus to serve on)
"""

import os
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.NetworkManager"
PATH = "/org/freedesktop/NetworkManager"
XML = f"""<node><interface name="{NAME}">
  <property name="Connectivity" type="u" access="read"/>
  <property name="Metered" type="u" access="read"/>
  <property name="State" type="u" access="read"/>
  <property name="NetworkingEnabled" type="b" access="read"/>
</interface></node>"""

CONNECTIVITY_FULL, STATE_CONNECTED_GLOBAL, METERED_NO = 4, 70, 2


def main():
    bus = Gio.DBusConnection.new_for_address_sync(
        os.environ["DBUS_STARTER_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    props = {"Connectivity": GLib.Variant("u", CONNECTIVITY_FULL), "Metered": GLib.Variant("u", METERED_NO),
             "State": GLib.Variant("u", STATE_CONNECTED_GLOBAL), "NetworkingEnabled": GLib.Variant("b", True)}

    def get_property(_conn, _sender, _path, _iface, name):
        return props[name]

    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, None, get_property, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit("could not own " + NAME)
    print("ready", flush=True)

    loop = GLib.MainLoop()

    def on_input(channel, _condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "metered":
            props["Metered"] = GLib.Variant("u", int(words[1]))
            changed = GLib.Variant("(sa{sv}as)", (NAME, {"Metered": props["Metered"]}, []))
            bus.emit_signal(None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged", changed)
            bus.flush_sync(None)
            print("ok", flush=True)
        return True

    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()
