// The process's trust stores: the system roots parsed once and shared by
// every TLS connection, plus extra roots from configuration; rebuilt only
// when a CA file changes.
#include "internal/http/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/file_stamp.h"
#include "internal/base/fs.h"
#include "internal/http/http.h"

namespace tq::http {
namespace {

std::atomic<size_t> g_store_builds{0};

// Every CERTIFICATE block that parses; other blocks and text are skipped.
std::vector<X509*> ParseRoots(const std::string& pem) {
  std::vector<X509*> roots;
  if (pem.empty()) return roots;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return roots;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) roots.push_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return roots;
}

// Where OpenSSL looks for the system roots (SSL_CERT_FILE and SSL_CERT_DIR
// override its built-in places), asked once.
struct SystemRootPaths {
  std::string file, dir;
  bool fileGiven = false;  // SSL_CERT_FILE named the file
};

SystemRootPaths SystemPaths() {
  static const SystemRootPaths paths = [] {
    SystemRootPaths p;
    const char* f = std::getenv(X509_get_default_cert_file_env());
    p.fileGiven = f != nullptr && *f != '\0';
    p.file = p.fileGiven ? f : X509_get_default_cert_file();
    const char* d = std::getenv(X509_get_default_cert_dir_env());
    p.dir = d != nullptr && *d != '\0' ? d : X509_get_default_cert_dir();
    // The dir variable may list several directories; the first is the system one.
    if (auto colon = p.dir.find(':'); colon != std::string::npos) p.dir.resize(colon);
    return p;
  }();
  return paths;
}

// A directory OpenSSL can look roots up in: it has "<8 hex digits>.<n>" links.
bool HasHashLinks(const std::string& dir) {
  if (dir.empty()) return false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    auto dot = name.find('.');
    if (dot != 8 || name.size() < 10) continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The process's trust stores: the system roots, and for each set of extra
// roots (a PEM file or PEM bytes) the system roots plus those.
class TrustStores {
 public:
  // Never destroyed: connections on other threads may still use it at exit.
  static TrustStores& Get() {
    static auto* stores = new TrustStores();
    return *stores;
  }
  TrustStores(const TrustStores&) = delete;
  TrustStores& operator=(const TrustStores&) = delete;

  // A reference the caller frees; nullptr when OpenSSL is out of memory.
  X509_STORE* For(const std::string& extra_file, const std::string& extra_pem) {
    std::lock_guard lock(mu_);
    const SystemRootPaths& sys = SystemPaths();
    std::optional<FileStamp> sys_stamp = StampOf(sys.file);
    if (system_ == nullptr || sys_stamp != system_stamp_) {
      X509_STORE* fresh = NewStore(sys);
      if (fresh == nullptr) return nullptr;
      Replace(system_, fresh);
      system_stamp_ = sys_stamp;
      for (auto& [key, entry] : extra_) X509_STORE_free(entry.store);
      extra_.clear();
    }
    X509_STORE* out = system_;
    if (!extra_file.empty() || !extra_pem.empty()) {
      std::string key = extra_file.empty() ? "pem:" + extra_pem : "file:" + extra_file;
      Entry& e = extra_[key];
      std::optional<FileStamp> stamp = StampOf(extra_file);
      if (e.store == nullptr || stamp != e.stamp) {
        // A file that cannot be read now keeps the roots it had (a partial
        // write shows up as a further change and is re-read then).
        if (e.store == nullptr || stamp) {
          X509_STORE* fresh = CopyOfSystem(sys);
          if (fresh == nullptr) return nullptr;
          for (X509* cert : ParseRoots(extra_file.empty() ? extra_pem : ReadFile(extra_file).value_or(""))) {
            X509_STORE_add_cert(fresh, cert);  // duplicates of system roots are harmless
            X509_free(cert);
          }
          ERR_clear_error();
          Replace(e.store, fresh);
        }
        e.stamp = stamp;
      }
      out = e.store;
    }
    X509_STORE_up_ref(out);
    return out;
  }

 private:
  struct Entry {
    X509_STORE* store = nullptr;
    std::optional<FileStamp> stamp;
  };
  TrustStores() = default;
  static void Replace(X509_STORE*& slot, X509_STORE* fresh) {
    X509_STORE_free(slot);
    slot = fresh;
  }
  // The system roots: the CA file parsed now, or the CA directory looked up
  // by subject hash when needed. Partial chains: a pinned intermediate or
  // server certificate is trusted as given.
  static X509_STORE* NewStore(const SystemRootPaths& sys) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (sys.file.empty() && sys.dir.empty()) {
      X509_STORE_set_default_paths(store);
    } else if (!sys.fileGiven && HasHashLinks(sys.dir)) {
      // The directory holds the same roots as the system's file, one per
      // subject hash: only the issuers a handshake asks for are read, once
      // each, so a one-shot command does not parse the whole bundle either.
      // A file named by SSL_CERT_FILE is another matter: it is read too.
      X509_STORE_load_path(store, sys.dir.c_str());
    } else {
      if (!sys.file.empty()) X509_STORE_load_file(store, sys.file.c_str());
      if (!sys.dir.empty()) X509_STORE_load_path(store, sys.dir.c_str());
    }
    ERR_clear_error();
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    g_store_builds.fetch_add(1, std::memory_order_relaxed);
    return store;
  }
  // The system roots already parsed, shared by reference, plus the same
  // directory lookup.
  X509_STORE* CopyOfSystem(const SystemRootPaths& sys) const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (STACK_OF(X509)* certs = X509_STORE_get1_all_certs(system_)) {
      for (int i = 0; i < sk_X509_num(certs); ++i) X509_STORE_add_cert(store, sk_X509_value(certs, i));
      sk_X509_pop_free(certs, X509_free);
    }
    if (sys.file.empty() && sys.dir.empty()) {
      X509_STORE_set_default_paths(store);  // no file known: defaults again
    } else if (!sys.dir.empty()) {
      X509_STORE_load_path(store, sys.dir.c_str());
    }
    ERR_clear_error();
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    g_store_builds.fetch_add(1, std::memory_order_relaxed);
    return store;
  }

  std::mutex mu_;
  X509_STORE* system_ = nullptr;
  std::optional<FileStamp> system_stamp_;
  std::map<std::string, Entry> extra_;
};

}  // namespace

size_t TrustStoreBuilds() { return g_store_builds.load(std::memory_order_relaxed); }

namespace detail {

X509_STORE* SharedTrustStore(const std::string& extra_file, const std::string& extra_pem) {
  return TrustStores::Get().For(extra_file, extra_pem);
}

}  // namespace detail
}  // namespace tq::http
