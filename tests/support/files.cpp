#include "support/files.h"

#include <fstream>
#include <iterator>

namespace halyx_desktop::testing {

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace halyx_desktop::testing
