// What the stand-ins (standin.h) take from the system they run on: the
// httplib server for their options, made where the TLS library is
// (standin_openssl.cpp natively; standin_win32.cpp serves plain HTTP only).
#pragma once

#include <httplib.h>

#include <memory>

#include "support/standin.h"

namespace zindle::testing {

// A plain server when `tls` is empty, else an HTTPS one with that
// certificate and key. Throws where the build has no TLS server.
std::unique_ptr<httplib::Server> MakeServer(const PemPair& tls);

}  // namespace zindle::testing
