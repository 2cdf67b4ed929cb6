// A certificate authority and server certificates for TLS tests, made with
// the openssl program.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// A certificate authority and certificates signed by it, made by openssl.
struct TestCertificates {
  std::string dir;
  std::string ca_cert;

  // Makes a CA named `name` in `dir`.
  static std::optional<TestCertificates> make_authority(const std::string& dir, const std::string& name) {
    TestCertificates c{dir, dir + "/" + name + ".crt"};
    const std::string cmd = "cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                            "-nodes -days 2 -subj '/CN=" + name + "' -keyout " + name + ".key -out " + name +
                            ".crt -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign "
                            ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return c;
  }

  // A server certificate for `hosts`, signed by this CA; gives the path
  // stem (stem.crt, stem.key) or nullopt.
  std::optional<std::string> issue(const std::string& stem, const std::vector<std::string>& hosts) const {
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < hosts.size(); ++i) san += (i ? ",DNS:" : "DNS:") + hosts[i];
    const std::string ca_key = ca_cert.substr(0, ca_cert.size() - 4) + ".key";
    const std::string cmd = "cd '" + dir + "' && printf '%s\\n' '" + san + "' > " + stem + ".ext && " +
                            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
                            hosts.front() + "' -keyout " + stem + ".key -out " + stem + ".csr >/dev/null 2>&1 && " +
                            "openssl x509 -req -in " + stem + ".csr -CA '" + ca_cert + "' -CAkey '" + ca_key +
                            "' -CAcreateserial -days 2 -extfile " + stem + ".ext -out " + stem + ".crt >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return dir + "/" + stem;
  }
};

}  // namespace qm::test
