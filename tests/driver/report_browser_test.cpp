// report.html opened in a real browser: headless Chromium loads the page from
// a file URL with every host name unresolvable, takes a screenshot and dumps
// the DOM. The page must show the key values and every module and finding,
// keep hostile text as text, ask for nothing over the network and log no
// console message (the page's own policy refuses every load, so any
// reference to another file or host would be logged as refused). Skipped,
// with the reason, where Chromium cannot start.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/report/findings.h"
#include "driver/report/report_html.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace tarnwick::report {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::RunBinary;
using testing_support::RunOptions;
using testing_support::RunResult;

constexpr int kBrowserTimeoutMs = 40000;

std::string Chromium() {
  if (const char* given = std::getenv("TARNWICK_CHROMIUM"); given != nullptr && *given != '\0') {
    return given;
  }
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "";
}

// One headless run on `url` with `extra` (the action), a fresh profile and no
// name resolution.
RunResult Browse(const std::string& chromium, const fs::path& profile,
                 const std::vector<std::string>& extra, const std::string& url) {
  std::vector<std::string> args = {"--headless",
                                   "--no-sandbox",  // CI runs as root
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--user-data-dir=" + profile.string(),
                                   "--host-resolver-rules=MAP * ~NOTFOUND",
                                   "--enable-logging=stderr",
                                   "--v=0"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  RunOptions options;
  options.timeout_ms = kBrowserTimeoutMs;
  return RunBinary(chromium, args, options);
}

// Text as the DOM dump writes it in an element: &, < and > as references.
std::string AsDomText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The console lines of a run's log (a refused load, a script error, ...).
std::vector<std::string> ConsoleLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(":CONSOLE") != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Whether a PNG holds more than one colour: its decompressed image data
// takes more than two byte values (python3's zlib reads it).
bool PngHasContent(const fs::path& png) {
  const std::string script =
      "import sys, zlib\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "assert data[:8] == b'\\x89PNG\\r\\n\\x1a\\n'\n"
      "pos, idat = 8, b''\n"
      "while pos < len(data):\n"
      "    n = int.from_bytes(data[pos:pos + 4], 'big')\n"
      "    if data[pos + 4:pos + 8] == b'IDAT': idat += data[pos + 8:pos + 8 + n]\n"
      "    pos += 12 + n\n"
      "sys.exit(0 if len(set(zlib.decompress(idat))) > 2 else 1)\n";
  return RunBinary("/usr/bin/python3", {"-c", script, png.string()}).exit_status == 0;
}

ReportInput Hostile() {
  ReportInput in;
  in.uuid = "0c9d6f2e-6d3b-4c1e-9a57-3f0e5d7c2b10";
  in.tool_version = "1.8.3";
  in.started_utc = "2026-12-21T10:00:00Z";
  in.ended_utc = "2026-12-21T10:04:12Z";
  in.location = "/cases/0042/acquisition";
  in.arguments = {"-case", "2026/0042", "-examiner", "A. Clerk </table><script>alert(1)</script>"};
  in.acquisition_date = "2026-12-21";
  in.case_record = {.case_id = "2026/0042",
                    .examiner = "A. Clerk </table><script>alert(1)</script>",
                    .notes = {std::string(100 * 1024, 'n'), "odd \xff\xfe bytes \x1b[31m red"},
                    .phone_changes = {"enabled USB debugging"}};
  in.start.taken_utc = "2026-12-21T10:00:01Z";
  in.start.values = {{.name = "model",
                      .label = "Model",
                      .source = "getprop ro.product.model",
                      .value = "Fenwick 8"},
                     {.name = "serial",
                      .label = "Serial number",
                      .source = "getprop ro.serialno",
                      .value = "3C291FDJH009TX"},
                     {.name = "brand",
                      .label = "Brand",
                      .source = "getprop ro.product.brand",
                      .value = "\"><img src=x onerror=alert(1)>"},
                     {.name = "battery_level",
                      .label = "Battery level (%)",
                      .source = "dumpsys battery",
                      .absent_reason = "not given by the phone"}};
  in.start.clock = ClockReading{"2026-12-21T10:02:01Z", "2026-12-21T10:00:01Z", 120.0, 0.2};
  in.end = in.start;
  in.modules = {{.name = "getprop", .seconds = 0.4, .items = 1, .bytes = 887},
                {.name = "packages", .status = ModuleRow::Status::kFailed, .seconds = 7.2},
                {.name = "temp", .status = ModuleRow::Status::kNotRun}};
  in.texts = {{"selinux.txt", "Permissive"},
              {"root_binaries.json", R"(["/sbin/su", "/data/local/tmp/<b>x</b>"])"},
              {"packages.json",
               R"([{"name": "</table><script>alert(2)</script>", "installer": "null",
                    "files": [], "system": false}])"}};
  in.temp_files = {"/data/local/tmp/frida-server"};
  in.stored = {{"getprop.txt", "getprop"}, {"tmp/frida-server", "temp"}};
  in.failed = true;
  return in;
}

