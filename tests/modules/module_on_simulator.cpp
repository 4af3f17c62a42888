/*
 * Puts a module through InitStorage and Run on a simulated phone and reads back what it left:
 * files, archive entries, log lines, adb calls and the context's note. SetUp attaches the
 * simulator before it makes the client and the phone, because the folder store and the later runs
 * work on that phone. UseArchive swaps the store, so it belongs before the Run whose output is
 * wanted, and CloseArchive after it.
 */
#include "module_on_simulator.h"

#include <fcntl.h>
#include <stdlib.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>

#include "acquisition/archive_store.h"
#include "acquisition/folder_store.h"
#include "support/base/strings.h"
#include "support/console/menu.h"

namespace tarnwick::modules {

using testing_support::ReadFile;

void ModuleOnSimulator::SetUp() {
  std::filesystem::create_directories(dir_ / "acquisition");
  // adb children reach the phone through the environment.
  sim_.Attach();
  client_ = sim_.Client();
  phone_ = std::make_unique<adb::Phone>(client_);
  phone_->SetFactsForTesting("arm64-v8a", "/data/local/tmp/", "/sdcard/");
  store_ = std::make_unique<acquisition::FolderStore>(Folder(), *phone_);
  auto closed = log::Get().EnableWriterLog(log::DEBUG, log_);
  ASSERT_TRUE(closed.has_value());
  close_log_ = *closed;
}

void ModuleOnSimulator::TearDown() {
  close_log_();
}

void ModuleOnSimulator::UseProfile(const std::string& name_or_json) {
  sim_.UseProfile(name_or_json);
}

void ModuleOnSimulator::UseArchive() {
#ifdef _WIN32
  GTEST_SKIP() << "the archive store is read back with Linux's age-keygen, age and python3";
#endif
  identity_.identity_path = dir_ / "identity.txt";
  auto made =
      testing_archive::RunShell("age-keygen -o " + testing_archive::Q(identity_.identity_path));
  ASSERT_EQ(made.status, 0) << made.output;
  auto recipient =
      testing_archive::RunShell("age-keygen -y " + testing_archive::Q(identity_.identity_path));
  ASSERT_EQ(recipient.status, 0) << recipient.output;
  // Keeps the first line of the output, since the recipient goes into the key file and the
  // identity without its newline. With no newline, find gives npos and substr keeps the whole
  // text.
  identity_.recipient = recipient.output.substr(0, recipient.output.find('\n'));
  testing_support::WriteFile(dir_ / "key.txt", identity_.recipient + "\n");
  auto writer = acquisition::NewEncryptedZipWriter("3f0c7d1e-module-test", dir_.path().string());
  ASSERT_TRUE(writer) << writer.error().message();
  phone_->DetectShellProtocol();
  auto archive = std::make_unique<acquisition::ArchiveStore>(std::move(*writer), *phone_);
  // The raw pointer is taken before the move because store_ has the base type and CloseArchive
  // needs Writer(). store_ stays the owner; replacing it here destroys the folder store, so a
  // reference got earlier from store() dangles.
  archive_ = archive.get();
  store_ = std::move(archive);
}

std::map<std::string, std::string> ModuleOnSimulator::CloseArchive() {
  std::map<std::string, std::string> entries;
  EXPECT_NE(archive_, nullptr);
  // EXPECT_NE records the failure but goes on, and ASSERT_NE cannot be used in a function that
  // returns a value, hence the separate return.
  if (archive_ == nullptr) return entries;
  // Closing comes before decrypting: a zip's directory of entries stands at its end.
  EXPECT_TRUE(archive_->Writer().Close());
  const std::string zip = dir_ / "archive.zip";
  auto decrypted = testing_archive::AgeDecrypt(identity_, archive_->Writer().GetOutputPath(), zip);
  EXPECT_EQ(decrypted.status, 0) << decrypted.output;
  testing_archive::ZipView view = testing_archive::ReadZipView(zip);
  EXPECT_TRUE(view.ok) << view.raw;
  for (const auto& e : view.entries) entries[e.name] = e.sha256;
  return entries;
}

support::Status ModuleOnSimulator::Run(Module& module, bool fast, const std::string& answers) {
  if (auto stored = module.InitStorage(*store_); !stored) return stored;
  // The answers reach the menu as a stream that ends after them, so a
  // question they do not answer fails as at the end of input.
  const std::string answers_path = dir_ / "answers";
  testing_support::WriteFile(answers_path, answers);
  RunContext context{.phone = *phone_, .store = *store_, .fast = fast};
#ifdef _WIN32
  const int in = ::_open(answers_path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  const int in = ::open(answers_path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  EXPECT_GE(in, 0);
  context.choose = [in](std::string_view label, const std::vector<std::string>& items) {
    return support::console::SelectOn(in, 1, label, items, 0);
  };
  support::Status ran = module.Run(context);
  // The context is local, so its note is copied out, also when the module failed. If InitStorage
  // failed, the note of an earlier Run stays.
  note_ = context.note;
#ifdef _WIN32
  ::_close(in);
#else
  ::close(in);
#endif
  return ran;
}

std::string ModuleOnSimulator::Output(const std::string& name) const {
  return ReadFile(std::filesystem::path(Folder()) / name);
}

std::vector<std::string> ModuleOnSimulator::LogLines() const {
  std::vector<std::string> lines;
  for (std::string_view line : support::Split(log_.text(), "\n")) {
    const size_t label = line.find(" [");
    // Cuts off what precedes the level: "12:00 [INFO] x" gives "[INFO] x", as label + 1 skips the
    // space. Lines without " [" are dropped, the empty piece after the last newline among them.
    if (label != std::string_view::npos) lines.emplace_back(line.substr(label + 1));
  }
  return lines;
}

std::vector<std::vector<std::string>> ModuleOnSimulator::AdbCalls() const {
  return sim_.Argvs();
}

}  // namespace tarnwick::modules
