/*
 * Creates or reloads the keys and certificates the relay runs on, and provides the signing,
 * hashing and encoding helpers that go with them. EnsureKeyMaterial works in a fixed order: the CA
 * first, then the server certificate that the CA signs, then the Ed25519 update key. Keys and
 * certificates travel between OpenSSL objects and files as PEM text, and smart pointers release
 * the objects on early error returns. Nothing is remembered between calls except the files in the
 * state directory, so a later start finds what an earlier one wrote.
 */
#include "tools/devrelay/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/base/file.h"

namespace korvel::devrelay {
namespace {

using base::Error;
namespace fs = std::filesystem;

constexpr int kCADays = 3650;
constexpr int kServerDays = 397;
// The check sits in EnsureKeyMaterial, so renewal happens when the relay starts, not while it is
// serving.
constexpr int kRenewWithinDays = 7;

// Overloads let one deleter serve four OpenSSL types. A unique_ptr over a type with no overload
// here fails to compile instead of falling back to plain delete.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

Error OpenSSLError(const std::string& what) {
  // Takes the oldest entry off this thread's OpenSSL error queue. The queue can be empty, and then
  // the preset text in buf is what gets reported.
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return Error::New(what + ": " + buf);
}

std::string BioText(BIO* b) {
  // The memory still belongs to the BIO and has no terminating zero, so the text is copied out by
  // length before the caller's BioPtr frees it.
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so the file's permissions are what protect it on
  // disk.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

std::string CertPem(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return BioText(b.get());
}

// Yields null when the text is not a readable private key. Callers must test the result before
// using it.
KeyPtr ReadKey(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

CertPtr ReadCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

// Private files are written owner-only and renamed into place, so a crash
// never leaves half a key.
Error WriteFile(const fs::path& path, const std::string& content, bool secret) {
  // The temporary file sits beside the target because a rename replaces a file in one step only
  // within the same file system.
  fs::path tmp = path;
  tmp += ".tmp";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error::New("create " + tmp.string() + ": cannot open");
    out << content;
    if (!out.flush()) return Error::New("write " + tmp.string() + ": failed");
  }
  if (secret) ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return Error::New("rename " + path.string() + ": " + ec.message());
  return Error();
}

// Builds one extension from OpenSSL's configuration syntax and appends it to cert. Some values are
// computed from the context: "hash" digests the public key of cert, and "keyid" copies the subject
// key identifier of issuer. So the public key, and for "keyid" the issuer's own identifier, must
// be set beforehand. Returns false when OpenSSL cannot parse the value.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  return true;
}

// Fills in the fields that the CA and server certificates share. The caller must still set the
// issuer name and the extensions, and sign last, because the signature covers everything set
// before it.
CertPtr NewCert(EVP_PKEY* key, const std::string& cn, int days) {
  CertPtr c(X509_new());
  // X.509 versions count from zero: 2 means version 3, the one that permits extensions.
  X509_set_version(c.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top two bits, which keeps the serial below 2^62.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.get()), serial >> 2);
  // Starting an hour in the past lets a machine whose clock runs slightly behind accept a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * days);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return c;
}

bool ExpiresWithin(X509* c, int days) {
  // With days at 7, a certificate that ends in 6 days counts as expiring and one that ends in 8
  // does not.
  time_t limit = time(nullptr) + static_cast<time_t>(days) * 86400;
  return X509_cmp_time(X509_get0_notAfter(c), &limit) < 0;
}

bool CoversNames(X509* c, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    boost::system::error_code ec;
    // Parsing decides the kind of check: text that is an IP address is matched against the
    // certificate's IP entries, everything else against its DNS names. EnsureKeyMaterial splits
    // names the same way when it issues, and the two must agree or the certificate would be
    // re-issued at every start.
    boost::asio::ip::make_address(n, ec);
    int ok = ec ? X509_check_host(c, n.c_str(), n.size(), 0, nullptr) : X509_check_ip_asc(c, n.c_str(), 0);
    // OpenSSL returns 1 for a match, 0 for none and negative values for errors, so an error also
    // counts as not covered.
    if (ok != 1) return false;
  }
  return true;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, plus one byte for the zero that
  // EVP_EncodeBlock appends. For a 32-byte key that is 4 * 11 + 1 = 45, and the resize below cuts
  // it to the 44 characters returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<KeyMaterial> EnsureKeyMaterial(const std::string& dir, const std::vector<std::string>& extra_names) {
  std::error_code fec;
  fs::create_directories(dir, fec);
  if (fec) return Error::New("create state directory " + dir + ": " + fec.message());
  ::chmod(dir.c_str(), 0700);
  fs::path d(dir);
  KeyMaterial m;
  m.ca_file = (d / "ca.pem").string();
  std::string ca_key_file = (d / "ca-key.pem").string();
  m.server_cert_file = (d / "server.pem").string();
  m.server_key_file = (d / "server-key.pem").string();
  m.update_key_file = (d / "update-signing-key.pem").string();
  m.update_public_file = (d / "update-signing-public.txt").string();

