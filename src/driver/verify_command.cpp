// The console and JSON forms of a verification report.
#include "driver/verify_command.h"

#include <map>

#include "acquisition/verify.h"
#include "driver/driver.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/console/console.h"
#include "support/json/json.h"

namespace tarnwick::driver {
namespace {

using acquisition::CheckedItem;
using acquisition::Verdict;
using acquisition::Verification;
using support::console::Color;

constexpr int kExitProblem = 1;

// A name as it can be shown on a terminal: quoted when it holds anything
// but printable ASCII (control characters, bytes that are not UTF-8).
std::string Shown(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\\';
  });
  return plain ? std::string(name) : support::Quote(name);
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string FormName(acquisition::Form form) {
  switch (form) {
    case acquisition::Form::kFolder:
      return "folder";
    case acquisition::Form::kArchive:
      return "archive";
    case acquisition::Form::kZip:
      return "zip";
  }
  return "unknown";
}

// Counts per verdict, in the order of the enum (OK first).
std::map<Verdict, size_t> Counts(const Verification& v) {
  std::map<Verdict, size_t> counts;
  for (const CheckedItem& item : v.items) ++counts[item.verdict];
  return counts;
}

std::string Summary(const Verification& v) {
  std::string text =
      fmt::format("Verified {} {}:", v.items.size(), v.items.size() == 1 ? "file" : "files");
  std::map<Verdict, size_t> counts = Counts(v);
  counts.try_emplace(Verdict::kOk, 0);  // the count of OK is always said
  const char* separator = " ";
  for (const auto& [verdict, count] : counts) {
    text += fmt::format("{}{} {}", separator, count, acquisition::VerdictName(verdict));
    separator = ", ";
  }
  return text;
}

void PrintLines(const Verification& v) {
  std::string out;
  for (const CheckedItem& item : v.items) {
    if (item.verdict == Verdict::kOk) continue;
    std::string line = support::console::Styled(acquisition::VerdictName(item.verdict), Color::kRed,
                                                support::console::Weight::kBold);
    line += " " + Shown(item.name);
    if (!item.detail.empty()) line += ": " + item.detail;
    if (item.verdict == Verdict::kAltered && !item.expected.empty() && !item.actual.empty()) {
      line += fmt::format(" (expected {}, found {})", item.expected, item.actual);
    }
    out += line + "\n";
  }
  if (v.form == acquisition::Form::kArchive && !v.content_checked) {
    out += "Only the archive's digest was checked; -identity FILE also checks every entry.\n";
  }
  out += support::console::Styled(Summary(v), v.Verified() ? Color::kGreen : Color::kRed) + "\n";
  support::console::WriteStdout(out);
}

support::Result<std::string> Json(const Verification& v) {
  support::json::Writer w(2);
  w.BeginObject();
  w.Field("path", v.path);
  w.Field("form", FormName(v.form));
  w.Field("verified", v.Verified());
  w.Field("content_checked", v.content_checked);
  w.Key("summary");
  w.BeginObject();
  w.Field("items", static_cast<std::uint64_t>(v.items.size()));
  for (const auto& [verdict, count] : Counts(v)) {
    w.Field(acquisition::VerdictName(verdict), static_cast<std::uint64_t>(count));
  }
  w.EndObject();
  w.Key("items");
  w.BeginArray();
  for (const CheckedItem& item : v.items) {
    w.BeginObject();
    w.Field("name", item.name);
    // JSON text cannot carry bytes that are not UTF-8; the exact name is here.
    if (!support::ValidUtf8(item.name)) w.Field("name_hex", HexBytes(item.name));
    w.Field("status", acquisition::VerdictName(item.verdict));
    if (!item.expected.empty()) w.Field("expected", item.expected);
    if (!item.actual.empty()) w.Field("actual", item.actual);
    if (!item.detail.empty()) w.Field("detail", item.detail);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

}  // namespace

int RunVerify(const std::string& path, const std::string& identity_file, bool json) {
  auto verified = acquisition::Verify(path, identity_file);
  if (!verified) {
    support::console::WriteStderr(verified.error().message() + "\n");
    return kExitUsage;
  }
  if (!json) {
    PrintLines(*verified);
  } else {
    auto text = Json(*verified);
    if (!text) {
      support::console::WriteStderr("failed to write the JSON report: " + text.error().message() +
                                    "\n");
      return kExitProblem;
    }
    support::console::WriteStdout(*text + "\n");
  }
  return verified->Verified() ? kExitOk : kExitProblem;
}

}  // namespace tarnwick::driver
