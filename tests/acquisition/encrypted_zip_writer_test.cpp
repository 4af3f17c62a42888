// EncryptedZipWriter end to end: age -d, then python3 zipfile, unzip and zipinfo.
#include "acquisition/encrypted_zip_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "log/logger.h"
#include "support/age/bech32.h"
#include "support/base/strings.h"
#include "support/signals/signals.h"
#include "testing/archive_tools.h"

namespace tarnwick::acquisition {
namespace {

using namespace testing_archive;

// Takes the encrypted zip writer from a key file to a closed archive and checks the outcome with
// independent tools, the file system and the captured log. The usual path is to plant key.txt in
// the fixture's folder, open the writer, add entries, close it, decrypt the result and compare
// what python3 sees with what went in. Other tests make the start fail, or break an entry midway
// with a failing reader, a file size cap or a real SIGINT. The logger, the size cap and the signal
// belong to the whole process, so each has to be undone before the next test.
constexpr std::string_view kUuid = "0b7b3c57-1d1c-4d7e-9d43-3f0f0a4c2e11";

class EncryptedZipWriterTest : public ::testing::Test {
 protected:
  // The logger is shared by the process and keeps writing into log_ after this call, which is why
  // Logged() can be asked at any moment in a test.
  void SetUp() override { ASSERT_TRUE(log::Get().EnableWriterLog(log::DEBUG, log_)); }
  // Runs before the fixture's members are destroyed, so the logger lets go of log_ while it still
  // exists.
  void TearDown() override { log::Get().CloseWriterLog(); }

  // The messages logged so far, without timestamps and level labels.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (std::string_view line : support::Split(log_.text(), "\n")) {
      // The first "] " ends the label, so a message may hold the same characters: "[x] a] b" gives
      // "a] b". Lines without it, such as the empty piece after the last newline, are dropped.
      size_t label_end = line.find("] ");
      if (label_end != std::string_view::npos) out.emplace_back(line.substr(label_end + 2));
    }
    return out;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string OutputPath() const { return dir_ / (std::string(kUuid) + ".zip.age"); }
  std::unique_ptr<EncryptedZipWriter> Open() {
    auto w = NewEncryptedZipWriter(kUuid, dir_.path());
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded here
    // and the null pointer lets the caller's own ASSERT_TRUE(w) stop the test.
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // Decrypts the archive next to it and returns the zip's path.
  std::string Decrypt(const AgeIdentity& id) {
    // The name is fixed, so a test that decrypts twice has to read the first zip before it asks
    // for the second. The writer must be closed by then, or the age file has no end.
    std::string zip = dir_ / "out.zip";
    CommandResult r = AgeDecrypt(id, OutputPath(), zip);
    EXPECT_EQ(r.status, 0) << r.output;
    return zip;
  }

  TempDir dir_;
  support::StringWriter log_;
};

TEST_F(EncryptedZipWriterTest, EmptyArchiveIsAValidEmptyZipInAValidAgeFile) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3");
  AgeIdentity id = MakeAgeIdentity(dir_);
  // The blank line, the spaces and the CRLF around the recipient must all be ignored, as a key
  // file edited by hand may contain them.
  WriteFile(dir_ / "key.txt", "\n  " + id.recipient + " \r\n");
  auto w = Open();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->GetOutputPath(), OutputPath());
  struct stat st;
  ASSERT_EQ(::stat(OutputPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else may do anything. This is checked before Close, while the archive is still being
  // written.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(w->IsClosed());
  ASSERT_TRUE(w->Close());
  EXPECT_TRUE(w->IsClosed());
  ASSERT_TRUE(w->Close()) << "a second Close succeeds";
  // The disk-full reserve went back on close: the file takes its own size
  // on disk (a block at most), not the reserve's megabytes.
  ASSERT_EQ(::stat(OutputPath().c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size is. The 64 KiB on
  // top leave room for rounding up to a block.
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512,
            static_cast<std::uint64_t>(st.st_size) + 64 * 1024);
  // The digest taken on the way is the file's, and sha256sum -c accepts the sidecar.
  const std::string digest = Sha256Hex(ReadFile(OutputPath()));
  // The whole list is compared, so an extra message, a missing one or another order fails. It also
  // shows that the second Close logs nothing again.
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "Found age public key, using encrypted streaming mode.",
                          "Started encrypted streaming to " + OutputPath(),
                          "Encrypted archive created successfully at " + OutputPath(),
                          "SHA-256 of " + OutputPath() + ": " + digest,
                      }));
  // The sidecar names the archive without its folder, so sha256sum has to run inside that folder,
  // as the command below does.
  EXPECT_EQ(ReadFile(OutputPath() + ".sha256"), digest + "  " + std::string(kUuid) + ".zip.age\n");
  CommandResult check = RunShell("cd " + Q(dir_.path()) + " && sha256sum -c " +
                                 Q(std::string(kUuid) + ".zip.age.sha256"));
  EXPECT_EQ(check.status, 0) << check.output;
  std::string zip = Decrypt(id);
  // A zip without entries is just its end record: 4 signature bytes and 18 bytes of counts, sizes,
  // offset and comment length, all zero, 22 bytes in total. The length 4 is given explicitly for
  // the signature.
  EXPECT_EQ(ReadFile(zip), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ZipView view = ReadZipView(zip);
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_TRUE(view.entries.empty());
}

// Yields `good` bytes, then fails.
class FailingReader final : public support::Reader {
 public:
  explicit FailingReader(std::string good) : good_(std::move(good)) {}
  support::Result<size_t> Read(std::span<char> buffer) override {
    // The error comes only after the good bytes have been handed out. With "partial" and a large
    // enough buffer, the first Read returns 7 and the second fails, so the entry has content
    // before it breaks.
    if (good_.empty()) return support::Fail("device vanished");
    size_t n = std::min(buffer.size(), good_.size());
    std::copy_n(good_.data(), n, buffer.data());
    good_.erase(0, n);
    return n;
  }

