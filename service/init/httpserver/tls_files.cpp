/*
 * Loads a certificate chain and its private key into an OpenSSL context, reporting whether a file
 * was unreadable, malformed or mismatched. LoadTLSFiles probes each file before OpenSSL parses it,
 * and takes the certificate first so that the key is compared with it. CheckTLSFiles runs the same
 * steps on a context it then discards.
 */
#include "service/init/httpserver/tls_files.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "service/init/httpserver/httpserver.h"

namespace service::init::httpserver {

namespace ssl = boost::asio::ssl;

namespace {

// Why `path` cannot be opened for reading; empty when it can.
std::string Unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::strerror(errno);
  std::fclose(f);
  return {};
}

// Whether `path` holds a private key in PEM form (never asking for a passphrase).
bool HoldsPEMKey(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return false;
  // The callback returns a zero length, so an encrypted key fails to load here instead of OpenSSL
  // prompting on the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  const bool found = key != nullptr;
  EVP_PKEY_free(key);
  BIO_free(bio);
  // A failed parse leaves entries in the thread's OpenSSL error queue, which later calls could
  // take for their own.
  ERR_clear_error();
  return found;
}

}  // namespace

util::Error LoadTLSFiles(ssl::context& tls, const std::string& cert, const std::string& key) {
  if (std::string why = Unreadable(cert); !why.empty()) {
    return util::Error::New(fmt::format("TLS certificate file \"{}\": cannot read: {}", cert, why));
  }
  boost::system::error_code ec;
  tls.use_certificate_chain_file(cert, ec);
  if (ec) {
    return util::Error::New(
        fmt::format("TLS certificate file \"{}\": not a PEM certificate ({})", cert, ec.message()));
  }
  if (std::string why = Unreadable(key); !why.empty()) {
    return util::Error::New(fmt::format("TLS key file \"{}\": cannot read: {}", key, why));
  }
  tls.use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    // OpenSSL refuses a mismatched key as well as an unparsable one; reading the file alone tells
    // them apart.
    if (HoldsPEMKey(key)) {
      return util::Error::New(
          fmt::format("TLS key file \"{}\" does not match the certificate file \"{}\"", key, cert));
    }
    return util::Error::New(
        fmt::format("TLS key file \"{}\": not a PEM private key ({})", key, ec.message()));
  }
  return {};
}

util::Error CheckTLSFiles(const std::string& cert_file, const std::string& key_file) {
  // With either path empty nothing is checked and the result is success.
  if (cert_file.empty() || key_file.empty()) return {};
  try {
    ssl::context tls(ssl::context::tls_server);
    return LoadTLSFiles(tls, cert_file, key_file);
  } catch (const std::exception& e) {
    return util::Error::New(e.what());
  }
}

}  // namespace service::init::httpserver
