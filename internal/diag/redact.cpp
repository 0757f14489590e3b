#include "internal/diag/redact.h"

#include "internal/diag/files.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tq::diag {

namespace {

// How a rule's replacement is built from its groups; the marker sits at the
// end of `head`.
struct Rule {
  const char* pattern;
  int headGroups;         // groups 1..headGroups, then `sep`, then the marker
  const char* sep;        // text between the leading groups and the marker
  const char* fixedHead;  // replaces the groups when set
  int tailGroup;          // group written after "@" (0: none)
};

constexpr std::array<Rule, 7> kRules = {{
    {R"((?i)(authorization\s*[:=]\s*)(bearer|basic|negotiate)\s+[A-Za-z0-9\-\._~\+\/=]+)", 2, " ", nullptr, 0},
    {R"((?i)\bbearer\s+[A-Za-z0-9\-\._~\+\/]{16,}={0,2})", 0, "", "Bearer ", 0},
    {R"re((?i)\b(password|passwd|pwd|secret|secret_key|secretkey|access_key|accesskey|api[_\-]?key|apikey|token|auth[_\-]?token|sso[_\-]?token|sso[_\-]?key|bind[_\-]?password|bind[_\-]?pw|client[_\-]?secret|private[_\-]?key|session[_\-]?key|refresh[_\-]?token|jwt)"?\s*[:=]\s*"?[^\s",&}'`]+)re",
     1, "=", nullptr, 0},
    {R"((?i)([a-z][a-z0-9+\-.]*://[^\s:/@]+):[^\s]+@([^\s:/@]))", 1, ":", nullptr, 2},
    {R"(\beyJ[A-Za-z0-9\-_]+\.[A-Za-z0-9\-_]+\.[A-Za-z0-9\-_]+)", 0, "", "", 0},
    {R"((?i)(X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token|Signature)=[^\s&"']+)", 1, "=", nullptr, 0},
    {R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)", 0, "", "", 0},
}};

constexpr size_t kKeyRule = 6;  // the key-block rule, the only one spanning lines at will

struct Compiled {
  std::vector<std::unique_ptr<RE2>> rules;
  std::unique_ptr<RE2::Set> lineRules;  // one pass: can any of rules 1-6 match?

  Compiled() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    lineRules = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
    for (size_t i = 0; i < kRules.size(); ++i) {
      rules.push_back(std::make_unique<RE2>(kRules[i].pattern, o));
      if (!rules.back()->ok()) std::abort();  // a broken built-in table
      if (i < kKeyRule && lineRules->Add(kRules[i].pattern, nullptr) < 0) std::abort();
    }
    if (!lineRules->Compile()) std::abort();
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

bool re2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Characters after which rules 1-3 allow white space (key, scheme, quote,
// separator); any non-ASCII byte too, since case folding maps some of them
// onto key letters.
bool mayPrecedeSecretSpace(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '"' || c == ':' || c == '=' || c >= 0x80;
}

bool upperOrBlank(char c) { return (c >= 'A' && c <= 'Z') || c == ' '; }

constexpr std::string_view kKeyTail = "PRIVATE KEY-----";

// Which armour line (if any) ends with the kKeyTail found at k.
enum class Armour : uint8_t { kNone, kBegin, kEnd };
Armour armourAt(std::string_view text, size_t k) {
  size_t s = k;
  while (s > 0 && upperOrBlank(text[s - 1])) --s;
  if (s < 5 || text.substr(s - 5, 5) != "-----") return Armour::kNone;
  std::string_view word = text.substr(s, k - s);
  if (word.starts_with("BEGIN ")) return Armour::kBegin;
  if (word.starts_with("END ")) return Armour::kEnd;
  return Armour::kNone;
}

}  // namespace

size_t safeCut(std::string_view text, size_t from) {
  size_t prevNL = std::string_view::npos;
  size_t runStart = 0;  // where the white-space run ending at the previous line feed begins
  size_t p = from > 0 ? text.rfind('\n', from - 1) : std::string_view::npos;
  p = (p == std::string_view::npos) ? 0 : p;  // start at a line feed so the run logic sees it
  for (;;) {
    size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) return std::string_view::npos;
    size_t q = nl;
    size_t floor = (prevNL == std::string_view::npos) ? 0 : prevNL + 1;
    while (q > floor && re2Space(text[q - 1])) --q;
    if (q == floor && prevNL != std::string_view::npos) q = runStart;
    prevNL = nl;
    runStart = q;
    p = nl + 1;
    if (nl + 1 < from) continue;
    if (q == 0 || mayPrecedeSecretSpace(static_cast<unsigned char>(text[q - 1]))) continue;
    return nl + 1;
  }
}

size_t safeKeyCut(std::string_view text, size_t from) {
  bool open = false;   // inside a key block whose end has not been seen
  size_t scanned = 0;  // armour lines before this offset are accounted for
  for (size_t p = from > 0 ? from - 1 : 0;;) {
    size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) return std::string_view::npos;
    p = nl + 1;
    std::string_view upTo = text.substr(0, nl);
    for (size_t k; (k = upTo.find(kKeyTail, scanned)) != std::string_view::npos; scanned = k + kKeyTail.size()) {
      Armour a = armourAt(text, k);
      if (a == Armour::kBegin && !open) open = true;
      if (a == Armour::kEnd && open) open = false;
    }
    scanned = std::max(scanned, nl);
    if (!open) return nl + 1;
  }
}

