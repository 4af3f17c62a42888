// The program's own command line, as UTF-8 whatever the system: main hands
// it on instead of the argv it was given.
#pragma once

#include <memory>

namespace support::console {

// On POSIX systems the arguments are main's, as they are. On Windows main's
// narrow argv holds the arguments in the ANSI code page, which loses every
// character outside it; they are taken again from the command line as the
// system keeps it (UTF-16) and split as the C runtime splits it.
class Arguments {
 public:
  Arguments(int argc, char** argv);
  ~Arguments();
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  int argc() const { return argc_; }
  // Null-terminated, as main's; it lives as long as this object.
  char** argv() const { return argv_; }

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
  int argc_ = 0;
  char** argv_ = nullptr;
};

}  // namespace support::console
