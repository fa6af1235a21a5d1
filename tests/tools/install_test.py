#!/usr/bin/python3
"""cmake --install into a scratch prefix: the updater at the top of the prefix with its RPATH
(DT_RPATH, not DT_RUNPATH), the tools in bin/ answering --help and --version, their manual
pages, and none of the files that the system reads from fixed places (those come with the
packages). The README's commands that copy them for such an installation run, against a scratch
root, and give units naming the installed server and the server's directories."""
import argparse
import gzip
import os
import subprocess
import sys
import tempfile

PLACEHOLDER = "SPACE_FOR_LONG_PATH_" * 12
RPATH = "/opt/vesk/qt_libs:/opt/vesk/vesk_libs:/" + PLACEHOLDER
TOOLS = ["vesk-update-server", "vesk-mkpackage"]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def dynamic_section(executable):
    return subprocess.run(["readelf", "-d", executable], capture_output=True, text=True,
                          check=True).stdout


def check_rpath(executable):
    """Shared with the package test: the run-time search path the client relies on."""
    section = dynamic_section(executable)
    rpath = [line for line in section.splitlines() if "(RPATH)" in line]
    check(len(rpath) == 1 and rpath[0].endswith("[" + RPATH + "]"),
          "%s: no DT_RPATH %s in\n%s" % (executable, RPATH, section))
    check("(RUNPATH)" not in section, "%s carries DT_RUNPATH:\n%s" % (executable, section))
    loaded = subprocess.run([executable], capture_output=True, text=True,
                            env=dict(os.environ, LD_TRACE_LOADED_OBJECTS="1"))
    check(loaded.returncode == 0 and "not found" not in loaded.stdout,
          "%s: libraries missing:\n%s" % (executable, loaded.stdout + loaded.stderr))


def check_no_library_from_the_working_directory(executable):
    """A library planted below the directory the updater is started from, where a relative
    search path entry would lead, is never looked at."""
    with tempfile.TemporaryDirectory() as cwd:
        for relative in (PLACEHOLDER, "qt_libs"):
            os.makedirs(os.path.join(cwd, relative))
            with open(os.path.join(cwd, relative, "libQt6Core.so.6"), "w") as planted:
                planted.write("planted")
        run = subprocess.run([executable], cwd=cwd, capture_output=True, text=True,
                             env=dict(os.environ, LD_DEBUG="libs", LD_TRACE_LOADED_OBJECTS="1"))
        tried = [line.split("trying file=", 1)[1] for line in run.stderr.splitlines()
                 if "trying file=" in line]
        check(tried, "LD_DEBUG=libs showed no library search:\n" + run.stderr[:2000])
        below = [path for path in tried if not path.startswith("/") or path.startswith(cwd)]
        check(not below, "%s looked for libraries below its working directory: %s"
              % (executable, below))


def check_conventional_options(executable):
    name = os.path.basename(executable)
    # No display: the options answer without a window, and without a run.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
    for option, expected in (("--version", name + " "), ("--help", "Usage: ")):
        run = subprocess.run([executable, option], capture_output=True, text=True, env=env,
                             timeout=30)
        check(run.returncode == 0 and run.stdout.startswith(expected) and run.stderr == "",
              "%s %s: exit %d, stdout %r, stderr %r"
              % (name, option, run.returncode, run.stdout[:200], run.stderr[:200]))


def check_manual_page(path, tool):
    check(os.path.isfile(path), "no manual page " + path)
    if os.path.isfile(path):
        page = gzip.open(path, "rt").read()
        check(".SH NAME\n%s \\-" % tool in page and "\\-\\-help" in page,
              "%s does not document %s:\n%s" % (path, tool, page[:400]))


# Below a prefix nothing reads these: the packages alone install them.
SYSTEM_FILES = ["lib/systemd", "lib/tmpfiles.d", "etc", "share/lintian"]


def readme_copy_commands(readme):
    """The README's block that copies the system files for an installation by cmake --install."""
    text = open(readme).read()
    start = text.index("    sed 's|@VESK_BINDIR@|")
    end = text.index("\n\n", start)
    return [line[4:] for line in text[start:end].splitlines()]


def check_readme_copy(readme, source, bindir):
    """Runs the README's copy commands with /etc below a scratch root (and systemd-tmpfiles told
    so); systemctl, absent without systemd, is left out."""
    commands = readme_copy_commands(readme)
    check(any("vesk-update-server.tmpfiles" in c for c in commands) and
          any("logrotate" in c for c in commands), "README copy commands: %r" % commands)
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "etc/systemd/system"))
        os.makedirs(os.path.join(root, "etc/tmpfiles.d"))
        os.makedirs(os.path.join(root, "etc/logrotate.d"))
        script = "\n".join(
            command.replace("/etc/", root + "/etc/")
                   .replace("systemd-tmpfiles --create", "systemd-tmpfiles --root=%s --create" % root)
                   .replace("/opt/vesk/bin", bindir)
            for command in commands if not command.startswith("systemctl"))
        run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=source,
                             capture_output=True, text=True)
        check(run.returncode == 0, "README copy commands failed:\n%s\n%s" % (script, run.stderr))
        check_units(os.path.join(root, "etc/systemd/system"), bindir)
        for directory in ("srv/vesk/catalogue", "var/log/vesk-update-server"):
            check(os.path.isdir(os.path.join(root, directory)),
                  "tmpfiles.d made no %s: %r" % (directory, os.listdir(root)))
        check(os.path.isfile(os.path.join(root, "etc/logrotate.d/vesk-update-server")),
              "no logrotate file")


def check_units(unit_dir, bindir):
    service = os.path.join(unit_dir, "vesk-update-server.service")
    socket = os.path.join(unit_dir, "vesk-update-server.socket")
    check(os.path.isfile(socket) and "ListenStream=443" in open(socket).read(),
          "no socket unit listening on 443 in " + unit_dir)
    text = open(service).read() if os.path.isfile(service) else ""
    check("ExecStart=%s/vesk-update-server " % bindir in text,
          "the service does not start %s/vesk-update-server:\n%s" % (bindir, text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    args.readme = os.path.join(args.source, "README.md")

    with tempfile.TemporaryDirectory() as prefix:
        run = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix],
                             capture_output=True, text=True)
        check(run.returncode == 0, "cmake --install failed: " + run.stdout + run.stderr)
        check_rpath(os.path.join(prefix, "vesk-updater"))
        check_no_library_from_the_working_directory(os.path.join(prefix, "vesk-updater"))
        check_conventional_options(os.path.join(prefix, "vesk-updater"))
        for tool in TOOLS:
            check_conventional_options(os.path.join(prefix, "bin", tool))
            check_manual_page(os.path.join(prefix, "share", "man", "man1", tool + ".1.gz"), tool)
        for path in SYSTEM_FILES:
            check(not os.path.exists(os.path.join(prefix, path)),
                  "cmake --install put %s below its prefix" % path)
        check_readme_copy(args.readme, args.source, os.path.join(prefix, "bin"))
    check_conventional_options(args.loadgen)
    if failures:
        sys.exit(1)
    print("PASS: installed layout, RPATH, options, manual pages, no system files; the README's "
          "copy of them")


if __name__ == "__main__":
    main()