TEST(ReportBrowserTest, HeadlessChromiumShowsTheReportAndLoadsNothing) {
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (/usr/bin/chromium)";
  testing_support::TempDir dir;
  {
    const RunResult probe =
        Browse(chromium, dir.path() / "probe-profile", {"--dump-dom"}, "about:blank");
    if (probe.exit_status != 0 || probe.out.find("<html") == std::string::npos) {
      GTEST_SKIP() << "Chromium cannot start here (status " << probe.exit_status
                   << "): " << probe.err.substr(0, 2000);
    }
  }
  const ReportInput in = Hostile();
  const std::vector<Finding> findings = EvaluateFindings(in);
  ASSERT_GE(findings.size(), 5u);
  const std::string html = ReportHtml(in, findings);
  const fs::path page = dir.path() / "report.html";
  testing_support::WriteFile(page, html);
  const std::string url = "file://" + page.string();

  const RunResult dom = Browse(chromium, dir.path() / "dom-profile", {"--dump-dom"}, url);
  ASSERT_EQ(dom.exit_status, 0) << dom.err;
  EXPECT_THAT(ConsoleLines(dom.err), testing::IsEmpty());
  EXPECT_THAT(dom.out, HasSubstr("<td>3C291FDJH009TX</td>"));
  EXPECT_THAT(dom.out, HasSubstr("<td>Fenwick 8</td>"));
  for (const ModuleRow& m : in.modules) EXPECT_THAT(dom.out, HasSubstr("<td>" + m.name + "</td>"));
  EXPECT_THAT(dom.out, HasSubstr("<td class=\"high\">FAILED</td>"));
  EXPECT_THAT(dom.out, HasSubstr("<td class=\"high\">NOT RUN</td>"));
  for (const Finding& f : findings) {
    EXPECT_THAT(dom.out, HasSubstr("<td>" + AsDomText(f.sentence) + "</td>")) << f.rule;
  }
  // Hostile text stayed text: no element came from it, no table ended early.
  EXPECT_THAT(dom.out, Not(HasSubstr("<script")));
  EXPECT_THAT(dom.out, Not(HasSubstr("<img")));
  EXPECT_THAT(dom.out, HasSubstr("A. Clerk &lt;/table&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(dom.out, HasSubstr("odd \xef\xbf\xbd\xef\xbf\xbd bytes \\x1b[31m red"));
  EXPECT_EQ(Count(dom.out, "<table"), Count(html, "<table"));
  EXPECT_EQ(Count(dom.out, "</table>"), Count(html, "</table>"));
  EXPECT_THAT(dom.out, HasSubstr("This acquisition is INCOMPLETE"));

  const fs::path png = dir.path() / "report.png";
  const RunResult shot =
      Browse(chromium, dir.path() / "shot-profile",
             {"--screenshot=" + png.string(), "--window-size=1024,1400", "--hide-scrollbars"}, url);
  ASSERT_EQ(shot.exit_status, 0) << shot.err;
  EXPECT_THAT(ConsoleLines(shot.err), testing::IsEmpty());
  ASSERT_TRUE(fs::exists(png));
  EXPECT_GT(fs::file_size(png), 1000u);
  EXPECT_TRUE(PngHasContent(png));
}

}  // namespace
}  // namespace tarnwick::report
