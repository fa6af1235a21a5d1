"""A whole Vesk installation on one machine, for the demo and the end-to-end tests.

Everything here runs inside a private network namespace (ports 443 and 80 are ours) and a
private D-Bus session: a virtual X server, the accessibility bus, the update server, a real web
server (nginx) for the packages, an installation of the client with the updater beside it, and
helpers that read and press what a user would read and press, through AT-SPI.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

QT_LIBS = ["libphonon.so.4", "libQtGui.so.4", "libQtOpenGL.so.4", "libQtXml.so.4",
           "libQtCore.so.4", "libQtNetwork.so.4", "libQtWebKit.so.4"]


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def trusted_comment(project, name, kind, version):
    """The trusted comment that binds a package's signature to its component and version, with
    a space, "=", "%" or control character in a value written as %XX, as the updater writes it."""
    def value(text):
        return "".join("%%%02X" % ord(c) if c in " =%" or ord(c) < 0x20 or ord(c) == 0x7f else c
                       for c in text)
    return "vesk-package project=%s name=%s type=%s version=%s" % (
        value(project), value(name), value(kind), value(version))


def snapshot(root):
    """Relative path -> content of every file below root."""
    files = {}
    for base, _, names in os.walk(root):
        for name in names:
            path = os.path.join(base, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    files[os.path.relpath(path, root)] = f.read()
    return files


class Machine:
    """The servers and the installation; call close() to stop everything."""

    def __init__(self, build, work, display=None):
        self.build = os.path.abspath(build)
        self.work = os.path.abspath(work)
        self.processes = []
        self.app = os.path.join(self.work, "vesk")           # the installation (-root)
        self.home = os.path.join(self.work, "home")
        self.tmp = os.path.join(self.work, "tmp")
        self.packages = os.path.join(self.work, "packages")  # served by nginx
        self.catalogue = os.path.join(self.work, "catalogue")
        self.logs = os.path.join(self.work, "logs")
        # A line for each time the client stand-in is started in its update query mode.
        self.client_log = os.path.join(self.logs, "client.log")
        # The publisher's key pair (update.key, update.pub), made at the first need.
        self.signing_key = os.path.join(self.work, "keys", "update.key")
        for d in (self.home, self.tmp, self.packages, self.catalogue, self.logs):
            os.makedirs(d, exist_ok=True)
        self.display = display
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp,
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LC_ALL="C.UTF-8",
                        XDG_RUNTIME_DIR=runtime, VESK_CLIENT_LOG=self.client_log)
        self.env.pop("QT_QPA_PLATFORM", None)
        if display and "XAUTHORITY" not in self.env:
            # The user's display keeps its cookie in the real home, not in the demo's.
            self.env["XAUTHORITY"] = os.path.expanduser("~/.Xauthority")

    # --- processes -------------------------------------------------------------------------
    def spawn(self, args, log, **kwargs):
        out = open(os.path.join(self.logs, log), "ab")
        process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                   **kwargs)
        self.processes.append(process)
        return process

    def close(self):
        # A restarted updater is detached from us; it is ended by the path it runs from.
        updater = os.path.join(self.app, "vesk-updater").encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[0] == updater:
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                continue
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
        self.processes = []

    def start_display(self):
        if self.display:
            self.env["DISPLAY"] = self.display
            return
        # -noreset: the server must not reset when its last client leaves (the accessibility
        # bus launcher does, early), or the updater could meet it in the middle of a reset.
        read_end, write_end = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write_end), "-nolock", "-noreset",
                    "-nolisten", "tcp", "-screen", "0", "1024x768x24"], "xvfb.log",
                   pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display
        os.environ["DISPLAY"] = self.display

    def start_accessibility(self):
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "atspi.log")
        time.sleep(1.0)

    def start_update_server(self, listen="127.0.0.1:443"):
        process = self.spawn([os.path.join(self.build, "tools", "vesk-update-server"),
                              "--listen", listen, "--catalogue", self.catalogue],
                             "update-server.log")
        wait_for_port(listen)
        return process

    def start_web_server(self, rate=None, breakable=False):
        """nginx on 127.0.0.1:80 serving the packages; rate limits each response (e.g. "20k").
        A breakable server runs a master process, so that break_web_connections() can end the
        connections of its worker while the master keeps listening and starts another."""
        conf = os.path.join(self.work, "nginx.conf")
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(prefix, exist_ok=True)
        write(conf, f"""
