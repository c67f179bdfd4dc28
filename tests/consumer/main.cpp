// Uses the installed library from outside its source tree.
#include <cstdio>

#include "ovry/platform/OvException.h"

int main() {
  try {
    throw ovry::EOvException("installed copy works");
  } catch (const ovry::Exception& E) {
    std::printf("consumer: %s\n", E.Message().c_str());
  }
  return 0;
}
