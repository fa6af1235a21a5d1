#!/usr/bin/python3
"""End-to-end scenarios of the real updater in a real window, driven through AT-SPI.

Each scenario runs in its own private network namespace and D-Bus session (the CTest command
arranges both) with a virtual display, the update server and nginx, and checks what the user
reads, what the user can press, the exit code and the files on disk.
"""

import argparse
import glob
import os
import socket
import subprocess
import sys
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "demo"))

from demo_setup import CHAT_CHANGELOG, CORE_CHANGELOG, prepare  # noqa: E402
from vesk_harness import Desktop, Machine, read, snapshot, write  # noqa: E402

SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def equal(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


def wait_exit(process, timeout=30):
    try:
        return process.wait(timeout)
    except Exception:
        raise AssertionError("the updater did not end")


def download_dirs(machine):
    """Every run downloads into a directory of its own, vupdates-XXXXXX."""
    return glob.glob(os.path.join(machine.tmp, "vupdates*"))


def plugins(machine):
    return os.path.join(machine.home, ".Vesknet", "plugins")


def installed_as_published(machine):
    app = snapshot(machine.app)
    equal(app.get("about.txt"), b"Vesk 1.1\n", "about.txt")
    equal(app.get("lib/libvesk.so"), b"libvesk 1.1\n", "lib/libvesk.so")
    check("lib/libold.so" not in app, "lib/libold.so was not removed")
    check("share/sounds.dat" in app, "share/sounds.dat was not added")
    equal(read(os.path.join(plugins(machine), "chat.so")), "group chat plug-in 1.1\n", "chat.so")
    equal(read(os.path.join(machine.app, "fix.log")),
          "fix.sh ran with %s\n" % machine.app, "fix.log")
    check(not download_dirs(machine), "a download directory is still there")


def unchanged(machine, before):
    equal(sorted(snapshot(machine.app)), sorted(before), "files of the installation")
    for path, content in before.items():
        equal(snapshot(machine.app)[path], content, path)


def finish_summary(desktop, app, status):
    summary = desktop.window_with(app, "push button", "Zamknij", timeout=60)
    labels = desktop.labels(summary)
    check(status in labels, "summary reads %r, not %r" % (labels, status))
    log = desktop.text(summary)
    desktop.press(summary, "Zamknij")
    return log


def answer_box(desktop, app, title, text):
    """Reads the message box the user sees and presses its OK button."""
    box = desktop.alert(app)
    if title is not None:
        equal(box.name, title, "box title")
    equal(desktop.alert_text(box), text, "box text")
    desktop.press(box, "OK")


def start(machine, *, server=True, web=True, rate=None, publish=True):
    machine.start_display()
    machine.start_accessibility()
    if publish:
        prepare(machine)
    else:
        machine.install_client([("vesk", "core", "app", "1.0")])
    if server:
        machine.start_update_server()
    if web:
        machine.start_web_server(rate=rate)
    return Desktop()


@scenario
def interactive_run(machine):
    desktop = start(machine)
    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)

    changelog = desktop.window_with(app, "push button", "Pobierz teraz")
    check("Są dostępne aktualizacje dla komunikatora Vesknet. Czy chcesz pobrać je teraz?"
          in desktop.labels(changelog), "the offer is not shown")
    compact = changelog.queryComponent().getExtents(0).height
    desktop.press(changelog, "Pokaż listę zmian")
    desktop.wait(lambda: desktop.find(changelog, "push button", "Ukryj listę zmian"), 10,
                 "the button to hide the changelog")
    expanded = changelog.queryComponent().getExtents(0).height
    check(expanded > compact, "the window did not grow (%d, %d)" % (compact, expanded))
    equal(desktop.text(changelog),
          "Group chat\nZmiany w wersji 1.1\n%s\n\nVesk messenger\nZmiany w wersji 1.1\n%s"
          % (CHAT_CHANGELOG, CORE_CHANGELOG), "changelog")
    desktop.press(changelog, "Ukryj listę zmian")
    desktop.wait(lambda: changelog.queryComponent().getExtents(0).height == compact, 10,
                 "the window to shrink back to %d from %d" % (compact, expanded))
    desktop.press(changelog, "Pobierz teraz")

    log = finish_summary(desktop, app, "Aktualizacje zainstalowane pomyślnie")
    check(log.startswith("Zainstalowano pakiet chat:\n - chat.so\n - chat.version\n\n"),
          "log: %r" % log)
    check("Zainstalowano pakiet core:\n - about.txt\n - core.version\n - lib/libvesk.so\n"
          " - share/sounds.dat"
          in log, "log: %r" % log)
    equal(wait_exit(updater), 0, "exit code")
    installed_as_published(machine)
    equal(read(machine.client_log), "-updatequery\n" * 2,
          "the client's runs: the check and the trial")
    # The installed packages changed what the client reports: nothing is offered again.
    again = machine.run_updater("-root", machine.app)
    answer_box(desktop, desktop.application(again.pid), "Aktualizuj", "Brak nowych aktualizacji.")
    equal(wait_exit(again), 0, "exit code of the second run")


