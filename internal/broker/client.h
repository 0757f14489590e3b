// The only code that talks to the broker: one Client per process holding the
// base URL, the HTTP client with the customer's trust and proxy settings, the
// bearer token and the broker's clock offset as last measured.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/broker/types.h"
#include "internal/http/http.h"

namespace tq::broker {

inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::milliseconds kDomainSecretTimeout{1500};
// Replies larger than this are refused whole rather than held in memory.
inline constexpr size_t kMaxReplyBody = 16 << 20;
// The configuration document kept in credentials.json, encoded.
inline constexpr size_t kMaxConfigDocument = 1 << 20;
// A release descriptor reply is a few hundred bytes; anything past this is refused.
inline constexpr size_t kMaxDescriptorReply = 64 * 1024;

enum DomainSecretStatus : int {
  DomainSecretIssued = 0,
  DomainSecretNotAvailable = 1,
  DomainSecretReplayDenied = 2,
  DomainSecretFailed = 3,
};

struct DomainSecretResult {
  DomainSecretStatus status = DomainSecretNotAvailable;
  std::string secret;  // the caller wipes it after use (ZeroBytes)
  std::optional<Error> err;
};

struct ConfigFetch {
  std::optional<OrderedJson> document;  // none on 304 (and for a null document)
  int64_t revision = 0;
};

struct ReleaseDownload {
  std::string DescriptorRaw;
  std::string Sig;
  std::string Alg;
  std::string SHA256;
  int64_t Size = 0;
  // The open binary download; the caller reads and closes it.
  std::unique_ptr<http::BodyStream> Body;
};

// Overwrites the buffer with zeros in a way the compiler cannot drop.
void ZeroBytes(std::span<char> buf);
inline void ZeroBytes(std::string& s) { ZeroBytes(std::span<char>(s.data(), s.size())); }

class Client {
 public:
  // base_url carries no trailing slash. A non-empty ca_cert_path adds every
  // certificate of that PEM file to the system roots; a non-empty proxy_url
  // carries every request, otherwise the environment's proxy settings apply.
  [[nodiscard]] static Result<std::shared_ptr<Client>> NewClient(const std::string& base_url,
                                                                 const std::string& ca_cert_path,
                                                                 const std::string& proxy_url, log::Logger logger);

  void SetJWT(std::string token);
  std::string JWT() const;
  const std::string& BaseURL() const { return base_url_; }

  // Shares this client's transport (trust, proxy, connections) without the
  // overall time limit: for long transfers whose deadline the caller sets.
  http::Client HTTPClient() const;

  // Broker clock minus local clock as last measured, and whether any
  // measurement was taken yet.
  std::pair<std::chrono::nanoseconds, bool> ClockOffset() const;
  // Folds one exchange into the clock: `date` is the reply's Date header,
  // `sent`/`received` the local times around the exchange. An absent or
  // unparsable date keeps the previous measurement.
  void noteBrokerClock(const std::optional<std::string>& date, SysTime sent, SysTime received);

  // Any HTTP answer from the broker means reachable.
  [[nodiscard]] Status Ping(const Context& ctx);

  [[nodiscard]] Result<EnrollResponse> Enroll(const Context& ctx, const EnrollRequest& req);
  [[nodiscard]] Result<HeartbeatResponse> Heartbeat(const Context& ctx, const HeartbeatRequest& req);
  [[nodiscard]] Result<ConfigFetch> GetConfig(const Context& ctx, int64_t current_revision);
  [[nodiscard]] Result<std::string> FetchJWKS(const Context& ctx);
  DomainSecretResult FetchDomainSecret(const Context& ctx, std::string_view sso_token);
  // `batch` is the encoded metrics batch (its own member order is kept).
  [[nodiscard]] Result<MetricsIngestResult> PostMetrics(const Context& ctx, const OrderedJson& batch);
  [[nodiscard]] Result<ReleaseDownload> DownloadRelease(const Context& ctx, std::string_view release_id);

  Client(std::string base_url, std::shared_ptr<http::Transport> transport, log::Logger logger);

 private:
  struct Reply {
    int status = 0;
    std::vector<http::Header> headers;
    std::string body;
    SysTime headers_at{};
  };
  struct Texts {
    std::string_view create, send, read;
  };
  // Builds, sends and reads one exchange; the error texts name the call.
  Result<Reply> exchange(const Context& ctx, const char* method, const std::string& path, const std::string* body,
                         bool auth, std::vector<http::Header> extra, const Texts& texts, SysTime* sent = nullptr,
                         size_t max_body = kMaxReplyBody);
  http::Header bearer() const { return {"Authorization", "Bearer " + JWT()}; }

  const std::string base_url_;
  const http::Client http_;
  const log::Logger logger_;

  mutable std::mutex token_mu_;
  std::string jwt_;

  mutable std::mutex clock_mu_;
  std::chrono::nanoseconds clock_offset_{0};
  bool clock_known_ = false;
};

// The clock of a client that may be absent: (0, false) without one.
std::pair<std::chrono::nanoseconds, bool> ClockOffset(const Client* c);

}  // namespace tq::broker
