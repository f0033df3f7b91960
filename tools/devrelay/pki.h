// The relay's key material, made on first start in the state directory and
// reused afterwards: a CA, a server certificate it signs, and the Ed25519
// key pair that signs update offers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvel::devrelay {

struct KeyMaterial {
  std::string ca_file;           // CA certificate (what the programs trust)
  std::string server_cert_file;  // server certificate followed by the CA
  std::string server_key_file;
  std::string update_key_file;      // Ed25519 private key, PEM
  std::string update_public_file;   // base64 of the raw 32-byte public key
  std::string update_public_base64;
  std::string update_private_pem;
  bool created_ca = false;
};

// Loads the material from dir, creating what is missing. The server
// certificate covers "localhost", "127.0.0.1", "::1" and extra_names, and is
// re-issued when it is missing, lacks a name, or expires within a week.
base::Result<KeyMaterial> EnsureKeyMaterial(const std::string& dir, const std::vector<std::string>& extra_names);

// Ed25519 signature (64 bytes) of message with a PEM private key.
base::Result<std::string> SignEd25519(const std::string& private_pem, std::string_view message);

// Lower-case hexadecimal SHA-256 of a file and its raw digest, streamed.
struct FileDigest {
  std::string hex;
  std::string raw;  // 32 bytes
  uint64_t size = 0;
};
base::Result<FileDigest> DigestFile(const std::string& path);

std::string Base64(std::string_view bytes);

}  // namespace korvel::devrelay