 private:
  std::string good_;
};

// Puts every way of adding an entry through one archive, with failures in between, and then
// compares each entry's content and header fields. The want table further down must follow the
// order of the calls here.
TEST_F(EncryptedZipWriterTest, EntriesRoundTripThroughTheRealTools) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3", "unzip", "zipinfo");
  AgeIdentity id = MakeAgeIdentity(dir_);
  WriteFile(dir_ / "key.txt", id.recipient + "\n");
  const std::string host_file = dir_ / "host.bin";
  // One byte more than 128 KiB, while exact is 64 KiB to the byte and streamed is 3 MiB and 7
  // bytes, so data that fills a round size and data that just spills over are both covered.
  const std::string host_data = MakeData(128 * 1024 + 1, "random", 5);
  WriteFile(host_file, host_data);
  const std::string exact = MakeData(64 * 1024, "text", 6);
  const std::string streamed = MakeData(3 * 1024 * 1024 + 7, "text", 7);

  // Whole seconds, because that is the precision of the time stored with each entry. Together with
  // after it brackets the times the entries may carry.
  std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto w = Open();
  ASSERT_TRUE(w);
  auto bytes = [](const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); };
  ASSERT_TRUE(w->CreateFileFromString("getprop.txt", "[ro.product.model]: [Pixel]\n"));
  // The literals are split because a \x escape takes as many hex digits as follow: "\xa9es" would
  // swallow the e into the escape.
  ASSERT_TRUE(
      w->CreateFileFromString("donn\xc3\xa9"
                              "es/\xc3\xa9t\xc3\xa9.txt",
                              "\xc3\xa9t\xc3\xa9"));
  // Two entries may share a name. Both are kept, in order, and neither replaces the other.
  ASSERT_TRUE(w->CreateFileFromString("dup.txt", "first"));
  ASSERT_TRUE(w->CreateFileFromString("dup.txt", "second"));
  ASSERT_TRUE(w->CreateFileFromBytes("empty.bin", {}));
  ASSERT_TRUE(w->CreateFileFromBytes("exact64k.txt", bytes(exact)));
  ASSERT_TRUE(w->CreateFileFromPath("apks/base.apk", host_file));
  auto sink = w->CreateFile("logs/stream.txt");
  ASSERT_TRUE(sink) << sink.error().message();
  // substr shortens the last piece: 3145735 bytes make 31 writes of 100000 and one of 45735. The
  // sink is not finished by hand; starting the next entry ends it.
  for (size_t pos = 0; pos < streamed.size(); pos += 100000) {
    ASSERT_TRUE((*sink)->Write(std::string_view(streamed).substr(pos, 100000)));
  }
  FailingReader failing("partial");
  auto failed = w->CreateFileFromReader("failed.txt", failing);
  ASSERT_FALSE(failed);
  // The failed entry stays in the archive with the 7 bytes it got, and the writer still takes the
  // entries that follow.
  EXPECT_EQ(failed.error().message(), "failed to copy data to zip file: device vanished");
  // Single dots in a name are accepted and stored as given, not normalised; the name with ".."
  // below is refused.
  ASSERT_TRUE(w->CreateFileFromString("a/./b", "after the failure"));
  ASSERT_TRUE(w->CreateFileFromString("./a", "dot"));

  // A source that cannot be opened and a name that is refused both fail before an entry exists, so
  // neither appears in the want table.
  auto missing = w->CreateFileFromPath("x", dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to open source file \"" + (dir_ / "nope") +
                                           "\": open " + (dir_ / "nope") +
                                           ": no such file or directory");
  auto unsafe = w->CreateFileFromString("../x", "x");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(),
            "failed to create file in zip: unsafe zip entry name: \"../x\"");

  ASSERT_TRUE(w->Close());
  std::int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // After Close, CreateFile gives the bare error, while the helpers that also copy data put their
  // own "failed to create file in zip" in front.
  auto late = w->CreateFile("late.txt");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "encrypted zip writer is closed");
  auto late_reader = w->CreateFileFromString("late.txt", "x");
  ASSERT_FALSE(late_reader);
  EXPECT_EQ(late_reader.error().message(),
            "failed to create file in zip: encrypted zip writer is closed");

  std::string zip = Decrypt(id);
  ZipView view = ReadZipView(zip);
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_EQ(view.bad_entry, "");
  struct Want {
    std::string name;
    std::string data;
  };
  const std::vector<Want> want = {
      {"getprop.txt", "[ro.product.model]: [Pixel]\n"},
      {"donn\xc3\xa9"
       "es/\xc3\xa9t\xc3\xa9.txt",
       "\xc3\xa9t\xc3\xa9"},
      {"dup.txt", "first"},
      {"dup.txt", "second"},
      {"empty.bin", ""},
      {"exact64k.txt", exact},
      {"apks/base.apk", host_data},
      {"logs/stream.txt", streamed},
      {"failed.txt", "partial"},
      {"a/./b", "after the failure"},
      {"./a", "dot"},
  };
  ASSERT_EQ(view.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const ZipEntryView& v = view.entries[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(v.name, want[i].name);
    EXPECT_EQ(v.sha256, Sha256Hex(want[i].data));
    EXPECT_EQ(v.file_size, want[i].data.size());
    // Bit 3 (0x0008) says that sizes and CRC follow the data, as a stream that cannot seek back
    // needs. Bit 11 (0x0800) marks a UTF-8 name, which only entry 1 with its accented letters has:
    // 0x0800 + 0x0008 = 0x0808.
    EXPECT_EQ(v.flag_bits, i == 1 ? 0x0808u : 0x0008u);
    // Method 8 is deflate, and it holds for the empty entry too.
    EXPECT_EQ(v.compress_type, 8u);
    EXPECT_EQ(v.create_system, 0u);
    EXPECT_EQ(v.create_version, 20u);
    EXPECT_EQ(v.extract_version, 20u);
    EXPECT_EQ(v.external_attr, 0u);
    // Nine bytes in hex: two for the field's ID, two for its length, one for flags and four for
    // the time.
    ASSERT_EQ(v.extra.size(), 18u);
    std::uint32_t mtime = 0;
    // The time starts after five bytes, at hex digit 10, lowest byte first, so the loop goes from
    // the last byte to the first: "01020304" becomes 0x04030201.
    for (int b = 3; b >= 0; --b)
      mtime = (mtime << 8) | std::stoul(v.extra.substr(10 + 2 * b, 2), nullptr, 16);
    // Building the whole field again from the time just read also checks the ID, length and flags
    // in front of it.
    EXPECT_EQ(v.extra, TimestampExtraHex(mtime));
    EXPECT_GE(mtime, before);
    EXPECT_LE(mtime, after);
    std::time_t t = mtime;
    std::tm tm{};
    // The classic zip date has no time zone and is expected in local time. It counts seconds in
    // steps of two, so 37 is stored as 36, hence the division and multiplication below.
    localtime_r(&t, &tm);
    EXPECT_EQ(v.date_time, (std::vector<std::int64_t>{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                                      tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2}));
  }
  CommandResult t = RunShell("unzip -t " + Q(zip));
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("No errors detected in compressed data"), std::string::npos) << t.output;
  CommandResult info = RunShell("zipinfo -v " + Q(zip));
  EXPECT_EQ(info.status, 0) << info.output;
  for (const char* line : {"minimum software version required to extract:   2.0",
                           "extended local header:                          yes",
                           "A subfield with ID 0x5455 (universal time) and 5 data bytes"}) {
    EXPECT_NE(info.output.find(line), std::string::npos) << line;
  }
  // bsdtar is an extra reader: where it is not installed the test goes on without it.
  if (HaveTool("bsdtar")) {
    CommandResult tar = RunShell("bsdtar -tf " + Q(zip));
    EXPECT_EQ(tar.status, 0) << tar.output;
    EXPECT_NE(tar.output.find("logs/stream.txt\n"), std::string::npos) << tar.output;
  }
}

