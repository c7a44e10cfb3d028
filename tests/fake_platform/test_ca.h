#pragma once
// A certificate authority and server certificates made at test time, written
// as PEM files into a folder of the caller's.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fake {

struct ServerCertificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class TestCa {
 public:
  // A new CA ("<name> Test CA") with its certificate in <folder>/<name>-ca.pem.
  TestCa(std::filesystem::path folder, std::string name = "fake");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The file a client trusts (PEM).
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A server certificate signed by this CA for the given DNS names and IP
  // addresses (subject alternative names).
  ServerCertificate issue(const std::string& file_stem, const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
};

}  // namespace fake
