// The system's two TLS client configurations, over OpenSSL through asio::ssl. Both allow exactly TLS 1.3
// and TLS 1.2 and otherwise keep the library's defaults.
//
// - Lockdown: built anew for every handshake with a phone's lockdown service or a service it started.
//   The client presents the pairing record's host certificate and key; the phone's certificate is
//   accepted whatever it is (the pairing record comes from the same local usbmuxd, so pinning would add
//   nothing), while the phone must still prove in the handshake that it holds that certificate's key.
// - Web (the exit check): the root store embedded at build time from Debian's ca-certificates bundle,
//   chain and host-name verification, no client certificate.
#pragma once

#include <asio/ssl.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"

namespace qv::tls {

// PEM reading: the DER of the first certificate in `pem`, or nothing when there is none or it does not
// decode.
std::optional<std::vector<std::uint8_t>> pem_certificate(std::span<const std::uint8_t> pem);
// The DER of the first private key in `pem` in PKCS#1 ("RSA PRIVATE KEY"), PKCS#8 ("PRIVATE KEY") or SEC1
// ("EC PRIVATE KEY") form, exactly as the block holds it; nothing when there is none or it does not
// decode. Other blocks before it are passed over.
std::optional<std::vector<std::uint8_t>> pem_private_key(std::span<const std::uint8_t> pem);

// The server-certificate verifier of the lockdown configuration: accepts every certificate. It replaces
// only the certificate check; OpenSSL still verifies the phone's handshake signature with the public key
// of the certificate it sent.
struct PairedPhone {
  bool operator()(bool preverified, asio::ssl::verify_context& ctx) const;
};

// The lockdown client configuration with the given identity (DER certificate; DER private key in PKCS#1,
// PKCS#8 or SEC1 form). When OpenSSL refuses the certificate or the key, or they do not belong together,
// the error is OpenSSL's text.
qv::expected<std::unique_ptr<asio::ssl::context>, std::string> lockdown_client_config(
    std::span<const std::uint8_t> certificate, std::span<const std::uint8_t> private_key);

// What the exit check holds: the endpoint and the shared web configuration, built once.
struct ExitCheckTarget {
  std::string host;  // also the TLS server name
  std::string path;
  std::shared_ptr<asio::ssl::context> tls;
};

// The exit-check target for `host`: the embedded web roots, standard chain verification, and the
// certificate must name `host`. Does not fail.
ExitCheckTarget exit_check_target(std::string_view host, std::string_view path);

// Prepares one connection made from the exit-check configuration: the server name sent in the handshake
// (SNI, left out for an IP address) and the name the certificate must carry. False when `host` is no valid
// server name.
bool set_server_name(SSL* ssl, std::string_view host);

// The number of trust anchors embedded at build time.
std::size_t web_root_count();

namespace testing {
// For tests only: the exit-check target with further roots (PEM certificates) trusted beside the
// embedded ones. Nothing in the product reaches it.
ExitCheckTarget exit_check_target_with_roots(std::string_view host, std::string_view path,
                                             std::string_view extra_roots_pem);
}  // namespace testing

}  // namespace qv::tls
