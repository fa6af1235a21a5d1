#!/usr/bin/python3
"""Builds the Debian packages with cpack, checks them with lintian (no error), installs each
into a scratch root with dpkg --root, runs what it installed, lets its tmpfiles.d file make the
server's directories, and removes it again: nothing of it may stay behind."""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

# The shared checks come from the test next to this one; no byte code in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_test  # noqa: E402
from install_test import check, failures  # noqa: E402

PACKAGES = {
    "vesk-updater": ["opt/vesk/vesk-updater", "usr/share/doc/vesk-updater/copyright",
                     "usr/share/doc/vesk-updater/changelog.gz",
                     "usr/share/lintian/overrides/vesk-updater"],
    "vesk-update-tools": ["usr/bin/vesk-update-server", "usr/bin/vesk-mkpackage",
                          "usr/share/man/man1/vesk-update-server.1.gz",
                          "usr/share/man/man1/vesk-mkpackage.1.gz",
                          "usr/lib/systemd/system/vesk-update-server.service",
                          "usr/lib/systemd/system/vesk-update-server.socket",
                          "usr/lib/tmpfiles.d/vesk-update-server.conf",
                          "etc/logrotate.d/vesk-update-server",
                          "usr/share/doc/vesk-update-tools/copyright",
                          "usr/share/doc/vesk-update-tools/changelog.gz"],
}


def build_packages(build, out):
    run = subprocess.run(["cpack", "-G", "DEB", "-B", out], cwd=build, capture_output=True,
                         text=True)
    check(run.returncode == 0, "cpack failed:\n" + run.stdout + run.stderr)
    found = {}
    for deb in glob.glob(os.path.join(out, "*.deb")):
        name = subprocess.run(["dpkg-deb", "-f", deb, "Package"], capture_output=True,
                              text=True, check=True).stdout.strip()
        found[name] = deb
    check(sorted(found) == sorted(PACKAGES), "cpack made %r" % found)
    return found


def check_control(deb):
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Version", "Architecture", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    check("Architecture: amd64" in fields and "libc6" in fields and "libqt6core6" in fields,
          "%s: control fields\n%s" % (deb, fields))


def lint(deb):
    """Errors fail; the tags overridden with their reasons (packaging/) are shown too."""
    shown = subprocess.run(["lintian", "--show-overrides", deb], capture_output=True, text=True)
    print("lintian %s:\n%s" % (os.path.basename(deb), shown.stdout))
    run = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True)
    errors = [line for line in run.stdout.splitlines() if line.startswith("E:")]
    check(run.returncode == 0 and not errors, "lintian reports errors on %s" % deb)


def scratch_root(root):
    admin = os.path.join(root, "var", "lib", "dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()


def dpkg(root, *args):
    # The maintainer scripts run outside the scratch root, which has no shell; with DPKG_ROOT
    # set they leave the running system alone.
    run = subprocess.run(["dpkg", "--root=" + root, "--log=/dev/null", "--force-not-root",
                          "--force-depends", "--force-script-chrootless", *args],
                         capture_output=True, text=True)
    check(run.returncode == 0, "dpkg %s failed:\n%s" % (" ".join(args), run.stdout + run.stderr))


def files_below(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names
                  if not os.path.relpath(d, root).startswith("var/lib/dpkg"))


def check_installed(root, package):
    present = files_below(root)
    for path in PACKAGES[package]:
        check(path in present, "%s did not install %s (has %r)" % (package, path, present))
    if package == "vesk-updater":
        install_test.check_rpath(os.path.join(root, "opt/vesk/vesk-updater"))
    else:
        for tool in ("vesk-update-server", "vesk-mkpackage"):
            install_test.check_conventional_options(os.path.join(root, "usr/bin", tool))
        install_test.check_units(os.path.join(root, "usr/lib/systemd/system"), "/usr/bin")
        check_system_files(root)


def check_system_files(root):
    """The logrotate file is a conffile; tmpfiles.d makes the catalogue and log directories."""
    conffiles = subprocess.run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"),
                                "-W", "-f", "${Conffiles}", "vesk-update-tools"],
                               capture_output=True, text=True).stdout
    check("/etc/logrotate.d/vesk-update-server " in conffiles, "conffiles: %r" % conffiles)
    run = subprocess.run(["systemd-tmpfiles", "--root=" + root, "--create",
                          os.path.join(root, "usr/lib/tmpfiles.d/vesk-update-server.conf")],
                         capture_output=True, text=True)
    check(run.returncode == 0, "systemd-tmpfiles: " + run.stderr)
    for directory in ("srv/vesk/catalogue", "var/log/vesk-update-server"):
        check(os.path.isdir(os.path.join(root, directory)), "tmpfiles.d made no " + directory)
    check(os.path.islink(os.path.join(root, "var/log/vesk-update-server")),
          "the log directory is not where systemd keeps a dynamic user's")
    for made in ("srv", "var/log"):
        shutil.rmtree(os.path.join(root, made))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        debs = build_packages(args.build, os.path.join(work, "packages"))
        for package, deb in sorted(debs.items()):
            check_control(deb)
            lint(deb)
            root = os.path.join(work, "root-" + package)
            scratch_root(root)
            dpkg(root, "--install", deb)
            check_installed(root, package)
            dpkg(root, "--purge", package)
            left = files_below(root)
            check(left == [], "%s left files behind: %r" % (package, left))
    if failures:
        sys.exit(1)
    print("PASS: packages built, lint-free, installed, run and removed")


if __name__ == "__main__":
    main()
