#!/usr/bin/env python3
"""Holds scripts/macho.py to what a release depends on, on a real macOS product build:
`check` passes the product as built and refuses every copy whose signature no longer covers
the bytes that ship, or that still carries symbols; `compare` calls a copy signed anew the
same build, and a copy with one changed byte of code a different one.

  python3 tests/products/macho_test.py <build folder of scripts/macos-build>
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MACHO = os.path.join(HERE, "..", "..", "scripts", "macho.py")
sys.path.insert(0, os.path.dirname(MACHO))
import macho  # noqa: E402


def run(*args):
    r = subprocess.run([sys.executable, MACHO, *args], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def flip(data, offset):
    data[offset] ^= 0x01


def main():
    build = sys.argv[1]
    product = os.path.join(build, "product", "VorleUpdater")
    symbols = os.path.join(build, "product", "VorleUpdater.symbols")
    m = macho.MachO(product)
    sig_cmd, sig_off, sig_size = m.signature()
    text_off = m.segments["__TEXT"][2]
    link_cmd = m.segments["__LINKEDIT"][0]
    count = struct.unpack_from(">I", m.data, sig_off + 8)[0]
    index = [struct.unpack_from(">II", m.data, sig_off + 12 + 8 * i) for i in range(count)]
    cd_off = sig_off + dict(index)[macho.CSSLOT_CODEDIRECTORY]
    hash_off = cd_off + struct.unpack_from(">I", m.data, cd_off + 16)[0]
    code_limit_at = cd_off + 32

    def edited(edit):
        data = bytearray(m.data)
        edit(data)
        return data

    def lower_code_limit(data):
        limit = struct.unpack_from(">I", data, code_limit_at)[0]
        struct.pack_into(">I", data, code_limit_at, limit - 4096)

    def resign_larger(data):
        # What signing with a team identity does to the file: a bigger signature in place of
        # the ad hoc one, and the three sizes that frame it.
        grow = 16384
        struct.pack_into("<I", data, sig_cmd + 12, sig_size + grow)
        vmsize, _, filesize = struct.unpack_from("<QQQ", data, link_cmd + 32)
        struct.pack_into("<Q", data, link_cmd + 32, vmsize + grow)
        struct.pack_into("<Q", data, link_cmd + 48, filesize + grow)
        data[sig_off:] = bytes(range(256)) * ((sig_size + grow) // 256) + bytes((sig_size + grow) % 256)

    # (name, bytes or a file, expected exit status, text the outcome must hold)
    check_cases = [
        ("the product as built", m.data, 0, "every byte before the signature covered"),
        ("a changed byte of code", edited(lambda d: flip(d, text_off + 0x4000)), 1, "does not match its hash"),
        ("a changed byte just before the signature", edited(lambda d: flip(d, sig_off - 1)), 1,
         "does not match its hash"),
        ("a changed page hash", edited(lambda d: flip(d, hash_off + 5)), 1, "page 0 "),
        ("a signature that covers a page less", edited(lower_code_limit), 1, "the signature covers"),
        ("bytes after the signature", bytes(m.data) + b"\0" * 16, 1, "not the last thing"),
        ("a file cut inside its load commands", m.data[:40], 1, "load commands"),
        ("the symbol file", symbols, 1, "local symbols"),
    ]
    compare_cases = [
        ("a copy signed anew", edited(resign_larger), 0, "the same build"),
        ("a copy with a changed byte of code", edited(lambda d: flip(d, text_off + 0x8000)), 1,
         "differ first at byte"),
    ]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        def as_file(name, content):
            if isinstance(content, str):
                return content
            path = os.path.join(tmp, name.replace(" ", "-"))
            with open(path, "wb") as f:
                f.write(content)
            return path

        for name, content, status, text in check_cases:
            got_status, out = run("check", as_file(name, content))
            if got_status != status or text not in out:
                print(f"FAILED: check, {name}: expected status {status} and '{text}', got {got_status}: {out.strip()}")
                failed = 1
        for name, content, status, text in compare_cases:
            got_status, out = run("compare", product, as_file(name, content))
            if got_status != status or text not in out:
                print(f"FAILED: compare, {name}: expected status {status} and '{text}', got {got_status}: {out.strip()}")
                failed = 1
    if not failed:
        print(f"{product}: the signature check and the comparison hold "
              f"({len(check_cases)} checks, {len(compare_cases)} comparisons)")
    return failed


if __name__ == "__main__":
    sys.exit(main())