@scenario
def quiet_run(machine):
    desktop = start(machine, rate="200k")
    updater = machine.run_updater("-q", "-root", machine.app)
    app = desktop.application(updater.pid)
    first = desktop.wait(lambda: [w for w in desktop.windows(app)
                                  if desktop.find(w, "push button", "Anuluj")
                                  or desktop.find(w, "push button", "Pobierz teraz")], 30,
                         "the first window")[0]
    check(desktop.find(first, "push button", "Anuluj") is not None,
          "quiet mode opened the changelog window")
    finish_summary(desktop, app, "Aktualizacje zainstalowane pomyślnie")
    equal(wait_exit(updater), 0, "exit code")
    installed_as_published(machine)


@scenario
def quiet_run_without_update(machine):
    start(machine, publish=False)
    updater = machine.run_updater("-q", "-root", machine.app)
    equal(wait_exit(updater, 30), 0, "exit code")


@scenario
def no_update_box(machine):
    desktop = start(machine, publish=False)
    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)
    answer_box(desktop, app, "Aktualizuj", "Brak nowych aktualizacji.")
    equal(wait_exit(updater), 0, "exit code")


def publish_failing_core(machine):
    """The chat plug-in replaces chat.so; the core package then fails half-way."""
    write(os.path.join(plugins(machine), "chat.so"), "group chat plug-in 1.0\n")
    manifest = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<package project="vesk" name="core" type="app">\n'
                '  <file path="." name="about.txt" action="add"/>\n'
                '  <file path="lib" name="libold.so" action="remove"/>\n'
                '  <file path="." name="missing.txt" action="add"/>\n'
                '</package>\n')
    archive_path = machine.package_path("core", "1.1")
    with zipfile.ZipFile(archive_path, "w") as archive:
        archive.writestr("about.txt", "Vesk 1.1 (broken)\n")
        archive.writestr("core.xml", manifest)
    machine.sign(archive_path, "core", "app", "1.1")


def fail_and_answer(desktop, app, answer):
    box = desktop.alert(app, "Cannot copy file ")
    desktop.press(box, "OK")
    box = desktop.alert(app, "Błąd")
    equal(box.name, "Aktualizuj", "warning title")
    equal(desktop.alert_text(box), "Błąd podczas instalowania paczki core", "warning text")
    # Qt's own catalogue gives the standard buttons their Polish names.
    check(desktop.find(box, "push button", "Ponów") and desktop.find(box, "push button", "Przerwij"),
          "the warning offers Abort and Retry in Polish")
    desktop.press(box, answer)


@scenario
def failing_package_abort(machine):
    desktop = start(machine)
    publish_failing_core(machine)
    before = snapshot(machine.app)
    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)
    desktop.press(desktop.window_with(app, "push button", "Pobierz teraz"), "Pobierz teraz")
    fail_and_answer(desktop, app, "Przerwij")
    log = finish_summary(desktop, app, "Aktualizacja nie powiodła się")
    equal(log, "An error occured while installing updates", "log")
    equal(wait_exit(updater), 0, "exit code")
    unchanged(machine, before)
    equal(read(os.path.join(plugins(machine), "chat.so")), "group chat plug-in 1.0\n",
          "chat.so after the rollback")
    check(read(os.path.join(machine.app, "fix.log")) is None, "fix.sh ran after a failure")


