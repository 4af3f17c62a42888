// tarnwick: a quick forensic acquisition of an Android phone over adb.
#include "driver/driver.h"
#include "support/console/arguments.h"

int main(int argc, char** argv) {
  const support::console::Arguments arguments(argc, argv);
  return tarnwick::driver::Run(arguments.argc(), arguments.argv());
}
