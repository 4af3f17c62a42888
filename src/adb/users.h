// The phone's users and profiles: the owner, secondary users, work
// profiles. The package manager lists packages for one user at a time, so
// apps installed only in a work profile are seen only when it is asked.
//
//   pm list users                 "Users:" then one "\tUserInfo{<id>:<name>:<flags>} [running]"
//   pm list packages --user <id>  one "package:<name>" line per package of that user
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "support/base/error.h"

namespace support::json {
class Writer;
}

namespace tarnwick::adb {

struct PhoneUser {
  std::uint32_t Id = 0;
  std::string Name;
  std::string Flags;  // as the phone prints them (hexadecimal)
};

// The users in what `pm list users` printed, in its order; lines that are
// not a user record are skipped.
std::vector<PhoneUser> ParseUsers(std::string_view text);

// The package names in what `pm list packages` printed, in its order.
std::vector<std::string> ParsePackageNames(std::string_view text);

// `pm list packages --user <id>`: the names of the packages of that user.
// Fails with the command's error, wrapped with the user's id.
support::Result<std::vector<std::string>> ListUserPackages(const ADB& adb, std::uint32_t user);

// The packages of one user, in package_users.json: user_id, user_name,
// packages, and the names of those the main inventory (packages.json) does
// not hold, only_in_this_user.
struct UserPackages {
  PhoneUser User;
  std::vector<std::string> Packages;
  std::vector<std::string> OnlyInThisUser;
  void WriteJson(support::json::Writer& w) const;
};

}  // namespace tarnwick::adb
