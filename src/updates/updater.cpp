#include "updates/updater.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "shell/replace.h"

namespace halyx_desktop::updates {

namespace {

bool succeeded(const net::ResponseHead& head) { return head.status >= 200 && head.status < 300; }

// What decides which machines start an ELF file: its class (32 or 64 bits),
// byte order and machine; and whether it is a program at all.
struct ElfKind {
    unsigned char word_size = 0;
    unsigned char byte_order = 0;
    std::uint16_t machine = 0;
    bool program = false;  // an executable or a position-independent one
};

std::optional<ElfKind> elf_kind(std::string_view bytes) {
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    ElfKind kind{at(EI_CLASS), at(EI_DATA)};
    const std::size_t header = kind.word_size == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (bytes.size() < header || at(EI_VERSION) != EV_CURRENT) return std::nullopt;
    if (kind.byte_order != ELFDATA2LSB && kind.byte_order != ELFDATA2MSB) return std::nullopt;
    // e_type and e_machine follow e_ident in both classes.
    const auto half = [&](std::size_t i) {
        return static_cast<std::uint16_t>(kind.byte_order == ELFDATA2LSB ? at(i) | at(i + 1) << 8
                                                                          : at(i) << 8 | at(i + 1));
    };
    const std::uint16_t type = half(EI_NIDENT);
    kind.machine = half(EI_NIDENT + 2);
    kind.program = type == ET_EXEC || type == ET_DYN;
    return kind;
}

// The kind of the running program's own executable.
std::optional<ElfKind> own_kind() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string head(sizeof(Elf64_Ehdr), '\0');
    self.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(self.gcount(), 0)));
    return elf_kind(head);
}

}  // namespace

Result<Updater> Updater::build(Settings settings) {
    if (settings.endpoint.scheme != "https") return fail("The update feed must use HTTPS");
    auto key = minisign::parse_public_key(settings.public_key);
    if (!key) return fail(key.error());
    auto client = net::HttpClient::create(settings.extra_pem);
    if (!client) return fail("The updater could not start: " + client.error());
    return Updater(std::move(settings), *key, std::move(*client));
}

Result<std::optional<UpdateDescriptor>> Updater::check(std::stop_token stop) {
    const net::RequestOptions options{settings_.check_limit, settings_.max_feed_bytes, net::Redirects::SameHost};
    auto answer =
        client_->get_whole(settings_.endpoint.text, {{"Accept", "application/json"}}, options, nullptr, stop);
    if (!answer) return fail(answer.error());
    if (!succeeded(answer->head)) return fail("the feed answered " + std::to_string(answer->head.status));
    return read_feed(answer->body, settings_.running, settings_.target);
}

Result<std::string> Updater::download(const UpdateDescriptor& update, std::chrono::milliseconds limit,
                                      const net::Progress& progress, std::stop_token stop) {
    auto address = url::parse(update.url);
    if (!address || address->scheme != "https") return fail("the package's address is not https");
    const net::RequestOptions options{limit, settings_.max_package_bytes, net::Redirects::AnyHost};
    auto answer = client_->get_whole(address->text, {}, options, progress, stop);
    if (!answer) return fail(answer.error());
    if (!succeeded(answer->head)) return fail("the package's server answered " + std::to_string(answer->head.status));
    const auto signed_version =
        settings_.signed_version_required ? std::optional<std::string_view>(update.version) : std::nullopt;
    if (Status st = minisign::verify_package(key_, update.signature, answer->body, signed_version); !st)
        return fail(st.error());
    return std::move(answer->body);
}

bool starts_on_this_machine(std::string_view package) {
    if (package.starts_with("#!")) return true;
    const auto kind = elf_kind(package);
    const auto own = own_kind();
    return kind && own && kind->program && kind->word_size == own->word_size &&
           kind->byte_order == own->byte_order && kind->machine == own->machine;
}

Status install_package(const std::filesystem::path& program_file, std::string_view package) {
    if (!starts_on_this_machine(package)) return fail("the package is no program for this machine");
    return shell::replace_file(program_file, package);
}

}  // namespace halyx_desktop::updates
