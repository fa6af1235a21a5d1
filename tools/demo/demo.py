#!/usr/bin/python3
"""Runs the updater's demo: a published update received by an installed client.

Runs inside a private network namespace and D-Bus session (scripts/demo arranges both). With a
display it opens the updater there for you to click through; without one, or with --headless,
it starts a virtual display, clicks through the windows itself and saves a screenshot of each.
"""

import argparse
import os
import sys
import tempfile
import time

# The harness is the one the end-to-end tests drive the updater with.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))

from demo_setup import prepare  # noqa: E402
from vesk_harness import Desktop, Machine, read, snapshot  # noqa: E402


def describe_changes(before, after, title):
    lines = []
    for path in sorted(set(before) | set(after)):
        if path not in after:
            lines.append("  removed   " + path)
        elif path not in before:
            lines.append("  added     " + path)
        elif before[path] != after[path]:
            lines.append("  replaced  " + path)
    print(title)
    print("\n".join(lines) if lines else "  (nothing changed)")


def drive(machine, updater, shots):
    """Clicks through the windows as a user would; returns the summary status text."""
    desktop = Desktop()
    app = desktop.application(updater.pid)

    changelog = desktop.window_with(app, "push button", "Pobierz teraz")
    time.sleep(0.3)
    machine.screenshot(os.path.join(shots, "1-changelog.png"), changelog)
    desktop.press(changelog, "Pokaż listę zmian")
    time.sleep(0.5)
    print("Changelog shown by the updater:\n  " +
          (desktop.text(changelog) or "").replace("\n", "\n  "))
    machine.screenshot(os.path.join(shots, "2-changelog-expanded.png"), changelog)
    desktop.press(changelog, "Pobierz teraz")

    download = desktop.window_with(app, "push button", "Anuluj")
    time.sleep(0.5)
    machine.screenshot(os.path.join(shots, "3-download.png"), download)
    print("Download window: " + " / ".join(desktop.labels(download)))

    summary = desktop.window_with(app, "push button", "Zamknij", timeout=60)
    time.sleep(0.3)
    machine.screenshot(os.path.join(shots, "4-summary.png"), summary)
    status = desktop.labels(summary)
    print("Summary window: " + " / ".join(status))
    print("Installation log:\n  " + (desktop.text(summary) or "").replace("\n", "\n  "))
    desktop.press(summary, "Zamknij")
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", help="directory for the demo (default: a new temporary one)")
    parser.add_argument("--screenshots", default="demo-screenshots")
    parser.add_argument("--headless", action="store_true",
                        help="use a virtual display and drive the windows automatically")
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="vesk-demo-")
    interactive = bool(os.environ.get("DISPLAY")) and not args.headless
    machine = Machine(args.build, work, os.environ.get("DISPLAY") if interactive else None)
    try:
        machine.start_display()
        if not interactive:
            machine.start_accessibility()
        prepare(machine)
        machine.start_update_server()
        # Core comes as a delta of about 1 kB: slow enough to be seen.
        machine.start_web_server(rate=None if interactive else "500")
        before_app = snapshot(machine.app)
        before_plugins = snapshot(os.path.join(machine.home, ".Vesknet"))

        print("Demo installation in " + machine.app)
        updater = machine.run_updater("-root", machine.app)
        if interactive:
            print("The updater is open on your display: click through it.")
        else:
            drive(machine, updater, os.path.abspath(args.screenshots))
            print("Screenshots in " + os.path.abspath(args.screenshots))
        code = updater.wait(timeout=None if interactive else 120)

        describe_changes(before_app, snapshot(machine.app), "Changes in the installation:")
        describe_changes(before_plugins, snapshot(os.path.join(machine.home, ".Vesknet")),
                         "Changes below the plug-in directory:")
        fix = read(os.path.join(machine.app, "fix.log")) or ""
        print("fix.sh: " + (fix.strip() or "did not run"))
        after = snapshot(machine.app)
        complete = (code == 0 and after.get("about.txt") == b"Vesk 1.1\n"
                    and "lib/libold.so" not in after and fix != ""
                    and os.path.exists(os.path.join(machine.home, ".Vesknet/plugins/chat.so")))
        print("Update " + ("complete." if complete else "did NOT complete (exit code %s)." % code))
        return 0 if complete else 1
    finally:
        machine.close()


if __name__ == "__main__":
    sys.exit(main())
