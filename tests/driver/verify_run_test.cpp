// tarnwick -verify on real acquisitions made against the phone simulator, in
// both modes: untouched ones verify, and every tampering is caught with its
// status and exit 1; bad paths and identities are usage errors (exit 2).
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "driver/whole_runs.h"
#include "testing/run_binary.h"
#include "testing/shared_run.h"
#include "testing/simulated_run.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::RunBinary;
using testing_support::RunResult;
using testing_support::SharedRun;
using testing_support::SimulatedRun;
using testing_support::TempDir;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Acquisition files can be read-only, as command.log is with mode 0400, and copies keep their
// modes, so write permission is added first. For a file that does not exist yet, such as
// notes.txt, that fails and the error is dropped; the stream then creates it.
void Write(const fs::path& path, const std::string& text) {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// ASSERT_EQ returns from the function it stands in, so Shell has to be void, and a failed command
// is recorded without ending the calling test.
void Shell(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}
// Whether `pattern` matches a part of `text` (ECMAScript syntax).
bool Has(const std::string& text, const std::string& pattern) {
  // In this syntax a dot does not match a line end, so a pattern with ".*" has to fit within one
  // line of the report, and \1 repeats what the first group matched.
  return std::regex_search(text, std::regex(pattern));
}
std::string Q(const fs::path& p) {
  return "'" + p.string() + "'";
}

// One acquisition of each mode, made once for every case; -verify runs in a
// folder of the case's own.
class VerifyRunTest : public testing::Test {
 protected:
  // normal() and streaming() pick their run by position, so this order must stay in step with
  // them.
  VerifyRunTest()
      : runs_(testing_support::SharedRuns(
            {whole_runs::PixelNormal(), whole_runs::PixelStreaming()})) {}
  // A fatal failure here keeps the test body from running, so no test works on an acquisition that
  // failed.
  void SetUp() override {
    ASSERT_EQ(normal().result().exit_status, 0) << normal().result().out;
    ASSERT_EQ(streaming().result().exit_status, 0) << streaming().result().out;
    identity_ = streaming().identity();
  }

  const SharedRun& normal() const { return runs_[0]; }
  const SharedRun& streaming() const { return runs_[1]; }

  // A copy of the normal run's folder, named by its UUID as the original.
  fs::path CopyFolder() {
    // The rows of hashes.csv start with the folder's name, so the copy must keep it. The target
    // path is therefore the same on each call, and a test that copies again has to remove the
    // earlier copy first.
    const fs::path from = normal().AcquisitionFolder();
    const fs::path to = dir_.path() / from.filename();
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
  }
  // A copy of the streaming run's archive and its sidecar.
  fs::path CopyArchive() {
    const fs::path archive = streaming().Archive();
    // Numbered folders, 1, 2 and so on, let several copies exist in one test while the archive
    // keeps the file name that its sidecar holds.
    const fs::path place = dir_.path() / std::to_string(++copies_);
    fs::create_directory(place);
    const fs::path to = place / archive.filename();
    fs::copy(archive, to);
    fs::copy(archive.string() + ".sha256", to.string() + ".sha256");
    return to;
  }
  RunResult Verify(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-verify"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = verifier_.Run(all);
    EXPECT_TRUE(verifier_.AdbCalls().empty()) << "-verify ran adb";
    return r;
  }

  std::vector<SharedRun> runs_;
  std::string identity_;
  SimulatedRun verifier_;
  TempDir dir_;
  int copies_ = 0;
};

TEST_F(VerifyRunTest, UntouchedAcquisitionsOfBothModesVerify) {
  const fs::path folder = CopyFolder();
  RunResult r = Verify({folder.string()});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // The back reference asks for the same number twice, as in "Verified 14 files: 14 OK", and $ for
  // nothing after it. One bad file would make the two counts differ.
  EXPECT_TRUE(Has(r.out, "\nVerified ([0-9]+) files: \\1 OK\n$")) << r.out;

  const fs::path archive = CopyArchive();
  r = Verify({archive.string()});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nOnly the archive's digest was checked; -identity FILE also "
                               "checks every entry.\nVerified 1 file: 1 OK\n"));
  r = Verify({archive.string(), "-identity", identity_});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "\nVerified ([0-9]+) files: \\1 OK\n$")) << r.out;

  // The archive decrypted by age is a clear zip that verifies the same way.
  const fs::path zip = dir_.path() / "clear.zip";
  // No .sha256 file is made for clear.zip here, and it still has to verify.
  EXPECT_EQ(testing_support::AgeDecrypt(identity_, archive.string(), zip.string()), "");
  r = Verify({zip.string()});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;

  // -json: one document on standard output, nothing else there.
  r = Verify({folder.string(), "-json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // simdjson reports an error for text after the document, so success also shows that nothing else
  // was printed. The parser owns the parsed data and must outlive `doc`; the padded copy may go at
  // once.
  ASSERT_EQ(parser.parse(simdjson::padded_string(r.out)).get(doc), simdjson::SUCCESS) << r.out;
  EXPECT_TRUE(doc["verified"].get_bool().value());
  EXPECT_EQ(std::string(doc["items"].at(0)["status"].get_string().value()), "OK");
}

struct FolderCase {
  const char* name;
  std::function<void(const fs::path&)> tamper;
  std::vector<std::string> lines;  // each must appear in the output
};

TEST_F(VerifyRunTest, EveryTamperingOfAFolderIsCaught) {
  // As long as a SHA-256 digest in hex, so a row that carries it stays well formed and fails by
  // its value, not its shape.
  const std::string zeros(64, '0');
  const FolderCase cases[] = {
      {"altered byte",
       [](const fs::path& f) {
         std::string text = Read(f / "getprop.txt");
         // Flips the lowest bit of the middle byte. The size stays the same, so the digest has to
         // reveal the change.
         text[text.size() / 2] ^= 1;
         Write(f / "getprop.txt", text);
       },
       {"ALTERED getprop.txt: content differs from hashes.csv (expected "}},
      {"removed file",
       [](const fs::path& f) { fs::remove(f / "getprop.txt"); },
       {"MISSING getprop.txt: not in the folder"}},
      {"added file",
       [](const fs::path& f) { Write(f / "notes.txt", "later\n"); },
       {"UNLISTED notes.txt: not in hashes.csv"}},
      {"renamed file",
       [](const fs::path& f) { fs::rename(f / "getprop.txt", f / "getprop2.txt"); },
       {"MISSING getprop.txt", "UNLISTED getprop2.txt"}},
      {"edited hashes.csv",
       [&](const fs::path& f) {
         std::string csv = Read(f / "hashes.csv");
         const size_t row = csv.find("/getprop.txt,");
         // The text searched for is 13 characters long with its slash and comma, so row + 13 is
         // the first of the digest's 64 digits.
         csv.replace(row + 13, 64, zeros);
         Write(f / "hashes.csv", csv);
       },
       {"ALTERED getprop.txt: content differs from hashes.csv (expected " + zeros}},
      {"row removed from hashes.csv",
       [](const fs::path& f) {
         std::string csv = Read(f / "hashes.csv");
         const size_t row = csv.find("/getprop.txt,");
         // For the first row rfind gives npos, and npos + 1 wraps to 0, the start of the file. The
         // erase takes the row's newline too, so no blank line is left.
         const size_t start = csv.rfind('\n', row) + 1;
         csv.erase(start, csv.find('\n', row) + 1 - start);
         Write(f / "hashes.csv", csv);
       },
       {"UNLISTED getprop.txt"}},
      {"other UUID in acquisition.json",
       [](const fs::path& f) {
         std::string json = Read(f / "acquisition.json");
         // The text searched for is 9 characters long, so this is the first character of the UUID:
         // a 4 becomes a 5. The folder's name keeps the old UUID.
         json[json.find("\"uuid\": \"") + 9] ^= 1;
         Write(f / "acquisition.json", json);
       },
       {"ALTERED acquisition.json: names the acquisition "}},
      {"broken CSV",
       [](const fs::path& f) {
         Write(f / "hashes.csv", Read(f / "hashes.csv") + "\"open,quote\n");
       },
       {"CORRUPT \"hashes.csv row "}},
      {"path out of the folder",
       [&](const fs::path& f) {
         // The row starts with the folder's own name, as a proper one does. The first ".." then
         // leads back to the parent and the second above it.
         Write(f / "hashes.csv", Read(f / "hashes.csv") + f.filename().string() +
                                     "/../../etc/passwd," + zeros + "\n");
       },
       {"UNSAFE " + std::string("") + "",
        "/../../etc/passwd: leads outside the acquisition; not opened"}},
      {"absolute path",
       [&](const fs::path& f) {
         Write(f / "hashes.csv", Read(f / "hashes.csv") + "/etc/passwd," + zeros + "\n");
       },
       {"UNSAFE /etc/passwd: outside the acquisition folder; not opened"}},
      {"NUL in a row",
       [&](const fs::path& f) {
         // The length 5 is given because a plain literal would end at the NUL and leave "/a".
         Write(f / "hashes.csv", Read(f / "hashes.csv") + f.filename().string() +
                                     std::string("/a\0b,", 5) + zeros + "\n");
       },
       {": the path holds a NUL"}},
      {"duplicate row",
       [](const fs::path& f) {
         std::string csv = Read(f / "hashes.csv");
         // Repeats the first row with its digest unchanged, so the repetition is the one thing
         // wrong.
         Write(f / "hashes.csv", csv + csv.substr(0, csv.find('\n') + 1));
       },
       {"DUPLICATE ", ": listed again in hashes.csv row "}},
      {"10 MB row",
       [&](const fs::path& f) {
         // 10 << 20 is 10485760 bytes, 160 times the limit of 65536.
         Write(f / "hashes.csv",
               Read(f / "hashes.csv") + std::string(10 << 20, 'a') + "," + zeros + "\n");
       },
       {": row longer than 65536 bytes"}},
      {"symbolic link loop",
       [](const fs::path& f) { fs::create_symlink("loop", f / "loop"); },
       {"LINK loop: symbolic link, not followed; not in hashes.csv"}},
      {"listed file swapped for a link",
       [](const fs::path& f) {
         fs::remove(f / "getprop.txt");
         fs::create_symlink("/etc/passwd", f / "getprop.txt");
       },
       {"LINK getprop.txt: symbolic link, not followed"}},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = CopyFolder();
    c.tamper(folder);
    RunResult r = Verify({folder.string()});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    for (const std::string& line : c.lines) EXPECT_THAT(r.out, HasSubstr(line));
    // The comma after OK means that at least one other status was counted.
    EXPECT_TRUE(Has(r.out, "\nVerified [0-9]+ files: [0-9]+ OK, ")) << r.out;
    // CopyFolder uses the same path again for the next case.
    fs::remove_all(folder);
  }
}

// Like FolderCase, but `line` is a regular expression matched from the start of an output line,
// and `with_identity` decides whether -identity is passed.
struct ArchiveCase {
  const char* name;
  std::function<void(const fs::path&)> tamper;
  bool with_identity;
  std::string line;
};

TEST_F(VerifyRunTest, EveryTamperingOfAnArchiveIsCaught) {
  TempDir other;
  const std::string wrong_key = (other.path() / "other.txt").string();
  ASSERT_EQ(RunBinary("/usr/bin/age-keygen", {"-o", wrong_key}).exit_status, 0);
  auto cut = [](const fs::path& a) { fs::resize_file(a, fs::file_size(a) / 2); };
  // Counting 300 bytes from the end keeps the flip out of the age header. With the key a chunk
  // fails authentication; without it the sidecar's digest no longer fits.
  auto flip = [](const fs::path& a) {
    std::string data = Read(a);
    data[data.size() - 300] ^= 1;
    Write(a, data);
  };
  // Adds a well-formed stanza below the first line of the header. The age header ends in a MAC
  // over its stanzas, so the real recipient still yields the file key but the MAC no longer fits.
  auto unknown_stanza = [](const fs::path& a) {
    std::string data = Read(a);
    data.insert(data.find('\n') + 1, "-> other-kind arg\nAAAA\n");
    Write(a, data);
  };
  const std::string name = "[0-9a-f-]{36}\\.zip\\.age";
  const ArchiveCase cases[] = {
      {"truncated", cut, true, "TRUNCATED " + name + ": .* \\(read [0-9]+ of [0-9]+ bytes\\)"},
      {"truncated, no key", cut, false, "ALTERED " + name + ": the file differs from its digest"},
      {"flipped byte", flip, true, "CORRUPT " + name + ": age: chunk [0-9]+ failed authentication"},
      {"flipped byte, no key", flip, false, "ALTERED " + name + ": "},
      {"edited sidecar",
       [](const fs::path& a) {
         std::string line = Read(a.string() + ".sha256");
         // Swaps the first digit for a different one, 0 for 1 and any other for 0, so the line
         // still reads as a digest.
         line[0] = line[0] == '0' ? '1' : '0';
         Write(a.string() + ".sha256", line);
       },
       false, "ALTERED " + name + ": the file differs from its digest in " + name + ".sha256"},
      {"removed sidecar", [](const fs::path& a) { fs::remove(a.string() + ".sha256"); }, false,
       "MISSING " + name + ".sha256: the archive's digest file is not beside it"},
      {"unknown age stanza", unknown_stanza, true,
       "CORRUPT " + name + ": age: header MAC mismatch"},
  };
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = CopyArchive();
    c.tamper(archive);
    std::vector<std::string> args = {archive.string()};
    if (c.with_identity) args.insert(args.end(), {"-identity", identity_});
    RunResult r = Verify(args);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "\n" + c.line)) << r.out;
  }
  // Outside the table because it takes another identity. The archive is untouched, so the status
  // has to be WRONG_KEY and not one that speaks of damage.
  SCOPED_TRACE("wrong key");
  RunResult r = Verify({CopyArchive().string(), "-identity", wrong_key});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_TRUE(
      Has(r.out, "\nWRONG_KEY " + name + ": age: no identity matched any of the recipients"))
      << r.out;
}

