#include <algorithm>
#include <cstring>

#include "internal/diag/files.h"

namespace tq::diag {

namespace {
class MemorySpool final : public Spool {
 public:
  Status writeAt(uint64_t offset, std::string_view data) override {
    if (data_.size() < offset + data.size()) data_.resize(offset + data.size());
    data.copy(data_.data() + offset, data.size());
    return Ok();
  }
  Result<size_t> readAt(uint64_t offset, char* buf, size_t cap) override {
    if (offset >= data_.size()) return size_t{0};
    size_t n = std::min<size_t>(cap, data_.size() - offset);
    std::memcpy(buf, data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};
}  // namespace

std::shared_ptr<Spool> newMemorySpool() { return std::make_shared<MemorySpool>(); }

}  // namespace tq::diag
