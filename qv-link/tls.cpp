/*
 * Builds the two OpenSSL client configurations and reads PEM input. base_config fixes the protocol
 * range that both configurations share. lockdown_client_config adds the pairing identity and a
 * certificate check that accepts everything. web_target fills a fresh root store from the embedded
 * bundle, plus any test roots, requires peer verification and sets the expected host on the
 * configuration. set_server_name then narrows one connection made from that web configuration. The
 * PEM readers, web_target and set_server_name clear OpenSSL's thread-local error queue before
 * returning.
 */
#include "qv-link/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>
#include <new>
#include <stdexcept>

namespace qv::tls {

namespace detail {
// The PEM bundle embedded at build time (generated source, see qv-link/CMakeLists.txt).
std::string_view web_roots_pem();
}  // namespace detail

namespace {

// Calls the given OpenSSL free function, so each unique_ptr alias below releases its object
// through the matching call.
template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE, X509_STORE_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// One PEM block as OpenSSL's reader hands it out.
struct PemBlock {
  // These buffers are allocated by PEM_read_bio and freed by the destructor; copying is deleted so
  // each buffer is freed exactly once.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// Whether a block of this name holding `der` is a private key that decodes, with nothing after it.
bool key_decodes(std::string_view pem_name, const unsigned char* der, long length) {
  // The d2i calls advance p past what they consumed, so the final comparison with der + length
  // rejects a block that has bytes after the key.
  const unsigned char* p = der;
  PkeyPtr key;
  if (pem_name == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
  } else if (pem_name == "EC PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
  } else if (Pkcs8Ptr info{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length)}) {
    // EVP_PKCS82PKEY yields null when the inner key does not decode, which leaves key empty and
    // the result false.
    key.reset(EVP_PKCS82PKEY(info.get()));
  }
  return key && p == der + length;
}

bool is_key_block(std::string_view pem_name) {
  return pem_name == "RSA PRIVATE KEY" || pem_name == "PRIVATE KEY" || pem_name == "EC PRIVATE KEY";
}

// The text of OpenSSL's most recent error on this thread; the queue is left empty.
std::string take_error_text() {
  // The newest error is peeked rather than the oldest popped, so the text names the last failure.
  // For example, a mismatched pair in SSL_CTX_check_private_key yields "key values mismatch". A
  // code without a reason string is shown by its reason number, and an empty queue gives "unknown
  // error".
  const unsigned long e = ERR_peek_last_error();
  std::string text;
  if (const char* reason = e ? ERR_reason_error_string(e) : nullptr)
    text = reason;
  else
    text = e ? "error " + std::to_string(ERR_GET_REASON(e)) : "unknown error";
  ERR_clear_error();
  return text;
}

// TLS 1.3 and 1.2 only; everything else as the library has it.
std::unique_ptr<asio::ssl::context> base_config() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // The library accepts these versions; anything else would be a build fault.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    throw std::logic_error("TLS versions refused");
  return ctx;
}

// Adds every PEM certificate of `pem` to `store`.
void add_roots(X509_STORE* store, std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Without a memory BIO no roots are added and the store is left as it was.
  if (!bio) return;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // the end of the bundle reads as "no start line"
}

bool is_dns_name(std::string_view host) {
  // One trailing dot is dropped before checking, so "a-b.c_d.example." is checked as
  // "a-b.c_d.example".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // prev starts as '.', so the first character is treated as the start of a label.
  char prev = '.';
  for (char c : host) {
    if (c == '.') {
      // An empty label, as in ".test" or "a..test", or a label ending in '-', as in "a-.test",
      // rejects the name.
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      // Labels take ASCII letters, digits, '-' and '_', hold at most 63 characters and may not
      // start with '-'. A label of 64 a's fails at its 64th character, and "-a.test" fails at its
      // first.
      if (!ok || ++label > 63 || (label == 1 && c == '-')) return false;
    }
    prev = c;
  }
  // The last label is not closed by a dot, so its trailing '-' is checked here.
  return prev != '-';
}

bool is_ip_address(std::string_view host) {
  asio::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// The certificate must name `host`; set on a configuration or on one connection.
bool expect_host(X509_VERIFY_PARAM* param, std::string_view host) {
  const std::string name(host);
  // IP addresses are matched against the certificate's IP entries and never as host names.
  if (is_ip_address(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  if (!is_dns_name(host)) return false;
  // Wildcards match only as a whole label: "*.test" can match, but "ex*.test" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

ExitCheckTarget web_target(std::string_view host, std::string_view path, std::string_view extra_roots) {
  std::unique_ptr<asio::ssl::context> ctx = base_config();
  SSL_CTX* native = ctx->native_handle();
  // Each configuration gets its own store, so test roots added here never reach any other
  // configuration.
  StorePtr store(X509_STORE_new());
  if (!store) throw std::bad_alloc();
  add_roots(store.get(), detail::web_roots_pem());
  if (!extra_roots.empty()) add_roots(store.get(), extra_roots);
  // SSL_CTX_set_cert_store takes ownership, hence the release; the filled store replaces the
  // context's store.
  SSL_CTX_set_cert_store(native, store.release());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // Also on the configuration, so that a connection whose name was not set fails rather than trusting any
  // valid certificate. A host that is no server name matches no certificate.
  if (!expect_host(SSL_CTX_get0_param(native), host))
    ctx->set_verify_callback([](bool, asio::ssl::verify_context&) { return false; });
  // Clears anything left queued by root parsing or by a refused host, since this function reports
  // no failure.
  ERR_clear_error();
  // The context is shared so that many connections can use one configuration.
  return ExitCheckTarget{std::string(host), std::string(path), std::shared_ptr<asio::ssl::context>(std::move(ctx))};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> pem_certificate(std::span<const std::uint8_t> pem) {
  std::optional<std::vector<std::uint8_t>> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Only the first certificate is read; a missing BIO is treated the same as no certificate.
  if (X509Ptr cert{bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr}) {
    // i2d_X509 runs twice: first with null to get the DER length, then to write into a buffer of
    // that size while advancing p.
    const int n = i2d_X509(cert.get(), nullptr);
    if (n > 0) {
      std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
      unsigned char* p = der.data();
      // If the second call writes a different length, out stays empty.
      if (i2d_X509(cert.get(), &p) == n) out = std::move(der);
    }
  }
  ERR_clear_error();
  return out;
}

std::optional<std::vector<std::uint8_t>> pem_private_key(std::span<const std::uint8_t> pem) {
  std::optional<std::vector<std::uint8_t>> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    // The block is declared inside the loop, so each block's buffers are freed before the next
    // read.
    PemBlock block;
    // PEM_read_bio fails at the end of the input, which ends the search with nothing found.
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) break;
    if (!is_key_block(block.name)) continue;
    // An encrypted block (with a Proc-Type header) cannot be used without a password.
    const bool plain = !block.header || block.header[0] == '\0';
    // Only the first key block decides. If it is encrypted or does not decode, the loop still
    // breaks and returns nothing, even when a later block would decode.
    if (plain && key_decodes(block.name, block.data, block.length)) out.emplace(block.data, block.data + block.length);
    break;
  }
  ERR_clear_error();
  return out;
}

// preverified is ignored, so no chain or name error in the phone's certificate fails the
// handshake.
bool PairedPhone::operator()(bool, asio::ssl::verify_context&) const { return true; }

qv::expected<std::unique_ptr<asio::ssl::context>, std::string> lockdown_client_config(
    std::span<const std::uint8_t> certificate, std::span<const std::uint8_t> private_key) {
  try {
    std::unique_ptr<asio::ssl::context> ctx = base_config();
    // Verification stays on so that OpenSSL consults the callback for each certificate in the
    // chain.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    ctx->set_verify_callback(PairedPhone{});
    SSL_CTX* native = ctx->native_handle();

    const unsigned char* p = certificate.data();
    // SSL_CTX_use_certificate takes its own reference, so the local X509 can be freed when cert
    // goes out of scope.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
    if (!cert || SSL_CTX_use_certificate(native, cert.get()) != 1) return qv::unexpected(take_error_text());
    p = private_key.data();
    // d2i_AutoPrivateKey works out the key form from the DER itself, so the caller passes no form.
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_key.size())));
    // SSL_CTX_check_private_key rejects a key that does not belong to the certificate, as with the
    // mismatched pairing record in the tests.
    if (!key || SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
      return qv::unexpected(take_error_text());
    return ctx;
  } catch (const std::system_error& e) {
    ERR_clear_error();
    return qv::unexpected(std::string(e.what()));
  }
}

// With no extra roots, only the embedded bundle is trusted.
ExitCheckTarget exit_check_target(std::string_view host, std::string_view path) { return web_target(host, path, {}); }

bool set_server_name(SSL* ssl, std::string_view host) {
  bool ok = false;
  // For an IP address only the expected IP is set, and no SNI name is sent.
  if (is_ip_address(host)) {
    ok = expect_host(SSL_get0_param(ssl), host);
  } else if (is_dns_name(host)) {
    const std::string name(host);
    // Both SNI and the expected name must be set; if SNI is refused, the expected name is not set
    // and the result is false.
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && expect_host(SSL_get0_param(ssl), host);
  }
  ERR_clear_error();
  return ok;
}

std::size_t web_root_count() {
  // A throwaway store is filled only to count what add_roots accepts from the bundle.
  StorePtr store(X509_STORE_new());
  if (!store) return 0;
  add_roots(store.get(), detail::web_roots_pem());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  // Counts the store's objects; since only add_cert has filled it, these are the certificates
  // added.
  return objects ? static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) : 0;
}

namespace testing {
ExitCheckTarget exit_check_target_with_roots(std::string_view host, std::string_view path,
                                             std::string_view extra_roots_pem) {
  return web_target(host, path, extra_roots_pem);
}
}  // namespace testing

}  // namespace qv::tls
