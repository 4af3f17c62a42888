// Reading the package manager's users and per-user package listings.
#include "adb/users.h"

#include <gtest/gtest.h>

namespace tarnwick::adb {
namespace {

// Feeds literal listing text to the two parsers and checks that malformed lines are dropped while
// the good lines around them survive.
TEST(UsersTest, UserRecordsAsThePackageManagerPrintsThem) {
  // The name runs to the last colon, so "Work: profile" stays whole; the non-numeric id and the
  // record without flags are dropped, leaving three of five.
  const std::vector<PhoneUser> users = ParseUsers(
      "Users:\n"
      "\tUserInfo{0:Owner:c13} running\n"
      "\tUserInfo{10:Work: profile:1030}\n"  // a ':' in the name
      "\tUserInfo{x:Bad:1}\n"
      "\tUserInfo{11:Guest}\n"
      "noise\n"
      "  UserInfo{12:Clone:4000001} running\r\n");
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].Id, 0u);
  EXPECT_EQ(users[0].Name, "Owner");
  EXPECT_EQ(users[0].Flags, "c13");
  EXPECT_EQ(users[1].Id, 10u);
  EXPECT_EQ(users[1].Name, "Work: profile");
  EXPECT_EQ(users[2].Id, 12u);
  EXPECT_TRUE(ParseUsers("").empty());
}

TEST(UsersTest, PackageNamesWhateverTheListingForm) {
  // Trailing columns, carriage returns and an empty name must not reach the result.
  EXPECT_EQ(ParsePackageNames("package:a.b\npackage:c.d  installer=null uid:10087\r\n"
                              "Error: nothing\npackage:\npackage:e uid:1\n"),
            (std::vector<std::string>{"a.b", "c.d", "e"}));
}

}  // namespace
}  // namespace tarnwick::adb
