// SPDX-License-Identifier: MIT
// The one piece of a C++ runtime that the command needs, which links the C
// library alone: an interface with pure virtual functions (the listing's
// sources) has the compiler name the runtime's handler for a call to one.
// Such a call can only come of a fault in this program; it ends it at once.
#include <cstdlib>

extern "C" [[noreturn]] void __cxa_pure_virtual() {
  std::abort();
}
