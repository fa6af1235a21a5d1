"""The demo installation: the client 1.0 with a plug-in, and an update waiting for each."""

import base64
import os
import random

from vesk_harness import write

CORE_CHANGELOG = "Faster start-up\nThe contact list keeps its order"
CHAT_CHANGELOG = "New plug-in: group chat"


def noise(size):
    """Text that does not compress, so that the download takes a visible moment."""
    generator = random.Random(1)
    return base64.b64encode(bytes(generator.getrandbits(8) for _ in range(size))).decode()


def prepare(machine, sound_bytes=600 * 1024):
    machine.install_client([("vesk", "core", "app", "1.0"), ("vesk", "chat", "plugin", "1.0")])
    write(os.path.join(machine.app, "about.txt"), "Vesk 1.0\n")
    write(os.path.join(machine.app, "lib", "libvesk.so"), "libvesk 1.0\n")
    write(os.path.join(machine.app, "lib", "libold.so"), "a library 1.1 no longer needs\n")
    os.makedirs(os.path.join(machine.home, ".Vesknet", "plugins"), exist_ok=True)

    # Replaces two files, adds one and removes one.
    machine.publish("core", "app", "1.1",
                    {"about.txt": "Vesk 1.1\n", "lib/libvesk.so": "libvesk 1.1\n",
                     "share/sounds.dat": noise(sound_bytes)},
                    remove=["lib/libold.so"], changelog=CORE_CHANGELOG,
                    description="Vesk messenger")
    # Adds a file below the plug-in directory.
    machine.publish("chat", "plugin", "1.1", {"chat.so": "group chat plug-in 1.1\n"},
                    changelog=CHAT_CHANGELOG, description="Group chat")


def expected_app_after():
    return {"about.txt": b"Vesk 1.1\n", "lib/libvesk.so": b"libvesk 1.1\n"}