std::string Recipient(std::uint8_t fill) {
  // A well-formed recipient with a correct checksum but no identity to go with it, for tests that
  // start a writer and do not decrypt its output.
  return support::age::EncodeBech32("age", std::vector<std::uint8_t>(32, fill));
}

// Runs one key file after another through the start of the writer. Each must give its exact error,
// leave no archive behind and log a warning with the same reason.
TEST_F(EncryptedZipWriterTest, BadKeyFilesMeanNoArchiveAndAWarning) {
  const std::string good = Recipient(9);
  std::string bad_checksum = good;
  // Swapping the last character for another of the same alphabet leaves length and characters
  // valid, so only the checksum can object. The condition makes sure that it really changes.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  std::string mixed = good;
  // Position 5 must be a letter for this to have an effect. Here it is: nine repeated gives
  // "age1py...", with y at that place.
  mixed[5] = static_cast<char>(std::toupper(mixed[5]));
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string secret =
      "AGE-SECRET-KEY-192H5U5U60EGPPU2MWSR34MM42N03QCTJ4R6TGFUL78FFQAG6F0JQGDQ0DV";
  const std::string key = dir_ / "key.txt";
  struct Case {
    const char* label;
    // Run inside the loop and not while the table is built, because all cases use the same path.
    std::function<void()> plant;
    std::string want;
  };
  // The inner lambda copies content, a parameter that is gone by the time plant runs. The outer
  // one may refer to key, which outlives the table.
  auto text = [&](std::string content) { return [=] { WriteFile(key, content); }; };
  // For the two keys on a line the position follows from the length: 32 bytes make 52 characters,
  // plus "age1" and 6 of checksum, 62 in all, so the space sits at offset 62 counted from zero.
  const Case cases[] = {
      {"empty", text(""), "failed to parse public key \"\": no recipient found"},
      {"blank", text(" \n\t\n"), "failed to parse public key \"\": no recipient found"},
      {"comments only", text("# nothing here\n"),
       "failed to parse public key \"# nothing here\": no recipient found"},
      {"secret key", text(secret + "\n"),
       "failed to parse public key \"AGE-SECRET-KEY-1[redacted]\": this is an age identity "
       "(secret key), not a recipient (public key)"},
      {"identity file",
       text("# created: 2026-01-01T00:00:00Z\n# public key: " + good + "\n" + secret),
       "failed to parse public key \"AGE-SECRET-KEY-1[redacted]\": this is an age identity "
       "(secret key), not a recipient (public key)"},
      {"bad checksum", text(bad_checksum),
       "failed to parse public key \"" + bad_checksum + "\": invalid checksum"},
      {"mixed case", text(mixed), "failed to parse public key \"" + mixed + "\": mixed case"},
      {"upper case", text(upper),
       "failed to parse public key \"" + upper + "\": recipient must be lower case"},
      {"one bad line of two", text(good + "\nage1nope\n"),
       "failed to parse public key \"age1nope\": too short"},
      {"two keys on a line", text(good + " " + good),
       "failed to parse public key \"" + good + " " + good +
           "\": unexpected white space at position 62"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
       "failed to read public key: " + key + ": not a regular file (a FIFO)"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", key); },
       "failed to read public key: " + key + ": not a regular file (a character device)"},
      {"folder", [&] { std::filesystem::create_directory(key); },
       "failed to read public key: " + key + ": not a regular file (a folder)"},
      {"50 MB",
       [&] {
         // The file starts with a good recipient, so its size is the only reason left to refuse
         // it. Growing it afterwards fills the rest with zero bytes without writing them out.
         WriteFile(key, good + "\n");
         std::filesystem::resize_file(key, 50 * 1000 * 1000);
       },
       "failed to read public key: " + key + ": larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The log gathers over the whole test, so it is emptied for each case to make the exact
    // comparison below possible.
    log_.text().clear();
    // Whatever the previous case left may be a file, a FIFO, a link or a folder. remove_all
    // handles each and removes the link itself, not /dev/zero.
    std::filesystem::remove_all(key);
    c.plant();
    // Nobody writes to the FIFO and /dev/zero has no end, so a plain blocking read of either would
    // hang the test here instead of failing it.
    auto w = NewEncryptedZipWriter(kUuid, dir_.path());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.want);
    EXPECT_EQ(Files(), std::vector<std::string>{"key.txt"});
    EXPECT_EQ(Logged(), (std::vector<std::string>{
                            "Found age public key, using encrypted streaming mode.",
                            "WARNING: key.txt holds no usable age public key (" + c.want +
                                "); the acquisition will not be encrypted.",
                        }));
  }
}

