/*
 * Builds a throwaway certificate authority and a server certificate for loopback by running the
 * openssl tool three times, writing every file into one folder. make_test_ca first makes a
 * self-signed authority key and certificate, then a server key with a signing request, then writes
 * an extensions file and signs the request with the authority. TestCa carries the three paths a
 * TLS server and a trusting client need. run_openssl throws when openssl cannot start or exits
 * with failure, so a half-made authority is never returned.
 */
#pragma once
// A throwaway certificate authority and a loopback server certificate signed by
// it, made with the openssl tool for the TLS servers that tests start.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/process.hpp"

namespace qvx::testing {

struct TestCa {
  std::filesystem::path ca_cert;      // trust this (SSL_CERT_FILE)
  std::filesystem::path server_cert;  // for 127.0.0.1 and localhost
  std::filesystem::path server_key;
};

// Output and errors go to the null device, so a failing run only yields "openssl failed"; a spawn
// failure passes on its own message.
inline void run_openssl(const std::vector<std::string>& args) {
  auto child = process::spawn({.program = "openssl", .args = args, .out = process::Stdio::null,
                               .err = process::Stdio::null});
  if (!child) throw std::runtime_error("openssl: " + child.error());
  const auto status = child->wait();
  if (!status || !status->success()) throw std::runtime_error("openssl failed");
}

inline TestCa make_test_ca(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // The file names are fixed inside dir, so a second call on the same folder overwrites the
  // earlier authority.
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  const auto ca_key = dir / "ca-key.pem", request = dir / "server.csr", extensions = dir / "server.ext";
  // P-256 keys; -nodes leaves them unencrypted so servers load them without a passphrase, and both
  // certificates last two days.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
               "-subj", "/CN=QVX Test CA", "-keyout", ca_key.string(), "-out", ca.ca_cert.string()});
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
               "/CN=127.0.0.1", "-keyout", ca.server_key.string(), "-out", request.string()});
  {
    // The scope closes the file, flushing it before openssl reads it; the subjectAltName is what
    // clients check, and CA:FALSE with serverAuth keeps the leaf from signing others.
    std::ofstream out(extensions);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  // -CAcreateserial writes a serial file beside the authority certificate in dir.
  run_openssl({"x509", "-req", "-in", request.string(), "-CA", ca.ca_cert.string(), "-CAkey", ca_key.string(),
               "-CAcreateserial", "-days", "2", "-extfile", extensions.string(), "-out", ca.server_cert.string()});
  return ca;
}

}  // namespace qvx::testing
