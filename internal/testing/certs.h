// Certificates made at test time: a CA and server certificates for DNS
// names and IP addresses, as PEM text and files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& common_name = "Korvel Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return ca_.cert_pem; }
  const std::string& key_pem() const { return ca_.key_pem; }
  // A leaf certificate for the given names ("localhost", "127.0.0.1", ...);
  // IP texts go into IP SAN entries.
  KeyPair Issue(const std::vector<std::string>& names, int valid_days = 1) const;

 private:
  KeyPair ca_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
};

// A fresh temporary directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes content to name inside the directory and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace korvel::testing
