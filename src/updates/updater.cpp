#include "updates/updater.h"

#include <elf.h>

#include <algorithm>
#include <fstream>

#include "shell/program.h"
#include "shell/replace.h"
#include "updates/elf.h"

namespace halyx_desktop::updates {

namespace {

bool succeeded(const net::ResponseHead& head) { return head.status >= 200 && head.status < 300; }

// The header of the running program's own executable.
std::optional<ElfHeader> own_header() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string head(sizeof(Elf64_Ehdr), '\0');
    self.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(self.gcount(), 0)));
    return read_elf_header(head);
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

namespace {

// An ELF program (not a shared library) of the running program's class, byte
// order and machine.
bool for_this_machine(const std::optional<ElfFile>& file) {
    const auto own = own_header();
    return file && own && file->program() && file->header.word_size == own->word_size &&
           file->header.byte_order == own->byte_order && file->header.machine == own->machine;
}

}  // namespace

bool starts_on_this_machine(std::string_view package) {
    return package.starts_with("#!") || for_this_machine(read_elf(package));
}

Status install_package(const std::filesystem::path& program_file, std::string_view package,
                       std::chrono::milliseconds load_limit) {
    if (package.starts_with("#!")) return shell::replace_file(program_file, package);
    const auto file = read_elf(package);
    if (!for_this_machine(file)) return fail("the package is no program for this machine");
    // The loader runs an audit library's code before the program's, also in
    // the trace below: no code of a package runs before it is installed.
    if (file->audit) return fail("the package names an audit library");
    // A program linked statically: the kernel starts it alone.
    if (!file->interpreter) return shell::replace_file(program_file, package);
    // A program linked dynamically must load here. Only the loader this
    // program runs with is asked (the one it names, or the same file by
    // another name): one of the package's choosing is never run, and a
    // missing one fails.
    const auto loader = shell::own_interpreter();
    std::error_code ec;
    if (!loader || !std::filesystem::equivalent(*file->interpreter, *loader, ec))
        return fail("the package's loader is not this program's");
    // The package is looked at where it will run, so that libraries of its
    // own folder ($ORIGIN) are found as at its start.
    return shell::replace_file(program_file, package, [&](const std::filesystem::path& written) {
        return shell::loads_here(*file->interpreter, written, load_limit);
    });
}

}  // namespace halyx_desktop::updates