std::string Redactor::applyRules(std::string_view text, size_t first, size_t last) {
  const Compiled& c = compiled();
  std::string cur(text);
  std::vector<size_t> marks;  // markers this call wrote, by offset in `cur`
  std::array<re2::StringPiece, 3> g;
  for (size_t ri = first; ri < last; ++ri) {
    const Rule& rule = kRules[ri];
    const RE2& re = *c.rules[ri];
    int ngroups = re.NumberOfCapturingGroups() + 1;
    re2::StringPiece in(cur);
    size_t pos = 0;
    std::string out;
    std::vector<size_t> newMarks;
    size_t mi = 0;
    bool any = false;
    auto copyMarks = [&](size_t upTo, size_t base, size_t inBase) {
      for (; mi < marks.size() && marks[mi] < upTo; ++mi) newMarks.push_back(base + (marks[mi] - inBase));
    };
    while (pos < in.size() && re.Match(in, pos, in.size(), RE2::UNANCHORED, g.data(), ngroups)) {
      if (!any) {
        out.reserve(cur.size() + 64);
        any = true;
      }
      size_t start = static_cast<size_t>(g[0].data() - in.data());
      size_t end = start + g[0].size();
      copyMarks(start, out.size(), pos);
      out.append(cur, pos, start - pos);
      std::string repl;
      if (rule.fixedHead) {
        repl = rule.fixedHead;
      } else {
        for (int i = 1; i <= rule.headGroups; ++i) repl.append(g[i].data(), g[i].size());
      }
      repl += rule.sep;
      size_t markerAt = repl.size();
      repl += kHidden;
      if (rule.tailGroup) {
        repl += '@';
        repl.append(g[rule.tailGroup].data(), g[rule.tailGroup].size());
      }
      size_t outStart = out.size();
      bool oursInside = mi < marks.size() && marks[mi] < end;
      if (repl == g[0]) {
        // Already masked text: the same span again is counted only when an
        // earlier rule of this call did not mask it already.
        copyMarks(end, outStart, start);
        if (!oursInside) ++count_;
      } else {
        while (mi < marks.size() && marks[mi] < end) ++mi;
        newMarks.push_back(outStart + markerAt);
        ++count_;
      }
      out += repl;
      pos = end;
    }
    if (!any) continue;
    copyMarks(std::string::npos, out.size(), pos);
    out.append(cur, pos, std::string::npos);
    cur = std::move(out);
    marks = std::move(newMarks);
  }
  return cur;
}

std::string Redactor::RedactPlain(std::string_view text) {
  return applyRules(applyRules(text, 0, kKeyRule), kKeyRule, kRules.size());
}

namespace {
constexpr size_t kPiece = 4096;  // pieces checked at once before the full rules run
}

// Rules 1-6 on a piece that no match of theirs can straddle.
std::string Redactor::linePiece(std::string_view text) {
  RE2::Set::ErrorInfo info{};
  if (!compiled().lineRules->Match(text, nullptr, &info) && info.kind == RE2::Set::kNoError) return std::string(text);
  return applyRules(text, 0, kKeyRule);
}

// Rule 7 on a piece that holds no part of an unfinished key block.
std::string Redactor::keyPiece(std::string_view text) {
  if (text.find(kKeyTail) == std::string_view::npos) return std::string(text);
  return applyRules(text, kKeyRule, kRules.size());
}

// The two stages: rules 1-6 on pieces cut where none of them can match
// across, then rule 7 on their output cut outside key blocks (judged on the
// text rule 7 actually sees, since earlier rules may eat armour lines).
struct Redactor::Pipeline {
  Redactor& r;
  const std::function<Status(std::string_view)>& write;
  std::string lines;  // input not yet through rules 1-6
  std::string keys;   // their output not yet through rule 7

  Status feed(std::string_view in, bool end) {
    lines.append(in);
    std::string_view view(lines);
    size_t done = 0;
    while (done < view.size()) {
      std::string_view rest = view.substr(done);
      size_t cut = rest.size() > kPiece ? safeCut(rest, kPiece) : std::string_view::npos;
      if (cut == std::string_view::npos) {
        if (!end) break;
        cut = rest.size();
      }
      keys += r.linePiece(rest.substr(0, cut));
      done += cut;
    }
    lines.erase(0, done);
    std::string_view kv(keys);
    size_t kdone = 0;
    while (kdone < kv.size()) {
      std::string_view rest = kv.substr(kdone);
      size_t cut = rest.size() > kPiece ? safeKeyCut(rest, kPiece) : std::string_view::npos;
      if (cut == std::string_view::npos) {
        if (!end) break;
        cut = rest.size();
      }
      TQ_TRY(write(r.keyPiece(rest.substr(0, cut))));
      kdone += cut;
    }
    keys.erase(0, kdone);
    return Ok();
  }
};

std::string Redactor::Redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::function<Status(std::string_view)> sink = [&](std::string_view piece) -> Status {
    out += piece;
    return Ok();
  };
  Pipeline p{*this, sink, {}, {}};
  bestEffort(p.feed(text, true));
  return out;
}

Status Redactor::RedactStream(const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                              const std::function<Status(std::string_view)>& write) {
  constexpr size_t kChunk = size_t{64} * 1024;
  Pipeline p{*this, write, {}, {}};
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return p.feed({}, true);
    TQ_TRY(p.feed(std::string_view(buf.data(), *n), false));
  }
}

}  // namespace tq::diag