@scenario
def failing_package_retry(machine):
    desktop = start(machine)
    publish_failing_core(machine)
    updater = machine.run_updater("-q", "-root", machine.app)
    app = desktop.application(updater.pid)
    fail_and_answer(desktop, app, "Ponów")
    equal(wait_exit(updater), 0, "exit code of the first updater")

    def second():
        desktop_apps = desktop.pyatspi.Registry.getDesktop(0)
        for i in range(desktop_apps.childCount):
            candidate = desktop_apps.getChildAtIndex(i)
            if candidate is not None and candidate.get_process_id() not in (updater.pid, 0):
                pid = candidate.get_process_id()
                cmdline = open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")[:-1]
                if cmdline and cmdline[0].endswith(b"vesk-updater"):
                    return pid, cmdline, candidate
        return None

    pid, cmdline, again = desktop.wait(second, 30, "the restarted updater")
    program = os.path.join(machine.app, "vesk-updater").encode()
    equal(cmdline[1:], [program, b"-q", b"-root", machine.app.encode()], "restart arguments")
    fail_and_answer(desktop, again, "Przerwij")
    finish_summary(desktop, again, "Aktualizacja nie powiodła się")
    deadline = time.time() + 30
    while os.path.exists("/proc/%d" % pid) and time.time() < deadline:
        if open("/proc/%d/stat" % pid).read().split()[2] == "Z":
            break
        time.sleep(0.1)


def tree(root):
    """Every entry below root, with its kind and content, staging and locks included."""
    entries = {}
    for base, directories, names in os.walk(root):
        for name in directories + names:
            path = os.path.join(base, name)
            if os.path.islink(path):
                entries[os.path.relpath(path, root)] = "link " + os.readlink(path)
            elif os.path.isdir(path):
                entries[os.path.relpath(path, root)] = "directory"
            else:
                with open(path, "rb") as f:
                    entries[os.path.relpath(path, root)] = f.read()
    return entries


def equal_trees(before, after, what):
    added = sorted(set(after) - set(before))
    missing = sorted(set(before) - set(after))
    changed = sorted(p for p in set(before) & set(after) if before[p] != after[p])
    check(not added and not missing and not changed,
          "%s: added %s, missing %s, changed %s" % (what, added[:5], missing[:5], changed[:5]))


@scenario
def tampered_package(machine):
    """The core package was changed after it was signed: the user is told, nothing of the run
    stays, and the run ends as a failure."""
    desktop = start(machine, server=False)
    machine.publish("core", "app", "1.2", {"about.txt": "Vesk 1.2\n"}, tamper=True)
    machine.start_update_server()
    failed_run_leaves_nothing(desktop, machine, "Podpis pakietu jest nieprawidłowy.", "core")


def failed_run_leaves_nothing(desktop, machine, reason, package):
    """Runs the updater, which must fail at the package with the reason; Abort leaves the
    installation and the home directory as they were."""
    before_app, before_home = tree(machine.app), tree(machine.home)
    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)
    desktop.press(desktop.window_with(app, "push button", "Pobierz teraz"), "Pobierz teraz")
    box = desktop.alert(app, reason, timeout=60)
    equal(box.name, "Aktualizuj", "box title")
    desktop.press(box, "OK")
    box = desktop.alert(app, "Błąd")
    equal(desktop.alert_text(box).split("\n")[0], "Błąd podczas instalowania paczki " + package,
          "warning text")
    desktop.press(box, "Przerwij")
    finish_summary(desktop, app, "Aktualizacja nie powiodła się")
    equal(wait_exit(updater), 0, "exit code")
    equal_trees(before_app, tree(machine.app), "the installation")
    equal_trees(before_home, tree(machine.home), "the home directory")


@scenario
def withdrawn_release(machine):
    """1.3 and 1.4 are published, then 1.4 is withdrawn: a client on 1.2 is offered 1.3 and
    installs 1.3's own package."""
    desktop = start(machine, server=False, publish=False)
    machine.install_client([("vesk", "core", "app", "1.2")])
    write(os.path.join(machine.app, "about.txt"), "Vesk 1.2\n")
    for version, changelog in (("1.3", "Fixes for 1.2"), ("1.4", "Breaks everything")):
        machine.publish("core", "app", version, {"about.txt": "Vesk %s\n" % version},
                        changelog=changelog, description="Vesk messenger")
    withdrawal = subprocess.run(
        [os.path.join(machine.build, "tools", "vesk-mkpackage"), "--withdraw", "--name", "core",
         "--package-version", "1.4", "--catalogue", machine.catalogue],
        env=machine.env, capture_output=True, text=True)
    equal((withdrawal.returncode, withdrawal.stdout),
          (0, "core 1.4 withdrawn; 1.3 is offered again\n"), "the withdrawal")
    machine.start_update_server()
    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)

    changelog = desktop.window_with(app, "push button", "Pobierz teraz")
    desktop.press(changelog, "Pokaż listę zmian")
    desktop.wait(lambda: desktop.find(changelog, "push button", "Ukryj listę zmian"), 10,
                 "the button to hide the changelog")
    equal(desktop.text(changelog), "Vesk messenger\nZmiany w wersji 1.3\nFixes for 1.2",
          "changelog")
    desktop.press(changelog, "Pobierz teraz")
    log = finish_summary(desktop, app, "Aktualizacje zainstalowane pomyślnie")
    check("Zainstalowano pakiet core:\n - about.txt" in log, "log: %r" % log)
    equal(wait_exit(updater), 0, "exit code")
    equal(read(os.path.join(machine.app, "about.txt")), "Vesk 1.3\n", "about.txt")


