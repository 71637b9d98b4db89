#!/usr/bin/env python3
"""Zips a folder for the update tests.

  make_zip.py OUT.zip FOLDER [ENTRY=TEXT ...]

FOLDER and every entry below it go in under FOLDER's own name, with its
permissions (and symbolic links as links); each ENTRY=TEXT adds one more
entry of that exact name, such as "../escaped.txt". Special texts:
  @zeros:N   N zero bytes
  @many:N    N empty files ENTRY0 ... ENTRY<N-1> instead of one entry
"""
import os
import stat
import sys
import zipfile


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
    out, folder, *extra = sys.argv[1:]
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        add_tree(z, folder)
        for item in extra:
            name, text = item.split('=', 1)
            kind, _, count = text.partition(':')
            if kind == '@zeros':
                add_zeros(z, name, int(count))
                continue
            names = [name + str(i) for i in range(int(count))] if kind == '@many' else [name]
            for entry in names:
                info = zipfile.ZipInfo(entry)
                info.create_system = 3
                info.external_attr = 0o100644 << 16
                z.writestr(info, '' if kind == '@many' else text)


if __name__ == '__main__':
    main()
