#include "core/download_name.h"

namespace halyx_desktop::download_name {

namespace {

// An extension longer than this, or with a space, is taken for part of the
// name, so that a long name is cut in its stem and not in its end.
constexpr std::size_t kLongestExtension = 16;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The length of text cut to at most limit bytes, at the end of a character.
std::size_t fitting(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// Where the name's extension starts ("report.pdf": ".pdf", "a.tar.gz":
// ".tar.gz"); the name's size when it has none.
std::size_t extension_at(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kLongestExtension ||
        name.find(' ', dot) != std::string_view::npos)
        return name.size();
    constexpr std::string_view kTar = ".tar";
    if (dot > kTar.size() && name.substr(dot - kTar.size(), kTar.size()) == kTar) return dot - kTar.size();
    return dot;
}

// The stem, cut so that stem, middle and extension fit in kLongest bytes.
std::string joined(std::string_view name, std::string_view middle) {
    const std::size_t at = extension_at(name);
    const std::string_view stem = name.substr(0, at);
    const std::string_view extension = name.substr(at);
    const std::size_t room = kLongest - middle.size() - extension.size();
    return std::string(stem.substr(0, fitting(stem, room))).append(middle).append(extension);
}

}  // namespace

std::string plain_file_name(std::string_view suggested) {
    // No folder part, whichever separator the server used.
    const std::size_t slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);

    std::string name;
    for (std::size_t i = 0; i < suggested.size(); ++i) {
        const auto c = static_cast<unsigned char>(suggested[i]);
        // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
        const bool c1 = c == 0xC2 && i + 1 < suggested.size() &&
                        static_cast<unsigned char>(suggested[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(suggested[i + 1]) <= 0x9F;
        if (c1) ++i;
        name += is_control(c) || c1 ? '_' : static_cast<char>(c);
    }
    // A leading dot would hide the file; spaces at either end hide in a name.
    const std::size_t start = name.find_first_not_of(". ");
    if (start == std::string::npos) return std::string(kFallback);
    name.erase(0, start);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.size() <= kLongest) return name;
    return joined(name, "");
}

std::string numbered(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    return joined(name, " (" + std::to_string(n) + ")");
}

}  // namespace halyx_desktop::download_name
