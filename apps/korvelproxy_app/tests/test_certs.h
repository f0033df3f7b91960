// Certificates made at test time: a CA and a server certificate it signs.
#pragma once

#include <string>
#include <vector>

namespace korvel::app::testing {

struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A fresh CA and a server certificate for the names and IP addresses.
TestPki MakeTestPki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses);

}  // namespace korvel::app::testing
