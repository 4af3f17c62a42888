/*
 * Turns the text printed by the phone's package manager into users and package names, and writes
 * one user's packages as JSON. Both parsers trim each line and silently skip those that don't fit,
 * so an empty result may also mean unrecognised output. ListUserPackages fails when the shell
 * command does, and otherwise hands its output to ParsePackageNames.
 */
#include "adb/users.h"

#include <charconv>

#include <fmt/format.h>

#include "support/base/strings.h"
#include "support/json/json.h"

namespace tarnwick::adb {

std::vector<PhoneUser> ParseUsers(std::string_view text) {
  std::vector<PhoneUser> users;
  constexpr std::string_view kOpen = "UserInfo{";
  for (std::string_view line : support::Split(text, "\n")) {
    line = support::TrimSpace(line);
    if (!line.starts_with(kOpen)) continue;
    std::string_view record = line.substr(kOpen.size());
    // Searching from the right keeps a '}' inside the name and drops what follows the record:
    // "10:Work:1030} [running]" leaves "10:Work:1030".
    const size_t close = record.rfind('}');
    if (close == std::string_view::npos) continue;
    record = record.substr(0, close);
    // <id>:<name>:<flags>; a name may hold ':' itself, the flags never do.
    const size_t first = record.find(':');
    const size_t last = record.rfind(':');
    // With a single colon both searches meet, so the record is skipped; "0::13" passes with an
    // empty name.
    if (first == std::string_view::npos || first == last) continue;
    PhoneUser user;
    const std::string_view id = record.substr(0, first);
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), user.Id);
    // The end check rejects an id such as "10x", where parsing stops early; ec catches one too
    // large for 32 bits.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) continue;
    user.Name = std::string(record.substr(first + 1, last - first - 1));
    user.Flags = std::string(record.substr(last + 1));
    users.push_back(std::move(user));
  }
  return users;
}

std::vector<std::string> ParsePackageNames(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : support::Split(text, "\n")) {
    line = support::TrimSpace(line);
    if (!line.starts_with("package:")) continue;
    line.remove_prefix(8);
    // Forms with -i or -U carry more after the name.
    line = line.substr(0, line.find_first_of(" \t"));
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

support::Result<std::vector<std::string>> ListUserPackages(const ADB& adb, std::uint32_t user) {
  CommandOutput out = adb.Shell({"pm", "list", "packages", "--user", std::to_string(user)});
  if (!out.ok()) {
    return std::unexpected(support::Wrap(
        out.status.error(), fmt::format("failed to list the packages of user {}", user)));
  }
  return ParsePackageNames(out.text);
}

void UserPackages::WriteJson(support::json::Writer& w) const {
  w.BeginObject();
  w.Field("user_id", static_cast<std::uint64_t>(User.Id));
  w.Field("user_name", User.Name);
  w.Field("packages", Packages);
  w.Field("only_in_this_user", OnlyInThisUser);
  w.EndObject();
}

}  // namespace tarnwick::adb
