#include "updates/elf.h"

#include <elf.h>
#include <limits.h>

#include <cstddef>
#include <cstring>

namespace halyx_desktop::updates {

namespace {

// Whether length bytes from offset lie within size bytes, without overflow.
bool within(std::size_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

// Reads the file's fields in its own byte order; the caller checks the range.
class Fields {
public:
    Fields(std::string_view bytes, bool little_endian) : bytes_(bytes), little_(little_endian) {}

    std::uint64_t unsigned_at(std::uint64_t at, std::size_t size) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(bytes_[at + (little_ ? size - 1 - i : i)]);
            value = value << 8 | byte;
        }
        return value;
    }

private:
    std::string_view bytes_;
    bool little_;
};

// Where the fields this reader needs lie in each class, and their sizes.
struct Layout {
    std::size_t header_size;
    std::size_t phoff_at;
    std::size_t phoff_size;
    std::size_t phentsize_at;
    std::size_t phnum_at;
    std::size_t phdr_size;
    std::size_t p_offset_at;
    std::size_t p_filesz_at;
    std::size_t p_field_size;  // p_offset and p_filesz
    std::size_t dyn_size;      // d_tag and d_val, of equal size
};

template <class Ehdr, class Phdr, class Dyn>
constexpr Layout layout_of() {
    static_assert(sizeof(Phdr::p_offset) == sizeof(Phdr::p_filesz));
    return {.header_size = sizeof(Ehdr),
            .phoff_at = offsetof(Ehdr, e_phoff),
            .phoff_size = sizeof(Ehdr::e_phoff),
            .phentsize_at = offsetof(Ehdr, e_phentsize),
            .phnum_at = offsetof(Ehdr, e_phnum),
            .phdr_size = sizeof(Phdr),
            .p_offset_at = offsetof(Phdr, p_offset),
            .p_filesz_at = offsetof(Phdr, p_filesz),
            .p_field_size = sizeof(Phdr::p_offset),
            .dyn_size = sizeof(Dyn)};
}

constexpr Layout kLayout32 = layout_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>();
constexpr Layout kLayout64 = layout_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>();

// A segment's place in the file.
struct Segment {
    std::uint64_t offset;
    std::uint64_t size;
};

// The interpreter as the kernel takes it: at most PATH_MAX bytes, the last
// one NUL, the path the text before the first NUL; here also absolute.
std::optional<std::string> interpreter_in(std::string_view bytes, Segment segment) {
    if (segment.size < 2 || segment.size > PATH_MAX) return std::nullopt;
    const std::string_view text = bytes.substr(segment.offset, segment.size);
    if (text.back() != '\0') return std::nullopt;
    const std::string_view path = text.substr(0, text.find('\0'));
    if (!path.starts_with('/')) return std::nullopt;
    return std::string(path);
}

// What the dynamic section's entries, up to DT_NULL, say: DT_FLAGS_1 with
// DF_1_PIE, and DT_AUDIT or DT_DEPAUDIT.
void read_dynamic(const Fields& fields, const Layout& layout, Segment segment, ElfFile& file) {
    const std::size_t word = layout.dyn_size / 2;  // d_tag, then d_val
    for (std::uint64_t at = segment.offset; at + layout.dyn_size <= segment.offset + segment.size;
         at += layout.dyn_size) {
        const std::uint64_t tag = fields.unsigned_at(at, word);
        if (tag == DT_NULL) return;
        if (tag == DT_FLAGS_1 && (fields.unsigned_at(at + word, word) & DF_1_PIE) != 0) file.pie_flag = true;
        if (tag == DT_AUDIT || tag == DT_DEPAUDIT) file.audit = true;
    }
}

}  // namespace

bool ElfFile::program() const {
    return header.type == ET_EXEC || (header.type == ET_DYN && (interpreter || pie_flag));
}

std::optional<ElfHeader> read_elf_header(std::string_view bytes) {
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    ElfHeader header{at(EI_CLASS), at(EI_DATA)};
    if (header.word_size != ELFCLASS32 && header.word_size != ELFCLASS64) return std::nullopt;
    if (header.byte_order != ELFDATA2LSB && header.byte_order != ELFDATA2MSB) return std::nullopt;
    const Layout& layout = header.word_size == ELFCLASS64 ? kLayout64 : kLayout32;
    if (bytes.size() < layout.header_size || at(EI_VERSION) != EV_CURRENT) return std::nullopt;
    // e_type and e_machine follow e_ident in both classes.
    const Fields fields(bytes, header.byte_order == ELFDATA2LSB);
    header.type = static_cast<std::uint16_t>(fields.unsigned_at(EI_NIDENT, 2));
    header.machine = static_cast<std::uint16_t>(fields.unsigned_at(EI_NIDENT + 2, 2));
    return header;
}

std::optional<ElfFile> read_elf(std::string_view bytes) {
    const auto header = read_elf_header(bytes);
    if (!header) return std::nullopt;
    const Layout& layout = header->word_size == ELFCLASS64 ? kLayout64 : kLayout32;
    const Fields fields(bytes, header->byte_order == ELFDATA2LSB);

    // The program header table as the kernel takes it: entries of exactly
    // their class's size, at least one, at most 64 KiB of them.
    const std::uint64_t table = fields.unsigned_at(layout.phoff_at, layout.phoff_size);
    const std::uint64_t entry_size = fields.unsigned_at(layout.phentsize_at, 2);
    const std::uint64_t count = fields.unsigned_at(layout.phnum_at, 2);
    if (entry_size != layout.phdr_size || count < 1 || count > 65536 / layout.phdr_size) return std::nullopt;
    if (!within(bytes.size(), table, count * entry_size)) return std::nullopt;

    std::optional<Segment> interp;
    std::optional<Segment> dynamic;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = table + i * entry_size;
        const auto type = fields.unsigned_at(at, 4);
        if (type != PT_INTERP && type != PT_DYNAMIC) continue;
        const Segment segment{fields.unsigned_at(at + layout.p_offset_at, layout.p_field_size),
                              fields.unsigned_at(at + layout.p_filesz_at, layout.p_field_size)};
        if (!within(bytes.size(), segment.offset, segment.size)) return std::nullopt;
        auto& slot = type == PT_INTERP ? interp : dynamic;
        if (slot) return std::nullopt;
        slot = segment;
    }

    ElfFile file;
    file.header = *header;
    if (interp) {
        file.interpreter = interpreter_in(bytes, *interp);
        if (!file.interpreter) return std::nullopt;
    }
    if (dynamic) read_dynamic(fields, layout, *dynamic, file);
    return file;
}

}  // namespace halyx_desktop::updates
