#!/usr/bin/env python3
"""Zips a folder for the update tests.

  make_zip.py OUT.zip FOLDER [ENTRY=TEXT ...]

Every entry below FOLDER goes in under FOLDER's own name, with its
permissions (and symbolic links as links); each ENTRY=TEXT adds one more
entry of that exact name, such as "../escaped.txt".
"""
import os
import stat
import sys
import zipfile


def add_tree(z, folder):
    base = os.path.dirname(os.path.abspath(folder))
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
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            z.writestr(info, text)


if __name__ == '__main__':
    main()
