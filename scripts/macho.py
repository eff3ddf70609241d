#!/usr/bin/env python3
"""Reads the parts of a 64-bit Mach-O file that decide whether a product is what it claims.

  macho.py check <binary>            the code signature covers every byte before it, page by
                                     page, and the file carries no debug map or local symbols
  macho.py uuid <binary>             prints the build UUID, which pairs a product with its
                                     symbol file and with a crash report
  macho.py compare <ours> <theirs>   whether two builds hold the same bytes once their code
                                     signatures are set aside

Nothing here trusts the file: every offset and count is checked against its size first, and
a malformed file is refused with a message, never a traceback.
"""
import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_SEGMENT_64 = 0x19
LC_SYMTAB = 0x2
LC_DYSYMTAB = 0xB
LC_UUID = 0x1B
LC_CODE_SIGNATURE = 0x1D
N_STAB = 0xE0

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_HASHTYPE_SHA256 = 2
# Special slots a signature may hash: the Info.plist (slot 1) lives outside the binary, the
# others are blobs of the same signature.
CSSLOT_INFOSLOT = 1


class Malformed(Exception):
    pass


def need(condition, what):
    if not condition:
        raise Malformed(what)


class MachO:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        need(len(d) >= 32, "shorter than a Mach-O header")
        magic, _cpu, _sub, _type, ncmds, sizeofcmds = struct.unpack_from("<IiiIII", d, 0)
        need(magic == MH_MAGIC_64, "not a 64-bit little-endian Mach-O file")
        need(32 + sizeofcmds <= len(d), "load commands run past the end of the file")
        self.commands = []  # (cmd, offset, size)
        self.segments = {}  # name -> (command offset, vmsize, fileoff, filesize)
        off = 32
        for _ in range(ncmds):
            need(off + 8 <= 32 + sizeofcmds, "load commands run past their declared size")
            cmd, size = struct.unpack_from("<II", d, off)
            need(size >= 8 and off + size <= 32 + sizeofcmds, "a load command has a bad size")
            self.commands.append((cmd, off, size))
            if cmd == LC_SEGMENT_64:
                need(size >= 72, "a segment command is too short")
                name = d[off + 8:off + 24].rstrip(b"\0").decode("ascii", "replace")
                vmsize, fileoff, filesize = struct.unpack_from("<QQQ", d, off + 32)
                need(fileoff + filesize <= len(d), f"segment {name} runs past the end of the file")
                self.segments[name] = (off, vmsize, fileoff, filesize)
            off += size

    def command(self, cmd):
        found = [(o, s) for c, o, s in self.commands if c == cmd]
        need(len(found) <= 1, f"load command 0x{cmd:x} appears more than once")
        return found[0] if found else None

    def uuid(self):
        found = self.command(LC_UUID)
        need(found is not None and found[1] >= 24, "no LC_UUID load command")
        return found[0] + 8

    def signature(self):
        """(command offset, dataoff, datasize) of the code signature."""
        found = self.command(LC_CODE_SIGNATURE)
        need(found is not None and found[1] >= 16, "no LC_CODE_SIGNATURE load command")
        dataoff, datasize = struct.unpack_from("<II", self.data, found[0] + 8)
        need(dataoff + datasize <= len(self.data), "the code signature runs past the end of the file")
        return found[0], dataoff, datasize


