// The certificate chain and key files of a TLS listener: loaded, or checked without
// listening, with errors that name the file and the problem.
#pragma once

#include <boost/asio/ssl.hpp>
#include <string>

#include "service/util/error.h"

namespace service::init::httpserver {

// Loads the certificate chain and its key into `tls`.
util::Error LoadTLSFiles(boost::asio::ssl::context& tls, const std::string& cert,
                         const std::string& key);

}  // namespace service::init::httpserver