def trial_fails(machine, payload, reports, text):
    """The core update's files are all in place, then the client they leave does not prove that
    it starts: a box says what the client did, Abort rolls every file back (the client too),
    fix.sh runs again for the files put back, and the summary says the installation failed."""
    desktop = start(machine, server=False, publish=False)
    write(os.path.join(machine.app, "about.txt"), "Vesk 1.0\n")
    machine.publish("core", "app", "1.1", dict({"about.txt": "Vesk 1.1\n"}, **payload),
                    reports=reports)
    before = tree(machine.app)
    machine.start_update_server()
    updater = machine.run_updater("-q", "-root", machine.app)
    app = desktop.application(updater.pid)
    box = desktop.alert(app, "Zaktualizowany komunikator", timeout=60)
    equal(desktop.alert_text(box), text, "the trial's box")
    desktop.press(box, "OK")
    box = desktop.alert(app, "Błąd")
    equal(desktop.alert_text(box), "Błąd podczas instalowania paczki core", "warning text")
    desktop.press(box, "Przerwij")
    log = finish_summary(desktop, app, "Aktualizacja nie powiodła się")
    equal(log, "An error occured while installing updates", "log")
    equal(wait_exit(updater), 0, "exit code")
    fixed = "fix.sh ran with %s\n" % machine.app
    after = tree(machine.app)
    equal(after.pop("fix.log", None), (fixed + fixed).encode(), "fix.log")
    equal_trees(before, after, "the installation")
    check(not download_dirs(machine), "a download directory is still there")


@scenario
def trial_client_missing_a_library(machine):
    trial_fails(machine, {"vesk": "#!/bin/sh\necho 'vesk: error while loading shared "
                                  "libraries: libvesk.so.2' >&2\nexit 127\n"}, None,
                "Zaktualizowany komunikator się nie uruchomił: zakończył się z kodem 127.")


@scenario
def trial_client_killed(machine):
    trial_fails(machine, {"vesk": "#!/bin/sh\nkill -SEGV $$\n"}, None,
                "Zaktualizowany komunikator się nie uruchomił: został zakończony sygnałem 11.")


@scenario
def trial_version_unchanged(machine):
    trial_fails(machine, {}, "1.0",
                "Zaktualizowany komunikator nadal podaje wersję 1.0 składnika core po "
                "zainstalowaniu wersji 1.1, więc aktualizacja byłaby proponowana ponownie.")


@scenario
def failure_after_others_applied(machine):
    """The plug-in and the core package are applied; the third package then fails: nothing that
    the run added stays, nothing it replaced or removed is lost."""
    desktop = start(machine, server=False)
    machine.install_client([("vesk", "core", "app", "1.0"), ("vesk", "chat", "plugin", "1.0"),
                            ("vesk", "extras", "app", "1.0")])
    # core makes "extras" a directory; the package of the same name then wants a file there.
    machine.publish("core", "app", "1.2", {"about.txt": "Vesk 1.2\n",
                                           "extras/readme.txt": "new directory\n"})
    machine.publish("extras", "app", "1.1", {"extras": "a file where core put a directory\n"})
    machine.start_update_server()
    failed_run_leaves_nothing(desktop, machine, "Nie można utworzyć kopii zapasowej pliku",
                              "extras")