  KeyPtr ca_key;
  CertPtr ca_cert;
  // Both halves must be present. If either file is missing, a new CA is made and both are written
  // again.
  if (fs::exists(m.ca_file) && fs::exists(ca_key_file)) {
    auto cert_pem = base::ReadFile(m.ca_file);
    auto key_pem = base::ReadFile(ca_key_file);
    if (!cert_pem.ok()) return cert_pem.error();
    if (!key_pem.ok()) return key_pem.error();
    ca_cert = ReadCert(*cert_pem);
    ca_key = ReadKey(*key_pem);
    // An unreadable CA stops the start instead of being replaced, since programs that trust the
    // old certificate would reject anything a new CA signs.
    if (!ca_cert || !ca_key) return Error::New("state directory holds an unreadable CA: " + m.ca_file);
  } else {
    ca_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!ca_key) return OpenSSLError("generate CA key");
    ca_cert = NewCert(ca_key.get(), "KorvelProxy Development Relay CA", kCADays);
    // Issuer and subject are the same name because the CA signs itself.
    X509_set_issuer_name(ca_cert.get(), X509_get_subject_name(ca_cert.get()));
    // A path length of 0 lets this CA sign server certificates but no further CAs.
    AddExt(ca_cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExt(ca_cert.get(), ca_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" extension is taken from this identifier, so the CA needs it
    // first.
    AddExt(ca_cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(ca_cert.get(), ca_key.get(), EVP_sha256())) return OpenSSLError("sign CA");
    if (Error e = WriteFile(ca_key_file, KeyPem(ca_key.get()), true)) return e;
    if (Error e = WriteFile(m.ca_file, CertPem(ca_cert.get()), false)) return e;
    m.created_ca = true;
  }

  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  names.insert(names.end(), extra_names.begin(), extra_names.end());
  // A new CA forces a new server certificate, because the old one carries a signature the new CA
  // did not make.
  bool reissue = m.created_ca || !fs::exists(m.server_cert_file) || !fs::exists(m.server_key_file);
  if (!reissue) {
    auto pem = base::ReadFile(m.server_cert_file);
    CertPtr leaf = pem.ok() ? ReadCert(*pem) : nullptr;
    // An unreadable server certificate is simply replaced, unlike an unreadable CA: clients trust
    // the CA, so a new certificate under it is accepted.
    reissue = !leaf || ExpiresWithin(leaf.get(), kRenewWithinDays) || !CoversNames(leaf.get(), names);
  }
  if (reissue) {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return OpenSSLError("generate server key");
    CertPtr leaf = NewCert(key.get(), "localhost", kServerDays);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca_cert.get()));
    std::string san;
    for (const auto& n : names) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(n, ec);
      if (!san.empty()) san += ",";
      san += (ec ? "DNS:" : "IP:") + n;
    }
    if (!AddExt(leaf.get(), ca_cert.get(), NID_subject_alt_name, san)) {
      return Error::New("invalid certificate name in " + san);
    }
    AddExt(leaf.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExt(leaf.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
    AddExt(leaf.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
    AddExt(leaf.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
    if (!X509_sign(leaf.get(), ca_key.get(), EVP_sha256())) return OpenSSLError("sign server certificate");
    if (Error e = WriteFile(m.server_key_file, KeyPem(key.get()), true)) return e;
    if (Error e = WriteFile(m.server_cert_file, CertPem(leaf.get()) + CertPem(ca_cert.get()), false)) return e;
  }

  if (fs::exists(m.update_key_file)) {
    auto pem = base::ReadFile(m.update_key_file);
    if (!pem.ok()) return pem.error();
    m.update_private_pem = *pem;
  } else {
    KeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!k) return OpenSSLError("generate update-signing key");
    m.update_private_pem = KeyPem(k.get());
    if (Error e = WriteFile(m.update_key_file, m.update_private_pem, true)) return e;
  }
  // A key just generated is parsed back like a loaded one, so both cases pass the same type check.
  KeyPtr uk = ReadKey(m.update_private_pem);
  if (!uk || EVP_PKEY_get_id(uk.get()) != EVP_PKEY_ED25519) {
    return Error::New("state directory holds an unusable update-signing key: " + m.update_key_file);
  }
  unsigned char pub[32];
  size_t pub_len = sizeof pub;
  if (!EVP_PKEY_get_raw_public_key(uk.get(), pub, &pub_len)) return OpenSSLError("read update-signing key");
  m.update_public_base64 = Base64(std::string_view(reinterpret_cast<char*>(pub), pub_len));
  // Rewritten at every start, so the public file follows the private key even if someone swapped
  // or edited either one.
  if (Error e = WriteFile(m.update_public_file, m.update_public_base64 + "\n", false)) return e;
  return m;
}

base::Result<std::string> SignEd25519(const std::string& private_pem, std::string_view message) {
  KeyPtr k = ReadKey(private_pem);
  if (!k) return OpenSSLError("read signing key");
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself. It also needs the whole message
  // in one call, which is why EVP_DigestSign is used without update steps.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return OpenSSLError("sign");
  std::string sig(64, '\0');
  // Passed in as the room available and set by the call to the bytes written.
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return OpenSSLError("sign");
  }
  sig.resize(len);
  return sig;
}

// Reads in blocks of 65536 bytes, so memory use does not grow with the file. An empty file gives
// size 0 and the SHA-256 of no data.
base::Result<FileDigest> DigestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": no such file or directory");
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  FileDigest d;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The final short read sets the stream's fail state but still delivers bytes, so the count is
    // used before the loop tests the stream again. A file of 100000 bytes arrives as 65536 and
    // then 34464.
    auto n = in.gcount();
    if (n > 0) {
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
      d.size += static_cast<uint64_t>(n);
    }
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  d.raw.assign(reinterpret_cast<char*>(md), len);
  static const char* kHex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af".
    d.hex.push_back(kHex[md[i] >> 4]);
    d.hex.push_back(kHex[md[i] & 15]);
  }
  return d;
}

}  // namespace korvel::devrelay
