/*
 * Gives views straight over the PEM byte arrays the build links in; those arrays last for the
 * whole run, so nothing is copied and the views never dangle.
 */
#include "core/certificates.h"

#include <cstddef>

extern const unsigned char halyx_ca_bundle[];
extern const std::size_t halyx_ca_bundle_size;
extern const unsigned char halyx_dev_certificates[];
extern const std::size_t halyx_dev_certificates_size;

namespace halyx_desktop {

std::string_view embedded_ca_bundle() {
    return {reinterpret_cast<const char*>(halyx_ca_bundle), halyx_ca_bundle_size};
}

std::string_view embedded_dev_certificates() {
    return {reinterpret_cast<const char*>(halyx_dev_certificates), halyx_dev_certificates_size};
}

}  // namespace halyx_desktop
