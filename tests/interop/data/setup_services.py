#!/usr/bin/env python3
"""Checks script/setup against the installed Debian packages.

  setup_services.py SETUP_SCRIPT

The daemon's packages (script/setup) may bring no service; every service unit or init script
that a test package (script/setup --test) brings, itself or through a dependency of the same
family (nginx-light's nginx-common), must be among the services --test disables. Packages not
installed here are skipped. Prints each fault and exits 1, or prints "ok" and exits 0.
"""
import re
import subprocess
import sys


def lines(*command):
    return subprocess.run(command, capture_output=True, text=True).stdout.split()


def installed(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                         text=True).stdout
    return "install ok installed" in out


def services_of(package):
    names = set()
    for path in subprocess.run(["dpkg", "-L", package], capture_output=True,
                               text=True).stdout.splitlines():
        m = re.match(r"^/(?:usr/)?lib/systemd/system/([^/@]+)\.service$", path)
        if m:
            names.add(m.group(1))
        m = re.match(r"^/etc/init\.d/([^/]+)$", path)
        if m:
            names.add(m.group(1))
    return names


def family(package):
    """The package and, through its dependencies, the installed packages of its name's family
    (nginx-light, nginx, nginx-common)."""
    stem = package.split("-")[0]
    found, todo = [], [package]
    while todo:
        name = todo.pop()
        if name in found:
            continue
        found.append(name)
        depends = subprocess.run(["dpkg-query", "-W", "-f=${Depends}", name],
                                 capture_output=True, text=True).stdout
        for item in re.split(r"[,|]", depends):
            dep = item.strip().split(" ")[0].split(":")[0]
            if (dep == stem or dep.startswith(stem + "-")) and dep not in found and installed(dep):
                todo.append(dep)
    return found


def main():
    setup = sys.argv[1]
    base = lines("bash", setup, "--list-packages")
    every = lines("bash", setup, "--test", "--list-packages")
    disabled = set(lines("bash", setup, "--test", "--list-services"))
    faults = []
    if not base or not every or not disabled:
        faults.append("script/setup lists nothing")
    for package in base:
        if installed(package) and services_of(package):
            faults.append("daemon package %s brings services %s" % (package, services_of(package)))
    for package in sorted(set(every) - set(base)):
        if not installed(package):
            continue
        for member in family(package):
            for service in sorted(services_of(member) - disabled):
                faults.append("test package %s brings service %s (from %s), not disabled" %
                              (package, service, member))
    for peer in ("kamailio", "rtpengine-daemon", "nginx-light", "chromium", "sip-tester"):
        if peer in base:
            faults.append("%s is installed for running the server" % peer)
        if peer not in every:
            faults.append("%s is not installed for the tests" % peer)
    for fault in faults:
        print(fault)
    if not faults:
        print("ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
