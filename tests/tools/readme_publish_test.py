#!/usr/bin/python3
"""Runs the commands of the README's "Publishing an update" section as written, top to bottom, in
a scratch directory, with the built tools in place of the installed ones: the key pair, a signed
publication, the catalogue check and the copies to the servers, the update server, a package
signed later with Debian's minisign, a withdrawal and its repair. After each step the running
server must offer what the copied catalogue holds, with a package that the copied web directory
holds.

The hosts of the rsync targets and the absolute paths on them are one directory here (remote/).
Where the README says to check and copy the catalogue again "as above", the block that does it
first is run again. Needs port 443 free: run it in a private network namespace."""
import argparse
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

PROGRAMS = ("vesk-mkpackage", "vesk-update-server", "minisign", "rsync")
QUERY = b"<s><update><component project='vesk' name='core' type='app' version='1.0' /></update></s>"


def check(condition, message):
    if not condition:
        print("FAIL: " + message)
        sys.exit(1)


def readme_blocks(readme):
    """The indented command blocks of the publishing section, continuation lines joined; blocks
    of example documents are left out."""
    text = open(readme, encoding="utf-8").read()
    section = text.split("## Publishing an update", 1)[1].split("\n## ", 1)[0]
    blocks = []
    for block in re.findall(r"(?:^ {4}.*\n)+", section, re.M):
        if block.lstrip().startswith("<"):
            continue
        joined = block.replace("\\\n", " ")
        blocks.append([shlex.split(line) for line in joined.splitlines() if line.strip()])
    return blocks


def option(command, name):
    return command[command.index(name) + 1] if name in command else None


def checked_before_copy(block):
    first_copy = next(i for i, c in enumerate(block) if c[0] == "rsync")
    return any("--check" in c for c in block[:first_copy])


def newest(versions):
    return max(versions, key=lambda v: tuple(int(part) for part in v.split("."))) \
        if versions else None


class Walkthrough:
    def __init__(self, tools, work):
        self.tools = tools
        self.work = work
        self.remote = os.path.join(work, "remote")
        self.env = dict(os.environ, HOME=work, TMPDIR=work, VESK_KEY_PASSWORD="")
        self.local = set()      # versions the local catalogue offers
        self.offered = set()    # versions the copied catalogue offers
        self.web_root = None    # where the packages were copied to
        self.server = None
        self.port = None

    def localised(self, argument):
        """host:/path and /path name a place on the servers, all of them below remote/ here."""
        match = re.match(r"^[\w-]+\.[\w.-]+:(/.*)$", argument)
        if match:
            return self.remote + match.group(1)
        return self.remote + argument if argument.startswith("/") else argument

    def run(self, command):
        program = command[0]
        check(program in PROGRAMS, "the README runs %r" % command)
        args = [self.localised(a) for a in command[1:]]
        if program.startswith("vesk-"):
            program = os.path.join(self.tools, program)
        if program == "rsync":
            os.makedirs(args[-1], exist_ok=True)
        if command[0] == "vesk-update-server" and "--listen" in command:
            self.start_server(program, args, option(command, "--listen"))
            return
        run = subprocess.run([program] + args, cwd=self.work, capture_output=True, text=True,
                             env=self.env, stdin=subprocess.DEVNULL)
        check(run.returncode == 0, "%s failed (%d): %s%s" % (" ".join(command), run.returncode,
                                                             run.stdout, run.stderr))
        self.follow(command, args)

    def follow(self, command, args):
        """What the command changed in the catalogue, as the test expects it."""
        version = option(command, "--package-version")
        if command[0] == "vesk-mkpackage" and version:
            if "--withdraw" in command:
                self.local.discard(version)
            elif "--unsigned" not in command:
                self.local.add(version)
        if command[0] == "rsync" and command[-2].rstrip("/") == "catalogue":
            self.offered = set(self.local)
        if command[0] == "rsync" and command[-2].rstrip("/") == "www":
            self.web_root = args[-1]

    def start_server(self, program, args, listen):
        check(self.server is None, "the README starts the server twice")
        self.log = open(os.path.join(self.work, "server.log"), "w")
        self.server = subprocess.Popen([program] + args, cwd=self.work, stderr=self.log,
                                       env=self.env)
        self.port = int(listen.rsplit(":", 1)[1])

    def ask(self):
        deadline = time.time() + 10
        while True:
            try:
                connection = socket.create_connection(("127.0.0.1", self.port), 1)
                break
            except OSError:
                check(time.time() < deadline, "the server does not listen")
                time.sleep(0.05)
        with connection:
            connection.sendall(QUERY)
            answer = b""
            while chunk := connection.recv(65536):
                answer += chunk
        return answer.decode()

    def expect_offer(self, after):
        """The server offers the newest copied version, linked to a package that was copied."""
        if self.server is None:
            return
        wanted = newest(self.offered)
        deadline = time.time() + 10
        while True:
            answer = self.ask()
            version = re.search(r"<version>([^<]*)</version>", answer)
            if (version.group(1) if version else None) == wanted:
                break
            check(time.time() < deadline, "after %s the server answers %s, not %s"
                  % (after, answer, wanted))
            time.sleep(0.2)
        if wanted is None:
            return
        link = re.search(r"<link>http://packages\.example/([^<]*)</link>", answer).group(1)
        check(self.web_root and os.path.isfile(os.path.join(self.web_root, link)),
              "the offered package %s was not copied to the web server" % link)

    def stop(self):
        if self.server is None:
            return
        self.server.terminate()
        self.server.wait(timeout=20)
        self.log.close()
        check(self.server.returncode == 0, "the server ended with %d: %s" % (
            self.server.returncode, open(os.path.join(self.work, "server.log")).read()))


