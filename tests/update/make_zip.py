#!/usr/bin/env python3
"""Zips a folder for the update tests.

  make_zip.py OUT.zip FOLDER [ENTRY=TEXT ...]
  make_zip.py --declares OUT.zip TOTAL

FOLDER and every entry below it go in under FOLDER's own name, with its
permissions (and symbolic links as links); each ENTRY=TEXT adds one more
entry of that exact name, such as "../escaped.txt". Special texts:
  @zeros:N   N zero bytes
  @random:N  N random bytes, stored as they are
  @many:N    N empty files ENTRY0 ... ENTRY<N-1> instead of one entry
  @bytes:N   N files of one byte, named like @many's

--declares writes an archive whose two entries say they hold TOTAL bytes
together while their data ends at once, padded with a stored entry of
zeros to a twentieth of TOTAL; the padding is a hole, so the file takes
next to nothing on disk.
"""
import os
import stat
import struct
import sys
import zipfile
import zlib


def add_zeros(z, name, size):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    chunk = bytes(1 << 20)
    with z.open(info, 'w', force_zip64=False) as out:
        left = size
        while left > 0:
            out.write(chunk[:min(left, len(chunk))])
            left -= len(chunk)


def add_random(z, name, size):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_STORED
    with z.open(info, 'w', force_zip64=False) as out:
        left = size
        while left > 0:
            out.write(os.urandom(min(left, 1 << 20)))
            left -= 1 << 20


def write_declaring(out, total):
    pad = total // 20 + (16 << 20)
    empty_deflate = b'\x03\x00'
    zeros_crc = 0
    chunk = bytes(16 << 20)
    left = pad
    while left > 0:
        zeros_crc = zlib.crc32(chunk[:min(left, len(chunk))], zeros_crc)
        left -= len(chunk)
    # name, method, crc, compressed size, size, data (None: a hole)
    entries = [('pad', 0, zeros_crc, pad, pad, None),
               ('big0', 8, 0, len(empty_deflate), total // 2, empty_deflate),
               ('big1', 8, 0, len(empty_deflate), total - total // 2, empty_deflate)]
    central = b''
    with open(out, 'wb') as f:
        for name, method, crc, csize, size, data in entries:
            offset = f.tell()
            raw = name.encode()
            f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, csize, size,
                                len(raw), 0) + raw)
            if data is None:
                f.seek(csize, 1)
            else:
                f.write(data)
            central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 20, 20, 0, method, 0,
                                   0x21, crc, csize, size, len(raw), 0, 0, 0, 0, 0o100644 << 16,
                                   offset) + raw
        start = f.tell()
        f.write(central)
        f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central),
                            start, 0))


def add_tree(z, folder):
    base = os.path.dirname(os.path.abspath(folder))
    z.write(folder, os.path.basename(os.path.abspath(folder)) + '/')
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(root, name)
            arc = os.path.relpath(path, base)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                info = zipfile.ZipInfo(arc)
                info.create_system = 3
                info.external_attr = (st.st_mode & 0xFFFF) << 16
                z.writestr(info, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                z.write(path, arc + '/')
            else:
                z.write(path, arc)


def main():
    if sys.argv[1] == '--declares':
        write_declaring(sys.argv[2], int(sys.argv[3]))
        return
    out, folder, *extra = sys.argv[1:]
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        add_tree(z, folder)
        for item in extra:
            name, text = item.split('=', 1)
            kind, _, count = text.partition(':')
            if kind == '@zeros':
                add_zeros(z, name, int(count))
                continue
            if kind == '@random':
                add_random(z, name, int(count))
                continue
            several = kind in ('@many', '@bytes')
            names = [name + str(i) for i in range(int(count))] if several else [name]
            content = {'@many': '', '@bytes': 'x'}.get(kind, text)
            for entry in names:
                info = zipfile.ZipInfo(entry)
                info.create_system = 3
                info.external_attr = 0o100644 << 16
                z.writestr(info, content)


if __name__ == '__main__':
    main()
