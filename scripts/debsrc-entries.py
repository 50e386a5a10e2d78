#!/usr/bin/env python3
"""Prints one-line deb-src entries for the Debian archive named in the given apt source files.

Usage: debsrc-entries.py FILE...   (sources.list and deb822 *.sources files; missing ones skipped)

Only entries of the Debian archive itself (a URI ending in /debian) are taken: not the
security archive and no third party. The host's Qt comes from there, and so does its source.
"""
import sys


def archive_entries(types, uris, suites, components, signed_by):
    if "deb" not in types:
        return []
    return [(uri, suite, components or ["main"], signed_by)
            for uri in uris
            if uri.rstrip("/").endswith("/debian") and "security" not in uri
            for suite in suites]


def deb822(text):
    found = []
    for stanza in text.split("\n\n"):
        fields = {}
        for line in stanza.splitlines():
            if ":" in line and not line.startswith((" ", "\t", "#")):
                name, value = line.split(":", 1)
                fields[name.strip()] = value.split()
        found += archive_entries(fields.get("Types", []), fields.get("URIs", []),
                                 fields.get("Suites", []), fields.get("Components", []),
                                 " ".join(fields.get("Signed-By", [])))
    return found


def one_line(text):
    found = []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) < 3 or words[0] != "deb":
            continue
        rest, signed_by = words[1:], ""
        if rest[0].startswith("["):  # [option=value ...] up to the word that closes it
            while rest:
                word = rest.pop(0)
                option = word.strip("[]")
                if option.startswith("signed-by="):
                    signed_by = option.split("=", 1)[1]
                if word.endswith("]"):
                    break
        if len(rest) >= 2:
            found += archive_entries(["deb"], rest[:1], rest[1:2], rest[2:], signed_by)
    return found


def main(paths):
    entries = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        entries += deb822(text) if path.endswith(".sources") else one_line(text)
    seen = set()
    for uri, suite, components, signed_by in entries:
        line = "deb-src {}{} {} {}".format(
            "[signed-by={}] ".format(signed_by) if signed_by.startswith("/") else "",
            uri, suite, " ".join(components))
        if line not in seen:
            seen.add(line)
            print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