TEST_F(EncryptedZipWriterTest, EveryRecipientInTheKeyFileCanDecrypt) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen");
  TempDir first_dir, second_dir;
  AgeIdentity first = MakeAgeIdentity(first_dir), second = MakeAgeIdentity(second_dir);
  // The comment and the blank line between the keys must be skipped without ending the list of
  // recipients.
  WriteFile(dir_ / "key.txt", "# the case officer and the lab\n" + first.recipient + "\n\n" +
                                  second.recipient + "\n");
  auto w = Open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->CreateFileFromString("getprop.txt", "[ro.serialno]: [x]"));
  ASSERT_TRUE(w->Close());
  // The same archive is decrypted with each identity alone, so neither recipient depends on the
  // other.
  for (const AgeIdentity* id : {&first, &second}) {
    std::string zip = Decrypt(*id);
    ZipView view = ReadZipView(zip);
    ASSERT_TRUE(view.ok) << view.raw;
    ASSERT_EQ(view.entries.size(), 1u);
    EXPECT_EQ(view.entries[0].sha256, Sha256Hex("[ro.serialno]: [x]"));
  }
}

TEST_F(EncryptedZipWriterTest, EntryDigestsCheckEveryEntryWithSha256sum) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3", "sha256sum");
  AgeIdentity id = MakeAgeIdentity(dir_);
  WriteFile(dir_ / "key.txt", id.recipient + "\n");
  auto w = Open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->CreateFileFromString("getprop.txt", "[ro.serialno]: [x]"));
  // A folder entry has no content to check and gets no line in the digest list.
  ASSERT_TRUE(w->CreateFileFromString("logs/", ""));
  // The line break in the name tests sha256sum's escaping: the digest line starts with a backslash
  // and the break is written as \n, so the list keeps one line for each file.
  auto sink = w->CreateFile("logs/odd\nname.log");
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->Write(MakeData(100 * 1024, "text", 3)));
  ASSERT_TRUE((*sink)->Write("tail"));
  // This ends the log entry still open and lists what was added so far. The list does not contain
  // itself or acquisition.json, which comes later.
  ASSERT_TRUE(w->AddEntryDigests("entries.sha256"));
  ASSERT_TRUE(w->CreateFileFromString("acquisition.json", "{}"));
  ASSERT_TRUE(w->Close());

  std::string zip = Decrypt(id);
  const std::string out = dir_ / "unzipped";
  CommandResult extract = RunShell(
      "python3 -c 'import sys, zipfile; "
      "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
      Q(zip) + " " + Q(out));
  ASSERT_EQ(extract.status, 0) << extract.output;
  const std::string sums = ReadFile(out + "/entries.sha256");
  // The first line's literal ends with the backslash that opens the second line. The digest there
  // covers both writes to the sink as one content.
  EXPECT_EQ(sums, Sha256Hex("[ro.serialno]: [x]") + "  getprop.txt\n\\" +
                      Sha256Hex(MakeData(100 * 1024, "text", 3) + "tail") +
                      "  logs/odd\\nname.log\n");
  CommandResult check = RunShell("cd " + Q(out) + " && sha256sum -c entries.sha256");
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(EncryptedZipWriterTest, StartFailuresAndWhatTheyLeave) {
  // No key file: nothing logged, nothing created.
  auto none = NewEncryptedZipWriter(kUuid, dir_.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "key.txt not found, encrypted streaming not available");
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Logged().empty());

  // The output file cannot be created.
  WriteFile(dir_ / "key.txt", Recipient(9));
  // The key is good and the folder "missing" does not exist, so the error can only come from
  // creating the output.
  auto uncreatable = NewEncryptedZipWriter("missing/x", dir_.path());
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error().message(), "failed to create output file: open " +
                                               (dir_ / "missing/x.zip.age") +
                                               ": no such file or directory");

  // The age stream cannot start (a low-order recipient): the half-created file goes.
  WriteFile(dir_ / "key.txt", Recipient(0));
  auto no_age = NewEncryptedZipWriter(kUuid, dir_.path());
  ASSERT_FALSE(no_age);
  EXPECT_EQ(no_age.error().message(),
            "failed to create encrypted writer: age: X25519 key agreement failed: the recipient "
            "is a low-order point");
  // By this point the output file had been created, so finding key.txt alone proves that it was
  // removed again.
  EXPECT_EQ(Files(), std::vector<std::string>{"key.txt"});
}

