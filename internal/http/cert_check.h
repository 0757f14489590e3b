// Checking a server's certificate chain against extra roots only, where the
// TLS stack itself knows nothing but the system store (WinHTTP).
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tq::http {

// The chain (DER, server certificate first, then what the server sent) must
// lead to a certificate of `roots_pem`; names are not checked here. Errors
// read like Go's: "x509: certificate signed by unknown authority".
[[nodiscard]] Status CheckChainWithRoots(const std::vector<std::string>& chain_der, const std::string& roots_pem);

}  // namespace tq::http