// An archive encrypted to our key whose zip names an entry "../x" and holds
// a name with a control character and a byte that is not UTF-8.
TEST_F(VerifyRunTest, EntryNamesAreComparedAsStoredAndUnsafeOnesReported) {
  const fs::path zip = dir_.path() / "forged.zip";
  const fs::path archive = dir_.path() / "forged.zip.age";
  // Python would store a non-ASCII name as UTF-8, so the entry is first written with a Z, which is
  // then replaced by the byte 0xff, in the digest list before it is stored and in the finished zip
  // afterwards. Both are one byte, so the zip's offsets stay right, and the replace reaches the
  // local header as well as the central directory. Mode r+b does not empty the file, so the inner
  // read still finds it whole.
  Shell("cd " + Q(dir_.path()) +
        " && python3 -c \"import zipfile, hashlib\n"
        "z = zipfile.ZipFile('forged.zip', 'w')\n"
        "sums = b''\n"
        "for name, data in [('../x', b'x'), ('odd\\x01nameZ', b'y'), ('getprop.txt', b'z')]:\n"
        "    z.writestr(name, data)\n"
        "    sums += hashlib.sha256(data).hexdigest().encode() + b'  ' + name.encode() + b'\\n'\n"
        "sums = sums.replace(b'nameZ', b'name\\xff')\n"
        "z.writestr('entries.sha256', sums, zipfile.ZIP_DEFLATED)\n"
        "z.writestr('acquisition.json', '{\\\"uuid\\\": \\\"x\\\"}')\n"
        "z.writestr('command.log', '')\n"
        "z.close()\n"
        // Names are outside the CRC: the byte that is not UTF-8 goes in afterwards.
        "open('forged.zip', 'r+b').write(open('forged.zip', 'rb').read().replace("
        "b'odd\\x01nameZ', b'odd\\x01name\\xff'))\"");
  // age-keygen -y derives the public key from the identity, so the same identity opens the forged
  // archive below.
  Shell("age -r $(age-keygen -y " + Q(identity_) + ") -o " + Q(archive) + " " + Q(zip));
  // Made after encryption and from inside the folder, so the sidecar is correct and holds the bare
  // name. Only the entry name is then left to report.
  Shell("cd " + Q(dir_.path()) + " && sha256sum forged.zip.age > forged.zip.age.sha256");
  RunResult r = Verify({archive.string(), "-identity", identity_});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  // The digest listed for ../x is right, so its name alone makes it UNSAFE. The name with the
  // control character and the stray byte matches its row and raises no other status.
  EXPECT_THAT(r.out, HasSubstr("\nUNSAFE ../x: unsafe entry name: unsafe zip entry name: "
                               "\"../x\"\nVerified 5 files: 4 OK, 1 UNSAFE\n"));
}

TEST_F(VerifyRunTest, WhatIsNotAnAcquisitionIsAUsageError) {
  // A good acquisition, so that the last case can fail on its identity alone.
  const fs::path folder = CopyFolder();
  Write(dir_.path() / "plain.txt", "hello\n");
  const fs::path empty = dir_.path() / "empty";
  fs::create_directory(empty);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"no such path", {(dir_.path() / "none").string()}, "is not an acquisition: stat "},
      {"a text file",
       {(dir_.path() / "plain.txt").string()},
       "is not an acquisition: neither a folder, an age archive nor a zip"},
      {"an empty folder",
       {empty.string()},
       "is not an acquisition: it holds neither hashes.csv nor acquisition.json"},
      {"identity that is not one",
       {folder.string(), "-identity", (dir_.path() / "plain.txt").string()},
       "plain.txt: line 1: malformed secret key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Verify(c.args);
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  // Not through Verify, which would put -verify in front and so remove the error.
  RunResult r = verifier_.Run({"-json"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_THAT(r.err, HasSubstr("-identity and -json go with -verify\n"));
}

}  // namespace