daemon off;
user root root;
master_process {"on" if breakable else "off"};
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {self.logs}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
    access_log {self.logs}/nginx-access.log;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    types {{ application/zip zip; }}
    server {{
        listen 127.0.0.1:80;
        root {self.packages};
        {f"limit_rate {rate};" if rate else ""}
    }}
}}
""")
        process = self.spawn(["nginx", "-p", prefix, "-c", conf], "nginx.log")
        wait_for_port("127.0.0.1:80")
        self.web_server = process
        return process

    def break_web_connections(self):
        """Kills nginx's worker, and with it every connection it serves."""
        with open("/proc/%d/task/%d/children" % (self.web_server.pid, self.web_server.pid)) as f:
            workers = [int(pid) for pid in f.read().split()]
        for pid in workers:
            os.kill(pid, signal.SIGKILL)
        return len(workers)

    # --- the installation -------------------------------------------------------------------
    def public_key(self):
        """The publisher's public key file, the key pair made without a password on first use."""
        public = self.signing_key[:-len(".key")] + ".pub"
        if not os.path.exists(self.signing_key):
            os.makedirs(os.path.dirname(self.signing_key), exist_ok=True)
            subprocess.run([os.path.join(self.build, "tools", "vesk-mkpackage"), "--generate-key",
                            self.signing_key[:-len(".key")]],
                           check=True, env=dict(self.env, VESK_KEY_PASSWORD=""),
                           stdout=subprocess.DEVNULL)
        return public

    def version_file(self, name, kind):
        """Where a component's package puts the file that tells the client its version."""
        top = os.path.join(self.home, ".Vesknet", "plugins") if kind == "plugin" else self.app
        return os.path.join(top, name + ".version")

    def install_client(self, components):
        """The client's installation directory with the updater beside the client, trusting the
        publisher's key (update-keys/update.pub). components are (project, name, type, version):
        the client knows each and finds it installed at that version."""
        os.makedirs(self.app, exist_ok=True)
        os.makedirs(os.path.join(self.app, "update-keys"), exist_ok=True)
        shutil.copy(self.public_key(), os.path.join(self.app, "update-keys", "update.pub"))
        shutil.copy(os.path.join(self.build, "src", "app", "vesk-updater"), self.app)
        shutil.copy(os.path.join(self.build, "tools", "client", "vesk"), self.app)
        shutil.copy(os.path.join(os.path.dirname(__file__), "..", "client", "fix.sh"), self.app)
        for library in QT_LIBS:
            write(os.path.join(self.app, "qt_libs", library), "stand-in for " + library + "\n")
        write(os.path.join(self.app, "components.txt"),
              "".join(" ".join(c[:3]) + "\n" for c in components))
        for _, name, kind, version in components:
            write(self.version_file(name, kind), version + "\n")

    def publish(self, name, kind, version, payload, add=(), remove=(), changelog="",
                description="", project="vesk", signed=True, tamper=False,
                base_url="http://localhost/", reports=None):
        """Builds a package from a dict of relative path -> content and publishes it, signed with
        the publisher's key unless signed is false. Like a real one, the package carries the file
        that tells the client its new version (<name>.version, saying reports, by default the
        version; none when reports is False). With tamper, one byte of the archive is changed
        after signing where no unzip tool looks (the modification time in the first entry's
        local header): the archive stays sound and only its signature tells."""
        source = os.path.join(self.work, "payload-" + name + "-" + version)
        payload = dict(payload)
        if reports is not False:
            payload[name + ".version"] = (reports or version) + "\n"
            if add:
                add = list(add) + [name + ".version"]
        for relative, content in payload.items():
            write(os.path.join(source, relative), content)
        os.makedirs(source, exist_ok=True)
        args = [os.path.join(self.build, "tools", "vesk-mkpackage"), "--project", project,
                "--name", name, "--type", kind, "--package-version", version,
                "--description", description or name, "--changelog", changelog,
                "--payload", source, "--packages", self.packages, "--catalogue", self.catalogue,
                "--base-url", base_url]
        for relative in add:
            args += ["--add", relative]
        for relative in remove:
            args += ["--remove", relative]
        if signed:
            self.public_key()
            args += ["--sign", self.signing_key]
        subprocess.run(args, check=True, env=dict(self.env, VESK_KEY_PASSWORD=""),
                       stdout=subprocess.DEVNULL)
        if tamper:
            with open(self.package_path(name, version), "r+b") as archive:
                archive.seek(10)
                byte = archive.read(1)
                archive.seek(10)
                archive.write(bytes([byte[0] ^ 0x01]))

    def package_path(self, name, version):
        """Where vesk-mkpackage puts a version's package: a path of its own for each."""
        return os.path.join(self.packages, name, version, name + ".zip")

    def sign(self, archive, name, kind, version, project="vesk"):
        """Signs an archive made by other means with the publisher's key, as a maintainer would
        with Debian's minisign; writes <archive>.minisig."""
        self.public_key()
        subprocess.run(["minisign", "-S", "-s", self.signing_key, "-m", archive,
                        "-t", trusted_comment(project, name, kind, version)],
                       check=True, env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)

    def run_updater(self, *args):
        return self.spawn([os.path.join(self.app, "vesk-updater"), *args], "updater.log")

    def screenshot(self, path, window=None):
        """The whole screen, or only the given accessible window."""
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        crop = []
        if window is not None:
            box = window.queryComponent().getExtents(0)
            crop = ["-crop", "%dx%d+%d+%d" % (box.width, box.height, box.x, box.y), "+repage"]
        subprocess.run(["import", "-display", self.display, "-window", "root", *crop, path],
                       check=False, env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def wait_for_port(listen, timeout=10):
    import socket
    host, port = listen.rsplit(":", 1)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection((host, int(port)), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on " + listen)


class Desktop:
    """Reads and presses what a user would, through AT-SPI. Import only with DISPLAY set."""

    def __init__(self):
        import pyatspi
        self.pyatspi = pyatspi

    def application(self, pid, timeout=40):
        return self.wait(lambda: self._app(pid), timeout, "application %d" % pid)

    def _app(self, pid):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        return None

    @staticmethod
    def wait(probe, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                found = probe()
            except Exception:
                found = None
            if found:
                return found
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)

    def walk(self, node, depth=0):
        if node is None or depth > 30:
            return
        yield node
        try:
            count = node.childCount
        except Exception:
            return
        for i in range(count):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                continue
            yield from self.walk(child, depth + 1)

    def windows(self, app):
        """Showing top-level windows and alerts of the application."""
        result = []
        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            if window is None:
                continue
            states = window.getState()
            if states.contains(self.pyatspi.STATE_SHOWING) or window.getRoleName() == "alert":
                result.append(window)
        return result

    def find(self, node, role, name=None):
        for n in self.walk(node):
            try:
                if n.getRoleName() == role and (name is None or n.name == name):
                    return n
            except Exception:
                continue
        return None

    def window_with(self, app, role, name, timeout=30):
        """The window that shows an element of this role and name (for example a button)."""
        def probe():
            for window in self.windows(app):
                if self.find(window, role, name):
                    return window
            return None
        return self.wait(probe, timeout, "a window with %s '%s'" % (role, name))

    def alert(self, app, text=None, timeout=30):
        """A message box; with text, the one whose text begins with it."""
        def probe():
            for window in self.windows(app):
                if window.getRoleName() == "alert" and (
                        text is None or self.alert_text(window).startswith(text)):
                    return window
            return None
        return self.wait(probe, timeout, "a message box")

    def alert_text(self, alert):
        texts = [n.name for n in self.walk(alert) if n.getRoleName() == "label" and n.name]
        return "\n".join(texts)

    def press(self, window, name):
        button = self.find(window, "push button", name)
        if button is None:
            raise AssertionError("no button '%s'" % name)
        button.queryAction().doAction(0)

    def text(self, window, role="text"):
        node = self.find(window, role)
        if node is None:
            return None
        text = node.queryText()
        return text.getText(0, -1)

    def labels(self, window):
        return [n.name for n in self.walk(window) if n.getRoleName() == "label" and n.name]

    def showing(self, node):
        return node.getState().contains(self.pyatspi.STATE_SHOWING)
