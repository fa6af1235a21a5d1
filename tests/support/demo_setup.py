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


def sounds(size, version):
    """The sounds of a version: 1.1 changes a few of 1.0's bytes, as a new build would."""
    data = bytearray(noise(size).encode())
    if version != "1.0":
        for at in range(1000, len(data), 97 * 1024):
            data[at] = ord("A") if data[at] != ord("A") else ord("B")
    return data.decode()


def prepare(machine, sound_bytes=600 * 1024, delta=True):
    """With delta, core 1.0's own package is published as well, and 1.1 with a delta from it:
    the update then downloads what changed since 1.0."""
    machine.install_client([("vesk", "core", "app", "1.0"), ("vesk", "chat", "plugin", "1.0")])
    installed = {"about.txt": "Vesk 1.0\n", "lib/libvesk.so": "libvesk 1.0\n",
                 "lib/libold.so": "a library 1.1 no longer needs\n",
                 "share/sounds.dat": sounds(sound_bytes, "1.0")}
    for relative, content in installed.items():
        write(os.path.join(machine.app, relative), content)
    os.makedirs(os.path.join(machine.home, ".Vesknet", "plugins"), exist_ok=True)

    if delta:
        machine.publish("core", "app", "1.0", installed, changelog="First release",
                        description="Vesk messenger")
    # Replaces three files and removes one.
    machine.publish("core", "app", "1.1",
                    {"about.txt": "Vesk 1.1\n", "lib/libvesk.so": "libvesk 1.1\n",
                     "share/sounds.dat": sounds(sound_bytes, "1.1")},
                    remove=["lib/libold.so"], changelog=CORE_CHANGELOG,
                    description="Vesk messenger", delta_from=["1.0"] if delta else ())
    # Adds a file below the plug-in directory.
    machine.publish("chat", "plugin", "1.1", {"chat.so": "group chat plug-in 1.1\n"},
                    changelog=CHAT_CHANGELOG, description="Group chat")


def expected_app_after(sound_bytes=600 * 1024):
    return {"about.txt": b"Vesk 1.1\n", "lib/libvesk.so": b"libvesk 1.1\n",
            "share/sounds.dat": sounds(sound_bytes, "1.1").encode()}
