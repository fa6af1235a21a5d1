#!/usr/bin/python3
"""Runs the README's "Publishing an update" commands as written, in a scratch directory, with
the built tools in place of the installed ones: the key pair, the signed package, Debian's
minisign signing and checking it; then asks the server for the update.
Needs ports 443 free: run it in a private network namespace."""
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


def readme_commands(readme):
    """The indented command lines of the publishing section, continuation lines joined."""
    text = open(readme, encoding="utf-8").read()
    section = text.split("## Publishing an update", 1)[1].split("\n## ", 1)[0]
    commands = []
    for block in re.findall(r"(?:^ {4}.*\n)+", section, re.M):
        joined = block.replace("\\\n", " ")
        commands += [shlex.split(line) for line in joined.splitlines() if line.strip()]
    return commands


def ask(port, query, timeout=10):
    deadline = time.time() + timeout
    while True:
        try:
            connection = socket.create_connection(("127.0.0.1", port), 1)
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    with connection:
        connection.sendall(query)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    return answer


def check(condition, message):
    if not condition:
        print("FAIL: " + message)
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--tools", required=True, help="directory of the built tools")
    args = parser.parse_args()
    args.tools = os.path.abspath(args.tools)

    commands = readme_commands(args.readme)
    check([c[0] for c in commands] ==
          ["vesk-mkpackage", "vesk-update-server", "vesk-mkpackage", "minisign", "minisign"],
          "the README's commands are %r" % commands)
    publish, serve, generate, minisign_sign, minisign_verify = commands
    check(generate[1] == "--generate-key", "the key pair is made with %r" % generate)
    check(minisign_sign[1] == "-S" and minisign_verify[1] == "-V",
          "minisign is used as %r and %r" % (minisign_sign, minisign_verify))
    # A key without a password, as a build machine would use; the terminal is not asked.
    environment = dict(os.environ, VESK_KEY_PASSWORD="")

    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "new-files", "lib"))
        with open(os.path.join(work, "new-files", "lib", "libvesk.so"), "w") as f:
            f.write("library 1.1\n")
        with open(os.path.join(work, "new-files", "about.txt"), "w") as f:
            f.write("Vesk 1.1\n")
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("Faster start-up\n")

        environment["HOME"] = work
        run = subprocess.run([os.path.join(args.tools, generate[0])] + generate[1:], cwd=work,
                             capture_output=True, text=True, env=environment)
        check(run.returncode == 0, "vesk-mkpackage --generate-key failed: " + run.stderr)
        run = subprocess.run([os.path.join(args.tools, publish[0])] + publish[1:], cwd=work,
                             capture_output=True, text=True, env=environment)
        check(run.returncode == 0, "vesk-mkpackage failed: " + run.stderr)
        expected = "Trusted comment: " + minisign_sign[minisign_sign.index("-t") + 1]
        for signer in ("vesk-mkpackage", "minisign"):
            if signer == "minisign":
                run = subprocess.run(minisign_sign, cwd=work, capture_output=True, text=True,
                                     env=environment, stdin=subprocess.DEVNULL)
                check(run.returncode == 0, "minisign -S failed: " + run.stderr)
            run = subprocess.run(minisign_verify, cwd=work, capture_output=True, text=True,
                                 env=environment)
            check(run.returncode == 0 and expected in run.stdout.splitlines(),
                  "minisign -V of the signature by %s: %s%s" % (signer, run.stdout, run.stderr))
        with zipfile.ZipFile(os.path.join(work, "www", "core.zip")) as archive:
            names = sorted(archive.namelist())
            manifest = archive.read("core.xml").decode()
        check(names == ["about.txt", "core.xml", "lib/libvesk.so"], "archive holds %r" % names)
        check('name="libold.so" action="remove"' in manifest, "manifest: " + manifest)
        check(os.listdir(os.path.join(work, "catalogue")) == ["vesk_core_app-1.1.xml"],
              "catalogue holds %r" % os.listdir(os.path.join(work, "catalogue")))

        server = subprocess.Popen([os.path.join(args.tools, serve[0])] + serve[1:], cwd=work,
                                  stderr=subprocess.PIPE, text=True)
        try:
            port = int(serve[serve.index("--listen") + 1].rsplit(":", 1)[1])
            answer = ask(port, b"<s><update><component project='vesk' name='core' type='app' "
                               b"version='1.0' /></update></s>").decode()
        finally:
            server.terminate()
            log = server.communicate(timeout=20)[1]
        check("<version>1.1</version>" in answer and
              "<link>http://packages.example/core.zip</link>" in answer and
              "<changelog>Faster start-up</changelog>" in answer, "answer: " + answer)
        check(server.returncode == 0, "the server ended with %d: %s" % (server.returncode, log))
    print("PASS: the README's publishing commands work as written")


if __name__ == "__main__":
    main()
