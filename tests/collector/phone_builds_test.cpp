// The collector's phone builds, the ARM ones under qemu-user and the x86 ones
// directly on this machine: `find -H` and `ps` smoke tests, and the size
// limit and ELF kind of the carried builds.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "collector/child.h"

namespace collector_test {
namespace {

// One row per carried build, used as the parameter of the PhoneBuild tests. The last two fields
// are compared with the ELF header of the file at path.
struct Build {
  const char* name;
  std::string path;  // empty when the phone builds are off
  const char* qemu;  // nullptr: runs on this x86_64 machine as it is
  unsigned char elf_class;
  uint16_t machine;
};

const Build kBuilds[] = {
    {"arm", COLLECTOR_ARM_EXE, "/usr/bin/qemu-arm-static", ELFCLASS32, EM_ARM},
    {"arm64", COLLECTOR_ARM64_EXE, "/usr/bin/qemu-aarch64-static", ELFCLASS64, EM_AARCH64},
    {"x86", COLLECTOR_X86_EXE, nullptr, ELFCLASS32, EM_386},
    {"x86_64", COLLECTOR_X86_64_EXE, nullptr, ELFCLASS64, EM_X86_64},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of Build.
void PrintTo(const Build& b, std::ostream* os) {
  *os << b.name;
}

class PhoneBuild : public ::testing::TestWithParam<Build> {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the bodies can rely on a
  // non-empty path and an executable emulator.
  void SetUp() override {
    if (GetParam().path.empty()) GTEST_SKIP() << "TARNWICK_BUILD_COLLECTORS is OFF";
    if (GetParam().qemu && access(GetParam().qemu, X_OK) != 0) {
      GTEST_SKIP() << GetParam().qemu << " is missing";
    }
  }
  // Both inserts go to the front, so the emulator must come second to end up first: {"ps"} becomes
  // {"/usr/bin/qemu-arm-static", path, "ps"} for arm and {path, "ps"} for x86.
  ChildResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), GetParam().path);
    if (GetParam().qemu) args.insert(args.begin(), GetParam().qemu);
    return RunChild(args);
  }
};

TEST_P(PhoneBuild, SizeWithinOneMegabyte) {
  struct stat st;
  ASSERT_EQ(stat(GetParam().path.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1048576);
}

// A phone has none of the host's shared libraries: the build must be a
// static executable for its own machine, asking for no program interpreter.
TEST_P(PhoneBuild, StaticExecutableForItsMachine) {
  std::ifstream in(GetParam().path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The 64-bit header is the larger one (64 bytes against 52), so this one check covers the magic,
  // the class byte and the header copy for either class.
  ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
  ASSERT_EQ(bytes.compare(0, SELFMAG, ELFMAG), 0);
  ASSERT_EQ(static_cast<unsigned char>(bytes[EI_CLASS]), GetParam().elf_class);
  // The header types cannot be deduced from arguments, hence the explicit operator() calls below.
  // A failing ASSERT inside leaves only the lambda, which must therefore return void.
  auto headers = [&]<typename Ehdr, typename Phdr>() {
    Ehdr eh;
    std::copy_n(bytes.data(), sizeof eh, reinterpret_cast<char*>(&eh));
    EXPECT_EQ(eh.e_machine, GetParam().machine);
    // A static position-independent build would carry ET_DYN and fail here, even without an
    // interpreter.
    EXPECT_EQ(eh.e_type, ET_EXEC);
    for (size_t i = 0; i < eh.e_phnum; ++i) {
      Phdr ph;
      // The step between entries is the size the file states, not sizeof ph. The check that
      // follows keeps the copy inside the bytes read.
      const size_t at = eh.e_phoff + i * eh.e_phentsize;
      ASSERT_LE(at + sizeof ph, bytes.size());
      std::copy_n(bytes.data() + at, sizeof ph, reinterpret_cast<char*>(&ph));
      EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_INTERP)) << "program header " << i;
    }
  };
  if (GetParam().elf_class == ELFCLASS32) {
    headers.operator()<Elf32_Ehdr, Elf32_Phdr>();
  } else {
    headers.operator()<Elf64_Ehdr, Elf64_Phdr>();
  }
}

TEST_P(PhoneBuild, FindHash) {
  TempDir dir;
  dir.Write("abc", "abc");
  dir.Write("empty", "");
  // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the run.
  // Mode 0600 has no group or other bits for a usual umask to clear.
  ASSERT_EQ(mkfifo((dir.path().string() + "/fifo").c_str(), 0600), 0);
  const ChildResult r = Run({"find", "-H", dir.path()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // One line each for abc, empty and fifo; the start folder itself gets none.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  const std::string abc = LineFor(r.out, dir.path().string() + "/abc");
  EXPECT_NE(abc.find("\"md5\":\"900150983cd24fb0d6963f7d28e17f72\""), std::string::npos) << abc;
  EXPECT_NE(abc.find("\"sha1\":\"a9993e364706816aba3e25717850c26c9cd0d89d\""), std::string::npos);
  EXPECT_NE(abc.find("\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f2001"
                     "5ad\""),
            std::string::npos);
  EXPECT_NE(abc.find("\"sha512\":\"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d"
                     "39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f\""),
            std::string::npos);
  EXPECT_NE(abc.find("\"mode\":\"-rw-r--r--\""), std::string::npos) << abc;
  EXPECT_NE(LineFor(r.out, dir.path().string() + "/empty").find("\"mime_type\":\"\""),
            std::string::npos);
  EXPECT_NE(LineFor(r.out, dir.path().string() + "/fifo").find("\"mode\":\"prw-------\""),
            std::string::npos);
}

TEST_P(PhoneBuild, Ps) {
  const ChildResult r = Run({"ps"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  simdjson::ondemand::parser parser;
  // The parsed document points into both this buffer and the parser, so both must outlive the
  // loop.
  simdjson::padded_string json(r.out);
  simdjson::ondemand::document doc = parser.iterate(json);
  size_t count = 0;
  for (simdjson::ondemand::object p : doc.get_array()) {
    uint64_t pid = 0;
    ASSERT_EQ(p["pid"].get_uint64().get(pid), simdjson::SUCCESS);
    ++count;
  }
  EXPECT_GT(count, 0u);
}

TEST_P(PhoneBuild, UnknownCommandFails) {
  const ChildResult r = Run({"nope"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Error: unknown command \"nope\" for \"android-agent\"\n"
            "Run 'android-agent --help' for usage.\n");
}

// The generator's names become part of the test names, as in Builds/PhoneBuild.Ps/arm64, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Builds, PhoneBuild, ::testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace collector_test
