"""What the boot tests read from a build: the constants that tools/constants generates from the C++ records
(generated/korvu_constants.py), the symbols of the protected-mode part (korvu-part.elf) and the image file
(korvu.img) whose part those symbols describe: a symbol's value is its offset in the part, so its bytes lie
at the part's file offset plus that value."""
import dataclasses
import importlib.util
import os
import struct

GENERATED_CONSTANTS = os.path.join("generated", "korvu_constants.py")

# ELF64 (System V gABI): section and symbol table entries.
SHT_SYMTAB = 2
STT_FUNC = 2
ELF64_SECTION_HEADER = "<IIQQQQIIQQ"
ELF64_SYMBOL = "<IBBHQQ"
ELF64_SECTION_TABLE_AT = 0x28  # e_shoff, then e_shentsize and e_shnum at 0x3a
ELF64_SECTION_COUNTS_AT = 0x3A


def load_constants(build_dir):
    """The generated constants module of a build directory (its names are KORVU_...)."""
    path = os.path.join(build_dir, GENERATED_CONSTANTS)
    if not os.path.exists(path):
        raise FileNotFoundError(f"the generated constants are not at {path}: build the project first")
    spec = importlib.util.spec_from_file_location("korvu_constants", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@dataclasses.dataclass(frozen=True)
class Symbol:
    name: str
    value: int  # offset in the part
    size: int  # st_size, 0 for a label
    extent: int  # the size; a label extends to the next symbol of its section
    is_function: bool
    section: int


def elf_symbols(path):
    """{name: Symbol} of an ELF64 file's symbol table."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, ELF64_SECTION_TABLE_AT)
    shentsize, shnum = struct.unpack_from("<HH", data, ELF64_SECTION_COUNTS_AT)
    sections = [struct.unpack_from(ELF64_SECTION_HEADER, data, shoff + i * shentsize) for i in range(shnum)]
    raw = []
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != SHT_SYMTAB:
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name_at, info, _other, shndx, value, extent = struct.unpack_from(ELF64_SYMBOL, data, at)
            name = data[strings + name_at:data.index(b"\0", strings + name_at)].decode()
            if name:
                raw.append((name, info & 0xF, shndx, value, extent))
    symbols = {}
    for name, kind, shndx, value, size in raw:
        extent = size
        if size == 0:
            above = [v for _, _, s, v, _ in raw if s == shndx and v > value]
            extent = min(above) - value if above else 1
        symbols[name] = Symbol(name, value, size, extent, kind == STT_FUNC, shndx)
    return symbols


def find_symbol(symbols, name):
    """A symbol by its name, or by the name of a namespace-level C++ function (its mangled form)."""
    if name in symbols:
        return symbols[name]
    prefix = f"_Z{len(name)}{name}"
    for candidate, symbol in symbols.items():
        if candidate.startswith(prefix) and not candidate[len(prefix):len(prefix) + 1].isdigit():
            return symbol
    raise KeyError(f"no symbol {name!r} in the protected-mode part")


class Image:
    """korvu.img with the symbols of its protected-mode part."""

    def __init__(self, data, symbols, constants):
        self.data = bytes(data)
        self.symbols = symbols
        self.k = constants
        self.part_offset = (self.data[self.k.KORVU_HEADER_SETUP_SECTOR_COUNT] + 1) * self.k.KORVU_SECTOR_SIZE

    @classmethod
    def load(cls, image_path, part_elf_path, constants):
        with open(image_path, "rb") as f:
            data = f.read()
        return cls(data, elf_symbols(part_elf_path), constants)

    def symbol(self, name):
        return find_symbol(self.symbols, name)

    def file_offset(self, name):
        """Where a symbol's bytes lie in the file; only symbols inside the part's loaded bytes have any."""
        value = self.symbol(name).value
        if not 0 <= value < len(self.data) - self.part_offset:
            raise ValueError(f"{name} at part offset {value:#x} is not in the file")
        return self.part_offset + value

    def u64_at(self, name, index=0):
        return struct.unpack_from("<Q", self.data, self.file_offset(name) + 8 * index)[0]

    def header_u32(self, field_offset):
        return struct.unpack_from("<I", self.data, field_offset)[0]

    def image_move_distance(self):
        return self.u64_at("image_move_distance")

    def global_address_table(self):
        """The link-time offsets that global_address_table holds, one per entry."""
        return [self.u64_at("global_address_table", i) for i in range(self.k.KORVU_GLOBAL_ADDRESS_TABLE_ENTRIES)]

    def object_at(self, value):
        """The sized symbol (a variable, not a label) that starts at a part offset."""
        found = [s for s in self.symbols.values() if s.value == value and s.size]
        if len(found) != 1:
            raise KeyError(f"not one sized symbol at part offset {value:#x}: {[s.name for s in found]}")
        return found[0]

    def patched(self, *patches):
        """The file with patches applied, each (symbol, expected bytes, replacement) or (symbol, offset,
        expected bytes, replacement) at the symbol's start plus the offset, after checking that the bytes
        there are the expected ones. None as expected accepts any bytes at the start of a function that
        is long enough (for a patch over the first instruction of a compiled function)."""
        data = bytearray(self.data)
        for patch in patches:
            name, at, expected, replacement = patch if len(patch) == 4 else (patch[0], 0) + tuple(patch[1:])
            start = self.file_offset(name) + at
            found = bytes(data[start:start + len(replacement)])
            if expected is None:
                symbol = self.symbol(name)
                if at or not symbol.is_function or symbol.size < len(replacement):
                    raise ValueError(f"{name} is not a function of at least {len(replacement)} bytes")
            elif len(expected) != len(replacement):
                raise ValueError("a patch keeps the length of what it replaces")
            elif found != expected:
                raise ValueError(f"{name}+{at:#x} holds {found.hex(' ')}, not the expected {expected.hex(' ')}")
            data[start:start + len(replacement)] = replacement
        return bytes(data)