bool ProcessHoldsOpen(const std::string& path) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is a link to the open file. One that cannot be read gives an empty path and does
    // not match. The comparison is by text, so path has to be spelled as the kernel reports it.
    if (std::filesystem::read_symlink(fd.path(), ec).string() == path) return true;
  }
  return false;
}

// Caps the size of files this process may write while it lives, with
// SIGXFSZ ignored so that write(2) reports EFBIG instead of ending the test.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_limit_) == 0;
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = old_limit_;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    cap.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
  }
  // Covers a test that an ASSERT leaves early: otherwise the cap would stay on for the tests after
  // it.
  ~FileSizeCap() { Lift(); }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;
  bool ok() const { return ok_; }
  // Gives the old limit back before the end of the scope.
  void Lift() {
    if (lifted_) return;
    // The limit goes back before the signal handler. The other way round, a write from another
    // thread could still hit the cap and end the process with SIGXFSZ.
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_limit_ {};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
  bool lifted_ = false;
};

// The cap stays on through Close, so the archive cannot be completed. The caller must see the
// cause from every call, and the file must still be let go.
TEST_F(EncryptedZipWriterTest, FileFailureMidEntryReachesTheCallerAndCloseReleasesTheFile) {
  WriteFile(dir_ / "key.txt", Recipient(9));
  auto w = Open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->CreateFileFromString("first.txt", "fits"));

  FileSizeCap cap(256 * 1024);
  ASSERT_TRUE(cap.ok());
  // Random bytes hardly shrink under deflate, so 32 MiB are sure to run into the 256 KiB cap.
  std::string data = MakeData(32 * 1024 * 1024, "random", 11);
  auto copied = w->CreateFileFromString("big.bin", data);
  auto next = w->CreateFileFromString("next.txt", "x");
  auto closed = w->Close();
  // The cap counts for every file of the process, so it is lifted before the checks.
  cap.Lift();

  const std::string efbig = "write " + OutputPath() + ": file too large";
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "failed to copy data to zip file: " + efbig);
  ASSERT_FALSE(next);
  // The one-byte entry meets the same error as the large one: once the file has refused bytes, the
  // next entry reports it too.
  EXPECT_EQ(next.error().message(), "failed to create file in zip: " + efbig);
  // The zip and age layers took every byte; only the file could not.
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "failed to close output file: " + efbig);
  EXPECT_TRUE(w->IsClosed());
  EXPECT_FALSE(ProcessHoldsOpen(OutputPath()));
  for (const std::string& line : Logged()) {
    EXPECT_EQ(line.find("Encrypted archive created successfully"), std::string::npos);
  }
}