@scenario
def killed_during_install(machine):
    """The updater is killed while it changes the installation; the next start puts the
    installation back and says so."""
    desktop = start(machine, server=False)
    payload = {"data/f%04d.txt" % i: "new %d\n" % i for i in range(3000)}
    for relative in payload:
        write(os.path.join(machine.app, relative), "old\n")
    machine.publish("core", "app", "1.2", payload)
    machine.start_update_server()
    before = tree(machine.app)
    journal = os.path.join(machine.home, ".Vesknet", ".vesk-update", "journal")
    updater = machine.run_updater("-q", "-root", machine.app)
    def journal_written():
        # Until its last line is written the journal stands for a run that changed nothing.
        try:
            with open(journal, "rb") as f:
                return f.read().endswith(b"\nend\n")
        except FileNotFoundError:
            return False

    deadline = time.time() + 120
    while not journal_written():
        check(time.time() < deadline and updater.poll() is None,
              "the installation never started changing files")
        time.sleep(0.001)
    updater.kill()
    updater.wait()
    check(os.path.exists(journal), "the journal went with the process")

    again = machine.run_updater("-root", machine.app)
    app = desktop.application(again.pid)
    answer_box(desktop, app, "Aktualizuj", "Poprzednia aktualizacja została przerwana. "
               "Przywrócono poprzednią wersję.")
    equal_trees(before, tree(machine.app), "the installation after the recovery")
    check(not os.path.exists(os.path.dirname(journal)), "the staging directory is still there")
    desktop.press(desktop.window_with(app, "push button", "Pobierz później"), "Pobierz później")
    equal(wait_exit(again), 0, "exit code")


@scenario
def cancel_slow_download(machine):
    desktop = start(machine, rate="20k")
    before = snapshot(machine.app)
    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)
    desktop.press(desktop.window_with(app, "push button", "Pobierz teraz"), "Pobierz teraz")
    download = desktop.window_with(app, "push button", "Anuluj")
    desktop.wait(lambda: desktop.find(download, "label", "core"), 30, "the core package")
    desktop.press(download, "Anuluj")
    equal(wait_exit(updater, 15), 0, "exit code")
    unchanged(machine, before)
    check(not os.path.exists(os.path.join(plugins(machine), "chat.so")), "a plug-in was installed")


@scenario
def no_server(machine):
    desktop = start(machine, server=False)
    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)
    answer_box(desktop, app, "Sprawdź aktualizacje",
               "Nie można nawiązać połączenie z serwerem aktualizacji. "
               "Sprawdź swoje połączenie internetowe.")
    equal(wait_exit(updater), 0, "exit code")


@scenario
def garbage_server(machine):
    desktop = start(machine, server=False)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 443))
    listener.listen()

    def answer():
        connection, _ = listener.accept()
        connection.recv(65536)
        connection.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n<html>nope</html>")
        connection.close()
    threading.Thread(target=answer, daemon=True).start()

    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)
    answer_box(desktop, app, None, "Wystąpił błąd podczas komunikacji z serwerem aktualizacji. "
               "Sprawdź swoje połączenie internetowe.")
    equal(wait_exit(updater), 0, "exit code")


@scenario
def linked_qt_library(machine):
    desktop = start(machine, server=False, web=False, publish=False)
    library = os.path.join(machine.app, "qt_libs", "libQtCore.so.4")
    os.rename(library, library + ".real")
    os.symlink(library + ".real", library)
    updater = machine.run_updater("-root", machine.app)
    app = desktop.application(updater.pid)
    answer_box(desktop, app, "Update", "Detected symlinks to qt library. Aborting updater!")
    equal(wait_exit(updater), 1, "exit code")
    check(not download_dirs(machine), "a download directory is still there")
    check(read(machine.client_log) is None, "the client was started")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    work = os.path.join(args.work, args.scenario)
    if os.path.exists(work):
        import shutil
        shutil.rmtree(work)
    os.environ.pop("DISPLAY", None)
    machine = Machine(args.build, work)
    try:
        SCENARIOS[args.scenario](machine)
    except Exception:
        print("--- display %s, X sockets: %s, processes still running: %s" % (
            machine.display, os.listdir("/tmp/.X11-unix") if os.path.isdir("/tmp/.X11-unix")
            else None, [" ".join(p.args[:2]) for p in machine.processes if p.poll() is None]))
        machine.screenshot(os.path.join(work, "failure.png"))
        for log in sorted(os.listdir(machine.logs)):
            print("--- " + log)
            print(read(os.path.join(machine.logs, log)))
        raise
    finally:
        machine.close()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
