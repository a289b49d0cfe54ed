#include "qv-core/lockdown.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace qv::lockdown {

namespace {

CoreError lockdown_error(std::string text) { return CoreError::Lockdown{std::move(text)}; }

template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;

// One PEM block as OpenSSL's reader hands it out.
struct PemBlock {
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

enum class KeyForm { Pkcs1, Pkcs8, Sec1 };

std::optional<KeyForm> key_form(std::string_view pem_name) {
  if (pem_name == "RSA PRIVATE KEY") return KeyForm::Pkcs1;
  if (pem_name == "PRIVATE KEY") return KeyForm::Pkcs8;
  if (pem_name == "EC PRIVATE KEY") return KeyForm::Sec1;
  return std::nullopt;
}

bool key_decodes(KeyForm form, const unsigned char* der, long length) {
  const unsigned char* p = der;
  PkeyPtr key;
  switch (form) {
    case KeyForm::Pkcs1:
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
      break;
    case KeyForm::Sec1:
      key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
      break;
    case KeyForm::Pkcs8: {
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> info(
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
      if (info) key.reset(EVP_PKCS82PKEY(info.get()));
      break;
    }
  }
  // The whole block must be the key, nothing more.
  return key && p == der + length;
}

// The DER of the first PEM certificate in `text`.
std::optional<std::vector<std::uint8_t>> first_certificate(std::span<const std::uint8_t> text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  const int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  if (i2d_X509(cert.get(), &p) != n) return std::nullopt;
  return der;
}

// The DER of the first PEM private key (PKCS#1, PKCS#8 or SEC1) in `text`, exactly as the block holds it.
std::optional<std::vector<std::uint8_t>> first_private_key(std::span<const std::uint8_t> text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  for (;;) {
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) return std::nullopt;
    const auto form = key_form(block.name);
    if (!form) continue;
    // An encrypted block (Proc-Type header) cannot be used without a password.
    if (block.header && block.header[0] != '\0') return std::nullopt;
    if (!key_decodes(*form, block.data, block.length)) return std::nullopt;
    return std::vector<std::uint8_t>(block.data, block.data + block.length);
  }
}

}  // namespace

qv::expected<std::vector<std::uint8_t>, ProtocolError> encode_message(const plist::Dictionary& dict) {
  std::string buffer(4, '\0');
  if (auto w = plist::append_xml(buffer, dict); !w) return qv::unexpected(ProtocolError::plist(w.error()));
  const std::size_t n = buffer.size() - 4;
  if (n > kMaxBody) return qv::unexpected(ProtocolError::too_large());
  for (int i = 0; i < 4; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * (3 - i)));
  return std::vector<std::uint8_t>(buffer.begin(), buffer.end());
}

qv::expected<plist::Dictionary, ProtocolError> decode_message(std::span<const std::uint8_t> body) {
  auto value = plist::read(body);
  if (!value) return qv::unexpected(ProtocolError::plist(std::move(value.error())));
  plist::Dictionary* dict = value->as_dictionary();
  if (!dict) return qv::unexpected(ProtocolError::malformed("lockdown plist is not a dictionary"));
  return std::move(*dict);
}

qv::expected<std::uint32_t, ProtocolError> check_length(std::span<const std::uint8_t, 4> head) {
  const std::uint32_t n = static_cast<std::uint32_t>(head[0]) << 24 | static_cast<std::uint32_t>(head[1]) << 16 |
                          static_cast<std::uint32_t>(head[2]) << 8 | static_cast<std::uint32_t>(head[3]);
  if (n == 0 || n > kMaxBody) return qv::unexpected(ProtocolError::malformed("lockdown frame length"));
  return n;
}

plist::Dictionary get_value_request(std::string_view key) {
  plist::Dictionary d;
  d.insert_or_assign("Label", kLabel);
  d.insert_or_assign("Request", "GetValue");
  d.insert_or_assign("Key", key);
  return d;
}

plist::Dictionary start_session_request(std::string_view host_id, std::string_view system_buid) {
  plist::Dictionary d;
  d.insert_or_assign("Label", kLabel);
  d.insert_or_assign("Request", "StartSession");
  d.insert_or_assign("HostID", host_id);
  d.insert_or_assign("SystemBUID", system_buid);
  return d;
}

plist::Dictionary start_service_request(std::string_view service) {
  plist::Dictionary d;
  d.insert_or_assign("Label", kLabel);
  d.insert_or_assign("Request", "StartService");
  d.insert_or_assign("Service", service);
  return d;
}

plist::Dictionary stop_session_request(std::string_view session_id) {
  plist::Dictionary d;
  d.insert_or_assign("Label", kLabel);
  d.insert_or_assign("Request", "StopSession");
  d.insert_or_assign("SessionID", session_id);
  return d;
}

plist::Dictionary io_registry_request(std::string_view entry_name) {
  plist::Dictionary d;
  d.insert_or_assign("Request", "IORegistry");
  d.insert_or_assign("EntryName", entry_name);
  return d;
}

std::string error_text(const plist::Dictionary& reply) {
  const plist::Value* v = reply.find("Error");
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string("unknown");
}

const std::string* pair_record_system_buid(const plist::Dictionary& record) {
  const plist::Value* v = record.find("SystemBUID");
  return v ? v->as_string() : nullptr;
}

std::optional<std::span<const std::uint8_t>> pair_record_bytes(const plist::Dictionary& record, std::string_view key) {
  const plist::Value* v = record.find(key);
  if (!v) return std::nullopt;
  if (const plist::Data* d = v->as_data()) return std::span<const std::uint8_t>(*d);
  if (const std::string* s = v->as_string())
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  return std::nullopt;
}

qv::expected<PairRecord, CoreError> parse_pair_record(std::span<const std::uint8_t> bytes) {
  auto dict = decode_message(bytes);
  if (!dict) return qv::unexpected(lockdown_error("unreadable pairing record"));
  auto missing = [](std::string_view key) { return lockdown_error("pairing record has no " + std::string(key)); };

  PairRecord record;
  const plist::Value* host_id = dict->find("HostID");
  if (!host_id || !host_id->as_string()) return qv::unexpected(missing("HostID"));
  record.host_id = *host_id->as_string();

  const std::string* buid = pair_record_system_buid(*dict);
  if (!buid) return qv::unexpected(missing("SystemBUID"));
  record.system_buid = *buid;

  const auto cert_text = pair_record_bytes(*dict, "HostCertificate");
  if (!cert_text) return qv::unexpected(missing("HostCertificate"));
  auto cert = first_certificate(*cert_text);
  ERR_clear_error();
  if (!cert) return qv::unexpected(lockdown_error("unreadable host certificate"));
  record.host_certificate = std::move(*cert);

  const auto key_text = pair_record_bytes(*dict, "HostPrivateKey");
  if (!key_text) return qv::unexpected(missing("HostPrivateKey"));
  auto key = first_private_key(*key_text);
  ERR_clear_error();
  if (!key) return qv::unexpected(lockdown_error("unreadable host key"));
  record.host_private_key = std::move(*key);
  return record;
}

}  // namespace qv::lockdown