// Unlike the test before, the cap is lifted before Close. The writer must then deliver the bytes
// it still holds and end the archive properly, with the damage limited to the entries that were
// cut.
TEST_F(EncryptedZipWriterTest, AFileThatTakesBytesAgainBeforeCloseGetsAWholeArchive) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3");
  AgeIdentity id = MakeAgeIdentity(dir_);
  WriteFile(dir_ / "key.txt", id.recipient + "\n");
  auto w = Open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->CreateFileFromString("first.txt", "fits"));

  FileSizeCap cap(256 * 1024);
  ASSERT_TRUE(cap.ok());
  auto copied = w->CreateFileFromString("big.bin", MakeData(4 * 1024 * 1024, "random", 12));
  auto next = w->CreateFileFromString("next.txt", "x");
  cap.Lift();
  // The zip writer may still hold big.bin's data when it is taken; the file
  // refuses it at the latest when the next entry ends it.
  const std::string efbig = "write " + OutputPath() + ": file too large";
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "failed to create file in zip: " + efbig);
  // Either outcome of the copy is allowed, as it depends on how far the data had got. If the copy
  // reported success, the log is the only place that tells of the cut, so the warning is then
  // required.
  if (copied) {
    const std::vector<std::string> logged = Logged();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "WARNING: The archive entry \"big.bin\" was cut short: " + efbig),
              logged.end());
  }

  // Room again: the finishing entries and the end of the archive are written.
  auto digests = w->AddEntryDigests("entries.sha256");
  ASSERT_TRUE(digests) << digests.error().message();
  ASSERT_TRUE(w->Close());
  // Reading every entry back without a bad one shows that the cut entries too have a proper end
  // and a matching CRC.
  ZipView view = ReadZipView(Decrypt(id));
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_EQ(view.bad_entry, "");
  ASSERT_EQ(view.entries.size(), 4u);
  EXPECT_EQ(view.entries[0].name, "first.txt");
  EXPECT_EQ(view.entries[1].name, "big.bin");   // what it received before the failure
  EXPECT_EQ(view.entries[2].name, "next.txt");  // started, then refused
  EXPECT_EQ(view.entries[3].name, "entries.sha256");
  // Only what was written whole is vouched for.
  EXPECT_EQ(view.entries[3].sha256, Sha256Hex(Sha256Hex("fits") + "  first.txt\n"));
}

