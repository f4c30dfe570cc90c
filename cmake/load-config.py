#!/usr/bin/env python3
"""Points a freshly linked PE program's load configuration entry at its
_load_config_used, as MSVC's linker does: the GNU linker of Debian's MinGW
(binutils 2.40) leaves the entry empty even when the symbol is there, and
the loader reads the structure (its dependent-load flags among others) only
through the entry. The entry's size is the structure's own Size field.

Run after each link, before stripping, since it reads the COFF symbol
table (cmake/windows-programs.cmake):
    python3 load-config.py PROGRAM
A program without the symbol is left as it is.
"""
import struct
import sys

SYMBOL = b"_load_config_used"
PE32_PLUS = 0x20B
LOAD_CONFIG_ENTRY = 10
SYMBOL_SIZE = 18
SECTION_HEADER_SIZE = 40


def fail(message):
    sys.exit(f"load-config: {sys.argv[1]}: {message}")


def main():
    with open(sys.argv[1], "rb") as program:
        image = bytearray(program.read())
    (header,) = struct.unpack_from("<I", image, 0x3C)
    if image[header:header + 4] != b"PE\0\0":
        fail("not a PE image")
    coff = header + 4
    (sections, symbols_at, symbol_count,
     optional_size) = struct.unpack_from("<2xH4xIIH", image, coff)
    optional = coff + 20
    (magic,) = struct.unpack_from("<H", image, optional)
    if magic != PE32_PLUS:
        fail("not a 64-bit image")
    (directory_count,) = struct.unpack_from("<I", image, optional + 108)
    if directory_count <= LOAD_CONFIG_ENTRY:
        fail("no room for a load configuration entry")
    entry = optional + 112 + 8 * LOAD_CONFIG_ENTRY
    table = optional + optional_size

    def section(number):  # (virtual address, raw size, raw offset)
        at = table + SECTION_HEADER_SIZE * (number - 1)
        return struct.unpack_from("<12xIII", image, at)

    if symbols_at == 0:
        fail("no symbol table (stripped before this step?)")
    strings_at = symbols_at + SYMBOL_SIZE * symbol_count
    index = 0
    while index < symbol_count:
        at = symbols_at + SYMBOL_SIZE * index
        name = bytes(image[at:at + 8])
        if name[:4] == b"\0\0\0\0":
            (offset,) = struct.unpack_from("<I", name, 4)
            start = strings_at + offset
            name = bytes(image[start:image.index(b"\0", start)])
        else:
            name = name.rstrip(b"\0")
        value, number, _, _, aux = struct.unpack_from("<IhHBB", image, at + 8)
        if name == SYMBOL and number > 0:
            address, raw_size, raw_at = section(number)
            if value + 4 > raw_size:
                fail(f"{SYMBOL.decode()} lies outside its section")
            (size,) = struct.unpack_from("<I", image, raw_at + value)
            struct.pack_into("<II", image, entry, address + value, size)
            with open(sys.argv[1], "wb") as program:
                program.write(image)
            return
        index += 1 + aux


if __name__ == "__main__":
    main()
