#!/usr/bin/env python3
"""Publishes the lab releases of the update suite and runs the suite against them.

Every release is signed by the real release signer (the native kovra-release,
which the Windows tree does not build: it comes from the native tree), so the
descriptors the executables under test verify are exactly what a publisher
makes. Then the hostile HTTPS server serves the folder on the fixed port the
lab builds have compiled in, and runs the test command (--run).

    publish_and_run.py --release-tool PATH --key KEYFILE --root DIR --pki DIR --port N --base URL
                       --release NAME VERSION EXE [--foreign] ... -- command...

Layout of the served folder: <base path>/kovra-zuzi-<version>.exe for each
executable, and releases/<name>.json for each descriptor; the test publishes
one of them by copying it to <base path>/latest.json. A release marked
--foreign is signed with a key of its own (made here with the signer's
keygen), not with the lab key the builds trust.

Exits 1 with the reason when the signer is missing or refuses, else with the
command's status.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "fixtures", "https", "hostile_server.py")


def fail(text):
    print("FAIL: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        fail("no command after --")
    i = argv.index("--")
    argv, command = argv[:i], argv[i + 1:]
    ap = argparse.ArgumentParser()
    ap.add_argument("--release-tool", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--pki", required=True)
    ap.add_argument("--port", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--release", nargs=3, action="append", default=[], metavar=("NAME", "VERSION", "EXE"))
    ap.add_argument("--foreign", action="append", default=[], metavar="NAME")
    a = ap.parse_args(argv)

    tool = a.release_tool
    if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
        fail("the release signer %s is missing: build the native tree first "
             "(cmake --build --preset native --target kovra-release), or configure this tree with "
             "-DKOVRA_RELEASE_TOOL=<path of a native kovra-release>" % tool)

    base_path = urllib.parse.urlsplit(a.base).path  # /m/ok/ok/zuzi/
    served = os.path.join(a.root, *base_path.strip("/").split("/")[3:])
    shutil.rmtree(a.root, ignore_errors=True)
    os.makedirs(served)
    os.makedirs(os.path.join(a.root, "releases"))

    with tempfile.TemporaryDirectory(prefix="kovra-update-keys-") as keys:
        # The signer refuses key files others can read; git keeps no modes.
        lab = os.path.join(keys, "lab.key")
        shutil.copyfile(a.key, lab)
        os.chmod(lab, 0o600)
        foreign = os.path.join(keys, "foreign.key")
        made = subprocess.run([tool, "keygen", foreign], capture_output=True, text=True)
        if made.returncode != 0:
            fail("kovra-release keygen: " + made.stderr.strip())
        for name, version, exe in a.release:
            file_name = "kovra-zuzi-%s.exe" % version
            shutil.copyfile(exe, os.path.join(served, file_name))
            key = foreign if name in a.foreign else lab
            signed = subprocess.run([tool, "sign", "--key", key, "--version", version, "--url", a.base + file_name, exe],
                                    capture_output=True, text=True)
            if signed.returncode != 0:
                fail("kovra-release sign %s: %s" % (name, signed.stderr.strip()))
            with open(os.path.join(a.root, "releases", name + ".json"), "w") as f:
                f.write(signed.stdout.strip())

    sys.stdout.flush()
    status = subprocess.run([sys.executable, SERVER, "--root", a.root, "--pki", a.pki, "--port", a.port,
                             "--run", "--", *command]).returncode
    sys.exit(status)


if __name__ == "__main__":
    main()
