// A log writer for tests: keeps everything written, safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace tq::log {

// A Writer that appends each write to one string under a mutex; text() hands back a copy.
class Capture final : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    text_.append(b);
    // The whole input is always reported as written.
    return b.size();
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  size_t count(std::string_view needle) const {
    auto t = text();
    size_t n = 0;
    // The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace tq::log
