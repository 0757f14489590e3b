/*
 * Pins the two helpers behind the Windows self-delete: the exact deleter command line, and which
 * paths may sit inside its double quotes.
 */
#include "cmd/tq-agent/install.h"

#include <gtest/gtest.h>

namespace tq::cli {
namespace {

TEST(SelfDelete, DeleterCommandLine) {
  // One try: three pings to the loopback wait about two seconds, then a quiet forced del; the
  // expected line has five tries, then rmdir of the directory.
  const std::string unit = "ping -n 3 127.0.0.1 >nul & del /f /q \"C:\\Data Dir\\current\\tq-agent.exe\" >nul 2>&1";
  // The interpreter path is quoted too, and with /s the quotes around the whole chain are stripped
  // as one pair.
  EXPECT_EQ(deferredDeleteCommand("C:\\Windows\\System32\\cmd.exe", "C:\\Data Dir\\current\\tq-agent.exe",
                                  "C:\\Data Dir\\current"),
            "\"C:\\Windows\\System32\\cmd.exe\" /s /c \"" + unit + " & " + unit + " & " + unit + " & " + unit + " & " +
                unit + " & rmdir /q \"C:\\Data Dir\\current\" >nul 2>&1\"");
}

TEST(SelfDelete, PathsTheInterpreterWouldRewriteAreRefused) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"C:\\ProgramData\\Veltano\\Agent\\current", true},
      {"C:\\a & b (x86)\\current", true},  // & and parentheses are literal inside quotes
      {"C:\\%PATH%\\current", false},      // expanded even inside quotes
      {"C:\\a\"b", false},                 // would end the quoted path
      {std::string("C:\\a\nb"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeForCommandInterpreter(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace tq::cli
