// Certificates for the HTTP client's TLS tests, made with the openssl tool in a temporary
// folder that lives as long as the object:
//   ca.pem          the test CA; hashed/ holds it as a CA folder (CAPATH)
//   other-ca.pem    a CA that signed nothing here; other-hashed/ as a folder
//   server.pem/key  the server, for DNS:vault.test and IP:127.0.0.1, signed by the test CA
//   client.pem/key  a client certificate, subject CN=keystrel client, signed by the test CA
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace runkit::http {

class TestCertificates {
 public:
  TestCertificates() {
    char dir_template[] = "/tmp/http-tls-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string script =
        "cd " + dir_ + " && mkdir hashed other-hashed" + " && openssl req -x509 " + ec +
        "-keyout ca.key -out ca.pem -days 2" + " -subj '/CN=keystrel test CA'" +  //
        " && openssl req -x509 " + ec + "-keyout other-ca.key -out other-ca.pem -days 2" +
        " -subj '/CN=other test CA'" +  //
        " && openssl req " + ec + "-keyout server.key -out server.csr -subj '/CN=vault.test'" +
        " && printf 'subjectAltName=DNS:vault.test,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n'" +
        " > server.cnf" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -out server.pem -days 2 -extfile server.cnf" + " && openssl req " + ec +
        "-keyout client.key -out client.csr -subj '/CN=keystrel client'" +
        " && printf 'extendedKeyUsage=clientAuth\\nbasicConstraints=CA:FALSE\\n' > client.cnf" +
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -out client.pem -days 2 -extfile client.cnf" +
        " && cp ca.pem hashed/ && openssl rehash hashed" +
        " && cp other-ca.pem other-hashed/ && openssl rehash other-hashed";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestCertificates() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace runkit::http
