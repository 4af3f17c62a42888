// tarnwick: a quick forensic acquisition of an Android phone over adb.
#include "driver/driver.h"

int main(int argc, char** argv) {
  return tarnwick::driver::Run(argc, argv);
}
