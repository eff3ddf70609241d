#!/usr/bin/env python3
"""Writes the bill of materials of a product build: a CycloneDX 1.5 document that names the
updater (version, commit, what it trusts), every library built into it (upstream version,
Debian source version, the .dsc digest from the signed index, the newest version the index
listed, licence) and the toolchain, and holds the product's SHA-256.

It holds nothing that depends on where or when the build ran: its date is the commit's, its
serial number is derived from the product's digest, and it lists things in a fixed order, so
two builds of the same commit write the same bytes.

  sbom.py --product <binary> --symbols <file> --target <target> --version <version>
          --source <checkout> --deps-record <file written by deps-build.sh --record>
          --trust <CMakeCache.txt of the build> [--tool <name> <version> <purl> <integrity or ->]...
          [--bundled <name> <version> <licence> <description>]...
          [--part <name> <file> <description>]... --out <file>

A part ships beside the product rather than inside it (the controller library): it is
listed with its own digest, and the product does not depend on it.
"""
import argparse
import base64
import datetime
import hashlib
import json
import subprocess
import sys
import urllib.parse
import uuid

# Serial numbers are UUIDs derived from the product's digest in this namespace.
SERIAL_NAMESPACE = uuid.UUID("6f1d2a9e-3c57-4d0b-9a61-0b6c1a3e7f42")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def git(source, *args):
    return subprocess.run(["git", "-C", source, *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def licences(expression):
    """One licence by its SPDX identifier, or an SPDX expression for several."""
    if " " in expression:
        return [{"expression": expression}]
    return [{"license": {"id": expression}}]


def deb_purl(name, version):
    return (f"pkg:deb/debian/{name}@{urllib.parse.quote(version, safe='')}"
            "?arch=source&distro=debian-12")


def integrity_hash(integrity):
    """An npm integrity string ("sha512-<base64>") as a CycloneDX hash."""
    alg, _, digest = integrity.partition("-")
    if alg != "sha512":
        raise ValueError(f"unsupported integrity algorithm in '{integrity}'")
    return {"alg": "SHA-512", "content": base64.b64decode(digest, validate=True).hex()}


def read_record(path):
    libraries = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 6:
                raise ValueError(f"{path}: expected 6 tab-separated fields, got: {line!r}")
            name, upstream, debian, dsc_sha256, newest, licence = fields
            libraries.append({"name": name, "upstream": upstream, "debian": debian,
                              "dsc_sha256": dsc_sha256, "newest": newest, "licence": licence})
    if not libraries:
        raise ValueError(f"{path}: no libraries")
    return libraries


def read_trust(cache):
    """The keys and roots this build trusts, from its CMake cache."""
    values = {}
    with open(cache) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key.split(":")[0]] = value
    keys = values["VORLE_RELEASE_KEYS"].lower().split(";")
    return {
        "vorle:release-key-1": keys[0],
        "vorle:release-key-2": keys[1],
        "vorle:development-key": values["VORLE_DEVELOPMENT_KEY"].lower(),
        "vorle:trusted-roots-sha256": sha256_of(values["VORLE_TRUSTED_ROOTS"]),
        "vorle:codesign-tool": values["VORLE_CODESIGN_TOOL"],
        "vorle:open-tool": values["VORLE_OPEN_TOOL"],
    }


def properties(pairs):
    return [{"name": name, "value": value} for name, value in pairs.items()]


def build(args):
    product_sha256 = sha256_of(args.product)
    commit = git(args.source, "rev-parse", "HEAD")
    modified = git(args.source, "status", "--porcelain") != ""
    committed = int(git(args.source, "log", "-1", "--format=%ct"))
    timestamp = datetime.datetime.fromtimestamp(committed, datetime.timezone.utc)
    libraries = read_record(args.deps_record)
    older = [lib["name"] for lib in libraries if lib["debian"] != lib["newest"]]

    updater = {
        "type": "application",
        "bom-ref": "VorleUpdater",
        "name": "VorleUpdater",
        "version": args.version,
        "description": "The self-updater of the macOS controller app \"Vorle Remote\"",
        "hashes": [{"alg": "SHA-256", "content": product_sha256}],
        "properties": properties({
            "vorle:target": args.target,
            "vorle:git-commit": commit,
            "vorle:source-modified": "yes" if modified else "no",
            **read_trust(args.trust),
            "vorle:symbols-sha256": sha256_of(args.symbols),
            "vorle:older-sources": ", ".join(older) if older else "none",
        }),
    }
    components = []
    for lib in libraries:
        components.append({
            "type": "library",
            "bom-ref": lib["name"],
            "name": lib["name"],
            "version": lib["upstream"],
            "description": f"static, built from Debian 12's source package {lib['name']} {lib['debian']}",
            "licenses": licences(lib["licence"]),
            "purl": deb_purl(lib["name"], lib["debian"]),
            "externalReferences": [{
                "type": "distribution",
                "url": f"{lib['name']}_{lib['debian'].split(':')[-1]}.dsc",
                "comment": "the Debian source package's .dsc, by its digest in the signed index",
                "hashes": [{"alg": "SHA-256", "content": lib["dsc_sha256"]}],
            }],
            "properties": properties({
                "vorle:debian-version": lib["debian"],
                "vorle:dsc-sha256": lib["dsc_sha256"],
                "vorle:newest-listed": lib["newest"],
            }),
        })
    for name, version, licence, description in args.bundled:
        components.append({
            "type": "library",
            "bom-ref": name,
            "name": name,
            "version": version,
            "description": description,
            "licenses": licences(licence),
        })
    tools = []
    for name, version, purl, integrity in args.tool:
        tool = {"type": "application", "name": name, "version": version, "purl": purl}
        if integrity != "-":
            tool["hashes"] = [integrity_hash(integrity)]
        tools.append(tool)

    names = [c["bom-ref"] for c in components]
    dependencies = [{"ref": "VorleUpdater", "dependsOn": names}]
    dependencies += [{"ref": n, "dependsOn": ["openssl"] if n == "curl" else []} for n in names]
    for name, path, description in args.part:
        components.append({
            "type": "library",
            "bom-ref": name,
            "name": name,
            "version": args.version,
            "description": description,
            "hashes": [{"alg": "SHA-256", "content": sha256_of(path)}],
        })
        dependencies.append({"ref": name, "dependsOn": []})
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{uuid.uuid5(SERIAL_NAMESPACE, product_sha256)}",
        "version": 1,
        "metadata": {
            "timestamp": timestamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": tools},
            "component": updater,
        },
        "components": components,
        "dependencies": dependencies,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--product", required=True)
    parser.add_argument("--symbols", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--deps-record", required=True)
    parser.add_argument("--trust", required=True)
    parser.add_argument("--tool", nargs=4, action="append", default=[])
    parser.add_argument("--bundled", nargs=4, action="append", default=[])
    parser.add_argument("--part", nargs=3, action="append", default=[])
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        bom = build(args)
    except (OSError, ValueError, KeyError, IndexError, subprocess.CalledProcessError) as e:
        print(f"sbom: {e}", file=sys.stderr)
        return 1
    with open(args.out, "w") as f:
        f.write(json.dumps(bom, indent=2, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
