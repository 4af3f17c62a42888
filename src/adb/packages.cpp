// ADB::GetPackages and the packages.json forms of its records.
#include "adb/packages.h"

#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "adb/adb.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/console/progress.h"
#include "support/json/json.h"

namespace tarnwick::adb {

namespace {

// Package names on the progress line are cut to this many bytes.
constexpr size_t kProgressNameChars = 60;

// Trims before looking for the prefix, so leading blanks do not hide it. Text without the prefix
// comes back trimmed but otherwise whole. The result is a view into the caller's buffer and must
// not outlive it.
std::string_view WithoutPrefix(std::string_view text, std::string_view prefix) {
  text = support::TrimSpace(text);
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// A signed decimal integer with an optional sign, the whole text; 0 otherwise.
int64_t ParseUid(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is removed here. Without the second check
  // "+-5" would then read as -5; it gives 0.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits followed by anything else count as no number: "10123x" stops at the x and gives 0, as
  // does a value beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The first word of a digest tool's output ("<digest>  <path>").
std::string FirstWord(std::string_view text) {
  return std::string(text.substr(0, text.find(' ')));
}

// A command and the column layout it prints. The two must agree, because ParseListing finds the
// uid by its position.
struct ListingAttempt {
  std::vector<std::string> args;
  ListingForm form;
};

// Tried from the top until one succeeds, so an earlier entry wins over a later one.
const ListingAttempt kListingAttempts[] = {
    {{"pm", "list", "packages", "-U", "-u", "-i"}, ListingForm::kWithInstaller},
    {{"pm", "list", "packages", "-U", "-u"}, ListingForm::kWithoutInstaller},
    // "--user 0" is one argument: adb joins the arguments with blanks, so the
    // phone's shell sees two words.
    {{"pm", "list", "packages", "-U", "-u", "-i", "--user 0"}, ListingForm::kWithInstaller},
};

// The listings that set the three flags, each naming the field it sets.
struct FlagPass {
  std::string_view argument;
  bool Package::*field;
};

// The passes are independent and only ever set a flag to true, so a package named by both "-d" and
// "-s" ends up with Disabled and System set.
constexpr FlagPass kFlagPasses[] = {
    {"-d", &Package::Disabled},
    {"-s", &Package::System},
    {"-3", &Package::ThirdParty},
};

// The order must match the array in DigestField: index 2 is sha256sum here and SHA256 there.
constexpr std::string_view kDigestTools[] = {"md5sum", "sha1sum", "sha256sum", "sha512sum"};

// `tool` is an index into kDigestTools and is not range-checked. The pointer leads into `file`, so
// use it before `file` is moved.
std::string* DigestField(PackageFile& file, size_t tool) {
  std::string* fields[] = {&file.MD5, &file.SHA1, &file.SHA256, &file.SHA512};
  return fields[tool];
}

// The APK files of one package; a failing `pm path` gives none.
std::vector<PackageFile> getPackageFiles(const ADB& adb, const std::string& name, bool fast) {
  CommandOutput out = adb.Shell({"pm", "path", support::ShellQuote(name)});
  if (!out.ok()) {
    log::Errorf("Failed to get file paths for package {}: {}: {}", name, out.status.error(),
                out.text);
    return {};
  }
  std::vector<PackageFile> files;
  for (std::string& path : ParsePrefixedLines(out.text)) {
    PackageFile file;
    file.Path = std::move(path);
    if (!fast) {
      // One phone command per tool and file: a package with 3 APKs costs 12 on top of its `pm
      // path`, which is what `fast` saves.
      for (size_t tool = 0; tool < std::size(kDigestTools); ++tool) {
        CommandOutput digest =
            adb.Shell({std::string(kDigestTools[tool]), support::ShellQuote(file.Path)});
        // A tool that fails leaves its own field unset; the remaining tools still run.
        if (digest.ok()) *DigestField(file, tool) = FirstWord(digest.text);
      }
    }
    files.push_back(std::move(file));
  }
  return files;
}

void SetFlags(const ADB& adb, std::vector<Package>& packages) {
  // The keys are views of the names inside `packages`, so the vector must not grow and no name may
  // change while the map is in use. Each name maps to a list of indices so that a package listed
  // twice gets its flags on both records.
  std::unordered_map<std::string_view, std::vector<size_t>> by_name;
  for (size_t i = 0; i < packages.size(); ++i) by_name[packages[i].Name].push_back(i);
  for (const FlagPass& pass : kFlagPasses) {
    CommandOutput out = adb.Shell({"pm", "list", "packages", std::string(pass.argument)});
    // A listing that failed but printed names is still read.
    if (!out.ok() && out.text.empty()) {
      log::Logf(log::INFO, {.blank_line_after = true},
                "Failed to get packages filtered by `{}`: {}: {}", pass.argument,
                out.status.error(), out.text);
      continue;
    }
    for (const std::string& name : ParsePrefixedLines(out.text)) {
      auto found = by_name.find(name);
      if (found == by_name.end()) continue;
      for (size_t i : found->second) packages[i].*pass.field = true;
    }
  }
}

}  // namespace

// With the installer form, "package:org.example.app installer=null uid:10123" gives the name, the
// installer text "null" and uid 10123 from field 2. Without it the uid is field 1. A line cut
// short still yields a record, with the missing parts left at their defaults.
std::vector<ListedPackage> ParseListing(std::string_view output, ListingForm form) {
  std::vector<ListedPackage> listed;
  for (std::string_view line : support::Split(output, "\n")) {
    std::vector<std::string_view> fields = support::Fields(line);
    if (fields.empty()) continue;
    ListedPackage package;
    package.Name = WithoutPrefix(fields[0], "package:");
    if (package.Name.empty()) continue;
    size_t uid_field = 1;
    if (form == ListingForm::kWithInstaller) {
      if (fields.size() > 1) package.Installer = WithoutPrefix(fields[1], "installer=");
      uid_field = 2;
    }
    if (fields.size() > uid_field) package.UID = ParseUid(WithoutPrefix(fields[uid_field], "uid:"));
    listed.push_back(std::move(package));
  }
  return listed;
}

// Works on whole lines rather than fields, so a path containing blanks stays in one piece. Serves
// both `pm path` output and the flag listings.
std::vector<std::string> ParsePrefixedLines(std::string_view output) {
  std::vector<std::string> lines;
  for (std::string_view line : support::Split(output, "\n")) {
    std::string_view text = WithoutPrefix(line, "package:");
    if (!text.empty()) lines.emplace_back(text);
  }
  return lines;
}

// Gets the names first, then queries the files package by package, and sets the flags last, once
// the vector is complete. Only a failure of every listing attempt is an error; failed file or flag
// queries just leave their data out.
support::Result<std::vector<Package>> ADB::GetPackages(bool fast) const {
  CommandOutput out;
  ListingForm form = ListingForm::kWithInstaller;
  // `out` and `form` live outside the loop because the parsing below needs the pair from the
  // attempt that succeeded. If none did, the error reported is that of the last attempt.
  for (const ListingAttempt& attempt : kListingAttempts) {
    out = Shell(attempt.args);
    form = attempt.form;
    if (out.ok()) break;
  }
  if (!out.ok()) {
    const support::Error& err = out.status.error();
    return std::unexpected(support::Wrap(err, "failed to launch `pm list packages` command"));
  }

  std::vector<ListedPackage> listed = ParseListing(out.text, form);
  std::vector<Package> packages;
  packages.reserve(listed.size());
  support::console::ProgressLine progress;
  for (ListedPackage& entry : listed) {
    // The current package is not in `packages` yet, hence the + 1: the first of 120 shows as
    // 1/120.
    progress.Update(fmt::format("Listing packages: {}/{} {}", packages.size() + 1, listed.size(),
                                support::console::ShortName(entry.Name, kProgressNameChars)));
    // The file query needs entry.Name, so it has to come before the name is moved out.
    Package package;
    package.Files = getPackageFiles(*this, entry.Name, fast);
    package.Name = std::move(entry.Name);
    package.Installer = std::move(entry.Installer);
    package.UID = entry.UID;
    packages.push_back(std::move(package));
  }
  progress.Clear();

  SetFlags(*this, packages);
  return packages;
}

// Fields are written in call order, whatever their values, so digests skipped by a fast listing
// are still passed to the writer.
void PackageFile::WriteJson(support::json::Writer& w) const {
  w.BeginObject();
  w.Field("path", Path);
  w.Field("local_name", LocalName);
  w.Field("md5", MD5);
  w.Field("sha1", SHA1);
  w.Field("sha256", SHA256);
  w.Field("sha512", SHA512);
  w.Field("error", Error);
  w.Field("verified_certificate", VerifiedCertificate);
  w.Field("certificate", Certificate);
  w.Field("certificate_error", CertificateError);
  w.Field("trusted_certificate", TrustedCertificate);
  w.EndObject();
}

void Package::WriteJson(support::json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("files", Files);
  w.Field("installer", Installer);
  w.Field("uid", UID);
  w.Field("disabled", Disabled);
  w.Field("system", System);
  w.Field("third_party", ThirdParty);
  w.EndObject();
}

}  // namespace tarnwick::adb