// Threads of this process (the writer's stages and deflate workers among them).
size_t ThreadCount() {
  size_t n = 0;
  // The kernel keeps one folder here for each thread. Comparing counts from before Open and after
  // Close shows threads left running.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Megabytes of log text and of bytes that do not compress, in turns, so that
// one entry holds both stored and deflated stretches.
std::string MixedData(size_t mebibytes, std::uint64_t seed) {
  std::string out;
  for (size_t i = 0; i < mebibytes; ++i) {
    // Every third mebibyte is random: 24 of them give 16 of text and 8 of random bytes. Adding i
    // to the seed asks for different data each time.
    out += MakeData(1024 * 1024, i % 3 == 2 ? "random" : "text", seed + i);
  }
  return out;
}

TEST_F(EncryptedZipWriterTest, ALargeMixedEntryOpensInEveryReaderUnchanged) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3", "unzip");
  AgeIdentity id = MakeAgeIdentity(dir_);
  WriteFile(dir_ / "key.txt", id.recipient + "\n");
  const std::string data = MixedData(24, 40);
  // Has to be taken before the writer opens, or its own threads would be part of the baseline.
  const size_t threads_before = ThreadCount();
  auto w = Open();
  ASSERT_TRUE(w);
  auto sink = w->CreateFile("backup.ab");
  ASSERT_TRUE(sink);
  // The steps of 100 KiB do not divide a mebibyte, so writes straddle the change from text to
  // random bytes. The last of the 246 writes is shorter, 76 KiB.
  for (size_t at = 0; at < data.size(); at += 100 * 1024) {
    ASSERT_TRUE((*sink)->Write(std::string_view(data).substr(at, 100 * 1024)));
  }
  ASSERT_TRUE(w->AddEntryDigests("entries.sha256"));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ThreadCount(), threads_before);

  const std::string zip = Decrypt(id);
  ZipView view = ReadZipView(zip);
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_EQ(view.bad_entry, "");
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0].compress_type, 8u);  // deflate, stored stretches and all
  EXPECT_EQ(view.entries[0].file_size, data.size());
  EXPECT_EQ(view.entries[0].sha256, Sha256Hex(data));
  // A third of the data does not compress, yet the text must save more than those parts cost.
  EXPECT_LT(view.entries[0].compress_size, data.size());
  CommandResult tested = RunShell("unzip -tq " + Q(zip));
  EXPECT_EQ(tested.status, 0) << tested.output;
  for (const std::string tool : {"bsdtar", "7z"}) {
    if (!HaveTool(tool)) continue;
    // Both commands send the entry to standard output, so nothing is unpacked to disk.
    const std::string command = tool == "bsdtar" ? "bsdtar -xOf " + Q(zip) + " backup.ab"
                                                 : "7z x -so " + Q(zip) + " backup.ab";
    CommandResult out = RunShell(command + " | sha256sum");
    // Only the digest, the first 64 characters, is compared. The status of the pipe would be that
    // of sha256sum and say nothing about the reader.
    EXPECT_EQ(out.output.substr(0, 64), Sha256Hex(data)) << tool;
  }
}

