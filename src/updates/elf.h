// Reading what an ELF file says about how it starts. The bytes are a
// package from the network: signed, and read as untrusted all the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyx_desktop::updates {

// What decides which machines start an ELF file: its class (32 or 64 bits),
// byte order and machine; and its type (ET_EXEC, ET_DYN, ...).
struct ElfHeader {
    unsigned char word_size = 0;
    unsigned char byte_order = 0;
    std::uint16_t machine = 0;
    std::uint16_t type = 0;

    bool operator==(const ElfHeader&) const = default;
};

// The header alone: none when the bytes are no ELF file of a known class,
// byte order and version, or shorter than their class's header.
std::optional<ElfHeader> read_elf_header(std::string_view bytes);

struct ElfFile {
    ElfHeader header;
    // The program interpreter (PT_INTERP): the loader the kernel starts a
    // dynamically linked program with. Always an absolute path.
    std::optional<std::string> interpreter;
    // DF_1_PIE in DT_FLAGS_1: a position-independent executable, also one
    // without an interpreter (a static-pie).
    bool pie_flag = false;
    // DT_AUDIT or DT_DEPAUDIT: audit libraries that the loader loads and
    // runs before the program, also when it only traces what it loads.
    bool audit = false;

    // An executable, or a position-independent one: a shared object counts
    // only with an interpreter or the PIE flag; a plain shared library has
    // neither.
    bool program() const;
};

// The header and the program headers. None when the header does not read,
// the program header table or a PT_INTERP or PT_DYNAMIC segment does not lie
// whole within the bytes, there is more than one of either, or the
// interpreter is not an absolute path ending in its NUL as the kernel wants.
std::optional<ElfFile> read_elf(std::string_view bytes);

}  // namespace halyx_desktop::updates
