/*
 * Makes a self-signed P-256 certificate authority when constructed and writes its certificate as
 * PEM into the folder. issue then creates a fresh key and a server certificate signed with the
 * CA's key, and writes both to files. The CA key and certificate are kept in impl for every later
 * issue call; the CA key itself is never written out. Each OpenSSL failure becomes a
 * std::runtime_error through check.
 */
#include "tests/fake_platform/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fake {
namespace {

struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509* c) const { X509_free(c); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

pkey_ptr make_key() {
  pkey_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

x509_ptr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key) {
  // The serial counter is shared by every certificate made in the process and is atomic, so CAs
  // made in parallel still get distinct serials; version 2 means X.509 v3.
  static std::atomic<long> serial{1};
  x509_ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago for a week, so a small clock difference does not make a fresh
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // A null issuer makes the certificate self-signed, naming itself as issuer and getting the CA
  // constraints. The caller signs afterwards, because extensions added after signing would not be
  // covered by the signature.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  // This identifier is what the authority key identifier added in issue ("keyid:always") copies
  // from the CA.
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  (void)issuer_key;
  return cert;
}

void write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  // The "e" mode opens the file close-on-exec; a null cert writes the key instead, unencrypted.
  std::FILE* f = std::fopen(file.c_str(), "we");
  check(f != nullptr, "cannot write PEM file");
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM output");
}

}  // namespace

struct TestCa::impl {
  pkey_ptr key;
  x509_ptr cert;
};

TestCa::TestCa(std::filesystem::path folder, std::string name) : impl_(std::make_unique<impl>()), folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  impl_->key = make_key();
  impl_->cert = make_cert(impl_->key.get(), name + " Test CA", nullptr, nullptr);
  check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "CA signature");
  ca_file_ = folder_ / (name + "-ca.pem");
  write_pem(ca_file_, impl_->cert.get(), nullptr);
}

TestCa::~TestCa() = default;

ServerCertificate TestCa::issue(const std::string& file_stem, const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) {
  pkey_ptr key = make_key();
  std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
  x509_ptr cert = make_cert(key.get(), cn, impl_->cert.get(), impl_->key.get());
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "server signature");
  ServerCertificate out{folder_ / (file_stem + ".pem"), folder_ / (file_stem + "-key.pem")};
  write_pem(out.cert_file, cert.get(), nullptr);
  write_pem(out.key_file, nullptr, key.get());
  // The private key file is left readable and writable by its owner only.
  std::filesystem::permissions(out.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return out;
}

}  // namespace fake
