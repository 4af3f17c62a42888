// Recognising what is to be verified, and the verdict words.
#include "acquisition/verify.h"

#include <algorithm>

#include "acquisition/verify_archive.h"
#include "acquisition/verify_folder.h"
#include "support/age/identity.h"
#include "support/base/fd.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {
namespace {

using support::Result;
using support::paths::FileType;
using support::paths::OpenFlags;

// The limit is inclusive: 64 << 10 is 65536, and a file of exactly that size is still read, one
// byte more is refused.
constexpr size_t kMaxIdentityFileBytes = 64 << 10;
// The newline is part of the match, so a first line that merely begins with "v1", such as "v10",
// does not count. Its length, 22 bytes, is also how much Verify reads to tell the forms apart.
constexpr std::string_view kAgeMagic = "age-encryption.org/v1\n";

Result<std::vector<support::age::X25519Identity>> ReadIdentities(const std::string& path) {
  auto fail = [&](support::Error e) {
    return std::unexpected(support::Wrap(std::move(e), fmt::format("identity file {}", path)));
  };
  auto file = support::paths::Open(path, OpenFlags::kNonBlocking);
  if (!file) return fail(file.error());
  auto st = support::paths::StatFd(file->get(), path);
  if (!st) return fail(st.error());
  if (st->type != FileType::kRegular || st->size > kMaxIdentityFileBytes) {
    return fail(support::Error("not an age identity file"));
  }
  auto text = support::ReadAll(file->get(), path);
  if (!text) return fail(text.error());
  auto identities = support::age::ParseIdentityFile(*text);
  if (!identities) return fail(identities.error());
  return identities;
}

// For "cases/run1" the last slash is at 5, so the result is "run1"; a cleaned path without a slash
// is returned whole.
std::string BaseName(const std::string& path) {
  const std::string clean = support::paths::Clean(path);
  const size_t slash = clean.find_last_of('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "OK";
    case Verdict::kAltered:
      return "ALTERED";
    case Verdict::kMissing:
      return "MISSING";
    case Verdict::kUnlisted:
      return "UNLISTED";
    case Verdict::kUnsafe:
      return "UNSAFE";
    case Verdict::kLink:
      return "LINK";
    case Verdict::kDuplicate:
      return "DUPLICATE";
    case Verdict::kTruncated:
      return "TRUNCATED";
    case Verdict::kCorrupt:
      return "CORRUPT";
    case Verdict::kWrongKey:
      return "WRONG_KEY";
    case Verdict::kUnreadable:
      return "UNREADABLE";
    case Verdict::kCut:
      return "CUT";
    case Verdict::kNotOurs:
      return "NOT_OURS";
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a new verdict.
  return "UNKNOWN";
}

// One item with any other verdict makes the whole false. An empty list gives true, as all_of does
// for an empty range.
bool Verification::Verified() const {
  return std::all_of(items.begin(), items.end(), [](const CheckedItem& item) {
    return item.verdict == Verdict::kOk || item.verdict == Verdict::kCut ||
           item.verdict == Verdict::kNotOurs;
  });
}

Result<Verification> Verify(const std::string& path, const std::string& identity_file) {
  auto not_acquisition = [&](std::string_view why) {
    return std::unexpected(support::Errorf("{} is not an acquisition: {}", path, why));
  };
  auto unreadable = [&](support::Error e) {
    return std::unexpected(
        support::Wrap(std::move(e), fmt::format("{} is not an acquisition", path)));
  };
  std::vector<support::age::X25519Identity> identities;
  if (!identity_file.empty()) {
    auto read = ReadIdentities(identity_file);
    if (!read) return std::unexpected(read.error());
    identities = std::move(*read);
  }
  Verification v;
  v.path = path;
  // The path the investigator names may be a link; nothing below it is followed.
  auto st = support::paths::Stat(path);
  if (!st) return unreadable(st.error());
  if (st->type == FileType::kFolder) {
    auto root = support::paths::Open(path, OpenFlags::kFolder);
    if (!root) return unreadable(root.error());
    auto has = [&](const std::string& name) {
      return static_cast<bool>(support::paths::LstatAt(root->get(), name, name));
    };
    if (!has("hashes.csv") && !has("acquisition.json")) {
      return not_acquisition("it holds neither hashes.csv nor acquisition.json");
    }
    v.form = Form::kFolder;
    verify_detail::VerifyFolder(*root, BaseName(path), v.items);
    return v;
  }
  if (st->type != FileType::kRegular) return not_acquisition("not a folder or a file");
  auto file = support::paths::Open(path, OpenFlags::kNonBlocking);
  if (!file) return unreadable(file.error());
  std::array<char, kAgeMagic.size()> magic{};
  size_t got = 0;
  while (got < magic.size()) {
    auto n =
        support::ReadSome(file->get(), std::span(magic.data() + got, magic.size() - got), path);
    if (!n) return unreadable(n.error());
    if (*n == 0) break;
    got += *n;
  }
  const std::string_view head(magic.data(), got);
  verify_detail::Encrypted encrypted;
  if (head == kAgeMagic) {
    v.form = Form::kArchive;
    encrypted = verify_detail::Encrypted::kYes;
  } else if (head.starts_with("PK\3\4") || head.starts_with("PK\5\6")) {
    v.form = Form::kZip;
    encrypted = verify_detail::Encrypted::kNo;
  } else {
    return not_acquisition("neither a folder, an age archive nor a zip");
  }
  // Read again from the start, by a descriptor of its own.
  auto again = support::paths::Open(path, OpenFlags::kNonBlocking);
  if (!again) return unreadable(again.error());
  v.content_checked =
      verify_detail::VerifyArchive(again->get(), path, encrypted, identities, v.items);
  return v;
}

}  // namespace tarnwick::acquisition