def prepare(work):
    os.makedirs(os.path.join(work, "new-files", "lib"))
    # Large enough that a delta, which only checks it, is worth keeping.
    with open(os.path.join(work, "new-files", "lib", "libvesk.so"), "wb") as f:
        f.write(b"library 1.1\n" + os.urandom(256 * 1024))
    with open(os.path.join(work, "new-files", "about.txt"), "w") as f:
        f.write("Vesk 1.1\n")
    with open(os.path.join(work, "notes.txt"), "w") as f:
        f.write("Faster start-up\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--tools", required=True, help="directory of the built tools")
    args = parser.parse_args()
    tools = os.path.abspath(args.tools)

    blocks = readme_blocks(args.readme)
    commands = [c for block in blocks for c in block]
    check(commands[0][:2] == ["vesk-mkpackage", "--generate-key"],
          "the section begins with %r, not with the key pair" % commands[0])
    copies = [block for block in blocks if any(c[0] == "rsync" for c in block)]
    check(copies and all(checked_before_copy(block) for block in copies),
          "every copy of the catalogue is checked first: %r" % copies)
    check(any("--withdraw" in c for c in commands) and
          any("--publish-signed" in c for c in commands), "the section withdraws and signs later")

    with tempfile.TemporaryDirectory() as work:
        prepare(work)
        walk = Walkthrough(tools, work)
        check_and_copy = None
        try:
            for block in blocks:
                for command in block:
                    walk.run(command)
                if any("--check" in c for c in block):
                    check_and_copy = check_and_copy or block
                elif check_and_copy and any(c[0] == "vesk-mkpackage" and "--package-version" in c
                                            for c in block):
                    for command in check_and_copy:
                        walk.run(command)
                walk.expect_offer(" / ".join(c[0] + " " + " ".join(c[1:3]) for c in block))
            check(walk.server is not None, "the section never starts the server")
            check(newest(walk.offered) == "1.3" and "1.2" not in walk.offered,
                  "the walk-through ends offering %r" % sorted(walk.offered))
        finally:
            walk.stop()
        with zipfile.ZipFile(os.path.join(work, "www", "core", "1.1", "core.zip")) as archive:
            names = sorted(archive.namelist())
            manifest = archive.read("core.xml").decode()
        check(names == ["about.txt", "core.xml", "lib/libvesk.so"], "archive holds %r" % names)
        check('name="libold.so" action="remove"' in manifest, "manifest: " + manifest)
        for base in ("1.2.1", "1.1"):
            delta = os.path.join(work, "www", "core", "1.3", "from-" + base, "core.zip")
            verified = subprocess.run(["minisign", "-V", "-p", os.path.join(work, "signing.pub"),
                                       "-m", delta], capture_output=True, text=True)
            check(verified.returncode == 0 and
                  verified.stdout.strip().endswith("version=1.3 base=" + base),
                  "the delta from %s is not there, signed for its base: %s%s"
                  % (base, verified.stdout, verified.stderr))
        check(sorted(os.listdir(os.path.join(work, "catalogue", "withdrawn"))) ==
              ["vesk_core_app-1.2.xml"], "the withdrawn entries are %r"
              % os.listdir(os.path.join(work, "catalogue", "withdrawn")))
    print("PASS: the README's publishing commands work as written")


if __name__ == "__main__":
    main()