def check_signature(m):
    """The code directory's page hashes cover the file up to the signature, which ends the
    file and its __LINKEDIT segment; returns a one-line description."""
    d = m.data
    _, dataoff, datasize = m.signature()
    need("__LINKEDIT" in m.segments, "no __LINKEDIT segment")
    _, _, link_off, link_size = m.segments["__LINKEDIT"]
    need(link_off <= dataoff and dataoff + datasize == link_off + link_size == len(d),
         "the code signature is not the last thing in __LINKEDIT and the file")
    blob = d[dataoff:dataoff + datasize]
    need(len(blob) >= 12, "the code signature is shorter than its header")
    magic, length, count = struct.unpack_from(">III", blob, 0)
    need(magic == CSMAGIC_EMBEDDED_SIGNATURE, "the code signature is not an embedded signature")
    need(12 <= length <= len(blob) and 12 + 8 * count <= length, "the code signature's index is malformed")
    blobs = {}
    for i in range(count):
        slot, off = struct.unpack_from(">II", blob, 12 + 8 * i)
        need(off + 8 <= length, "a signature blob starts past the signature")
        _, size = struct.unpack_from(">II", blob, off)
        need(size >= 8 and off + size <= length, "a signature blob runs past the signature")
        need(slot not in blobs, f"signature slot {slot} appears more than once")
        blobs[slot] = blob[off:off + size]
    need(CSSLOT_CODEDIRECTORY in blobs, "the code signature has no code directory")
    cd = blobs[CSSLOT_CODEDIRECTORY]
    need(len(cd) >= 44, "the code directory is shorter than its header")
    (magic, length, version, flags, hash_off, ident_off, n_special, n_code, code_limit,
     hash_size, hash_type, _platform, page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", cd, 0)
    need(magic == CSMAGIC_CODEDIRECTORY and length == len(cd), "the code directory's header is malformed")
    need(hash_type == CS_HASHTYPE_SHA256 and hash_size == 32, "the code directory does not hash with SHA-256")
    need(12 <= page_log2 <= 16, f"the code directory's page size 2^{page_log2} is implausible")
    page = 1 << page_log2
    need(code_limit == dataoff, f"the signature covers {code_limit} bytes, not the {dataoff} before it")
    need(n_code == (code_limit + page - 1) // page, "the code directory's page count does not match what it covers")
    need(hash_off >= 44 + 32 * n_special and hash_off + 32 * n_code <= len(cd),
         "the code directory's hashes lie outside it")
    need(ident_off < len(cd) and b"\0" in cd[ident_off:], "the code directory's identifier is malformed")
    identifier = cd[ident_off:cd.index(b"\0", ident_off)].decode("ascii", "replace")
    need(identifier != "", "the code directory's identifier is empty")
    for i in range(n_code):
        want = cd[hash_off + 32 * i:hash_off + 32 * (i + 1)]
        got = hashlib.sha256(d[i * page:min((i + 1) * page, code_limit)]).digest()
        need(want == got, f"page {i} (bytes {i * page} to {min((i + 1) * page, code_limit)}) "
                          "does not match its hash in the code directory")
    for slot in range(1, n_special + 1):
        want = cd[hash_off - 32 * slot:hash_off - 32 * (slot - 1)]
        if slot == CSSLOT_INFOSLOT or slot not in blobs:
            need(want == bytes(32), f"special slot {slot} hashes something this file does not hold")
        else:
            need(want == hashlib.sha256(blobs[slot]).digest(), f"special slot {slot} does not match its blob")
    if version >= 0x20400:
        need(len(cd) >= 88, "the code directory is shorter than its version says")
        exec_base, exec_limit = struct.unpack_from(">QQ", cd, 64)
        need("__TEXT" in m.segments, "no __TEXT segment")
        _, _, text_off, text_size = m.segments["__TEXT"]
        need(exec_base == text_off and exec_limit == text_size,
             "the code directory's executable segment is not __TEXT")
    return (f"signed as '{identifier}' (flags 0x{flags:x}), {n_code} pages of {page} bytes, "
            f"every byte before the signature covered")


def check_stripped(m):
    """No debug map (stabs), no local symbols and no DWARF are left."""
    d = m.data
    need("__DWARF" not in m.segments, "carries a __DWARF segment")
    symtab = m.command(LC_SYMTAB)
    if symtab is not None:
        symoff, nsyms, _stroff, _strsize = struct.unpack_from("<IIII", d, symtab[0] + 8)
        need(symoff + 16 * nsyms <= len(d), "the symbol table runs past the end of the file")
        stabs = sum(1 for i in range(nsyms) if d[symoff + 16 * i + 4] & N_STAB)
        need(stabs == 0, f"carries a debug map ({stabs} stab entries)")
    dysymtab = m.command(LC_DYSYMTAB)
    if dysymtab is not None:
        _ilocal, nlocal = struct.unpack_from("<II", d, dysymtab[0] + 8)
        need(nlocal == 0, f"carries {nlocal} local symbols")
    return "no debug map, local symbols or DWARF"


def compare(ours, theirs):
    """Equal when the two differ only in the code signature and the three fields that size
    it: LC_CODE_SIGNATURE's datasize and __LINKEDIT's vmsize and filesize. Signing an app
    replaces the build's ad hoc signature with the team's, which changes exactly these."""
    a, b = MachO(ours), MachO(theirs)
    (a_cmd, a_off, _), (b_cmd, b_off, _) = a.signature(), b.signature()
    need(a_off == b_off and a_cmd == b_cmd, f"the signatures start at different places ({a_off}, {b_off})")
    masked = [(a_cmd + 12, 4)]
    need("__LINKEDIT" in a.segments and "__LINKEDIT" in b.segments, "no __LINKEDIT segment")
    link_cmd = a.segments["__LINKEDIT"][0]
    need(link_cmd == b.segments["__LINKEDIT"][0], "__LINKEDIT is described in different places")
    masked += [(link_cmd + 32, 8), (link_cmd + 48, 8)]
    x, y = bytearray(a.data[:a_off]), bytearray(b.data[:b_off])
    for off, size in masked:
        x[off:off + size] = y[off:off + size] = bytes(size)
    if x == y:
        return None
    first = next(i for i in range(len(x)) if x[i] != y[i])
    where = next((name for name, (_, _, fo, fs) in a.segments.items() if fo <= first < fo + fs), "the header")
    return f"they differ first at byte {first} (in {where})"


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "check":
            m = MachO(argv[2])
            print(f"{argv[2]}: {check_signature(m)}; {check_stripped(m)}")
        elif len(argv) == 3 and argv[1] == "uuid":
            m = MachO(argv[2])
            print(m.data[m.uuid():m.uuid() + 16].hex())
        elif len(argv) == 4 and argv[1] == "compare":
            difference = compare(argv[2], argv[3])
            if difference:
                print(f"macho: {argv[2]} and {argv[3]} are different builds: {difference}", file=sys.stderr)
                return 1
            print(f"{argv[2]} and {argv[3]} are the same build; only their code signatures differ")
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    except Malformed as e:
        print(f"macho: {argv[2]}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"macho: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