TEST_F(EncryptedZipWriterTest, AFileRefusingBytesInTheMiddleOfALargeEntryStopsItCleanly) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3");
  AgeIdentity id = MakeAgeIdentity(dir_);
  WriteFile(dir_ / "key.txt", id.recipient + "\n");
  // A third of the 48 MiB is random, about 16 MiB that cannot shrink, so the output is bound to
  // pass the 4 MiB cap well before the data runs out.
  const std::string data = MixedData(48, 50);
  const size_t threads_before = ThreadCount();
  auto w = Open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->CreateFileFromString("first.txt", "fits"));

  FileSizeCap cap(4 * 1024 * 1024);
  ASSERT_TRUE(cap.ok());
  auto sink = w->CreateFile("backup.ab");
  // A sink that could not be opened becomes the first value of written, so the loop is skipped and
  // the error is reported by the same checks as a failed write.
  support::Status written =
      sink ? support::Status() : support::Status(std::unexpected(sink.error()));
  size_t given = 0;
  while (written && given < data.size()) {
    written = (*sink)->Write(std::string_view(data).substr(given, 128 * 1024));
    // Counts accepted writes only, so given is a lower mark of what the caller was told had been
    // taken.
    if (written) given += std::min<size_t>(128 * 1024, data.size() - given);
  }
  cap.Lift();

  // The refusal reaches the writer of the entry while it is still writing.
  const std::string efbig = "write " + OutputPath() + ": file too large";
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), efbig);
  // Fails if the error surfaced only after everything had been handed over.
  EXPECT_LT(given, data.size());
  // Room again: the archive is finished whole around what the entry got.
  ASSERT_TRUE(w->AddEntryDigests("entries.sha256"));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ThreadCount(), threads_before);
  ZipView view = ReadZipView(Decrypt(id));
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_EQ(view.bad_entry, "");
  ASSERT_EQ(view.entries.size(), 3u);
  EXPECT_EQ(view.entries[1].name, "backup.ab");
  // The refused write may have gone in partly or whole before the error was returned, so the entry
  // can exceed given by up to one piece of 128 KiB.
  EXPECT_LE(view.entries[1].file_size, given + 128 * 1024);
  // Whatever length the entry ended at, its content must be an unbroken start of the data.
  EXPECT_EQ(view.entries[1].sha256,
            Sha256Hex(std::string_view(data).substr(0, view.entries[1].file_size)));
  // The cut entry is not vouched for.
  EXPECT_EQ(view.entries[2].sha256, Sha256Hex(Sha256Hex("fits") + "  first.txt\n"));
}

// A source that, part way, is interrupted as a transfer is by Ctrl+C: the
// signal arrives on whatever thread, the reader notices it and stops.
class InterruptedSource final : public support::Reader {
 public:
  // The watch is held by reference and must outlive the source.
  InterruptedSource(std::string data, size_t interrupt_at, support::signals::SignalWatch& watch)
      : data_(std::move(data)), interrupt_at_(interrupt_at), watch_(watch) {}
  support::Result<size_t> Read(std::span<char> buffer) override {
    // Compared with >=, because reads may step over the mark, and guarded by raised_ so that the
    // signal is sent once.
    if (at_ >= interrupt_at_ && !raised_) {
      raised_ = true;
      ::raise(SIGINT);
    }
    // Take must report the signal in the same Read that raised it for the test's exact size to
    // hold; until it does, the source goes on giving data.
    if (raised_ && watch_.Take()) return support::Fail("interrupted");
    // The copy is not clipped at interrupt_at_. The entry stops at exactly 20 MiB because the
    // buffers used by the writer add up to that mark.
    const size_t n = std::min(buffer.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t interrupt_at_;
  support::signals::SignalWatch& watch_;
  size_t at_ = 0;
  bool raised_ = false;
};

TEST_F(EncryptedZipWriterTest, AnInterruptInTheMiddleOfALargeEntryLeavesAWholeArchive) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3");
  AgeIdentity id = MakeAgeIdentity(dir_);
  WriteFile(dir_ / "key.txt", id.recipient + "\n");
  // The watch has to be running before the source raises SIGINT, whose default action would end
  // the test program. It also starts before threads are counted, so anything it adds is in both
  // counts.
  auto watch = support::signals::SignalWatch::Start({SIGINT});
  ASSERT_TRUE(watch) << watch.error().message();
  const std::string data = MixedData(32, 60);
  const size_t threads_before = ThreadCount();
  auto w = Open();
  ASSERT_TRUE(w);
  InterruptedSource source(data, 20 * 1024 * 1024, **watch);
  auto copied = w->CreateFileFromReader("backup.ab", source);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "failed to copy data to zip file: interrupted");
  // After the interrupted copy the writer must still accept entries, so that a stopped run can add
  // its log and digests and close.
  ASSERT_TRUE(w->CreateFileFromString("command.log", "stopped"));
  ASSERT_TRUE(w->AddEntryDigests("entries.sha256"));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ThreadCount(), threads_before);

  ZipView view = ReadZipView(Decrypt(id));
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_EQ(view.bad_entry, "");
  ASSERT_EQ(view.entries.size(), 3u);
  // What arrived before the interrupt, byte for byte.
  EXPECT_EQ(view.entries[0].file_size, 20u * 1024 * 1024);
  EXPECT_EQ(view.entries[0].sha256, Sha256Hex(std::string_view(data).substr(0, 20 * 1024 * 1024)));
  EXPECT_EQ(view.entries[2].name, "entries.sha256");
  EXPECT_EQ(view.entries[1].sha256, Sha256Hex("stopped"));
}

}  // namespace
}  // namespace tarnwick::acquisition
