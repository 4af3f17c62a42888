// The package inventory: what the phone's package manager knows about every
// installed package, and the records of packages.json.
//
// ADB::GetPackages asks, in this order:
//   pm list packages -U -u -i             lines "package:<name>  installer=<i> uid:<n>"
//   pm list packages -U -u                (fallback) lines "package:<name> uid:<n>"
//   pm list packages -U -u -i "--user 0"  (second fallback, read like the first)
//   pm path <name>                        one "package:<path>" line per APK file
//   md5sum/sha1sum/sha256sum/sha512sum <path>   outside fast mode, per APK file
//   pm list packages -d | -s | -3         the disabled, system and third-party flags
// Names and paths read from the phone are quoted as one word for the phone's
// shell wherever they are put on a command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apk/certificate_info.h"

namespace support::json {
class Writer;
}

namespace tarnwick::adb {

// One APK file of a package. The inventory fills Path and the four digests
// (as the phone's tools print them; empty in fast mode or when a tool fails);
// the packages module fills the fields from Error on. JSON keys, in this
// order: path, local_name (always ""), md5, sha1, sha256, sha512, error,
// verified_certificate, certificate, certificate_error, trusted_certificate.
struct PackageFile {
  std::string Path;
  std::string LocalName;
  std::string MD5;
  std::string SHA1;
  std::string SHA256;
  std::string SHA512;
  std::string Error;
  bool VerifiedCertificate = false;
  apk::CertificateInfo Certificate;  // the empty record when none was read
  std::string CertificateError;
  bool TrustedCertificate = false;

  bool operator==(const PackageFile&) const = default;
  void WriteJson(support::json::Writer& w) const;
};

// One package as the package manager lists it. JSON keys, in this order:
// name, files (always an array), installer, uid, disabled, system,
// third_party.
struct Package {
  std::string Name;
  std::vector<PackageFile> Files;
  std::string Installer;  // "" when the listing without installers was used
  int64_t UID = 0;        // 0 when the listed text is not a decimal integer
  bool Disabled = false;
  bool System = false;
  bool ThirdParty = false;

  bool operator==(const Package&) const = default;
  void WriteJson(support::json::Writer& w) const;
};

// How the lines of a package listing are laid out.
enum class ListingForm {
  kWithInstaller,     // "package:<name> installer=<installer> uid:<uid>"
  kWithoutInstaller,  // "package:<name> uid:<uid>"
};

// One package of a listing line, before its files are asked for.
struct ListedPackage {
  std::string Name;
  std::string Installer;
  int64_t UID = 0;
};

// ParseListing reads a package listing: one package per line whose name is
// not empty, fields split at runs of white space, the "package:",
// "installer=" and "uid:" prefixes removed where present. Missing fields
// leave the installer empty and the UID 0.
std::vector<ListedPackage> ParseListing(std::string_view output, ListingForm form);

// ParsePrefixedLines reads `pm path` and filtered listings: each trimmed,
// non-empty line with a leading "package:" removed.
std::vector<std::string> ParsePrefixedLines(std::string_view output);

}  // namespace tarnwick::adb
