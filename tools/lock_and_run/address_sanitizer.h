// SPDX-License-Identifier: MIT
// Whether the command is built with AddressSanitizer, which follows no child
// onto a stack of its own: such a build starts none.
#ifndef OPENLOCK_TOOLS_ADDRESS_SANITIZER_H
#define OPENLOCK_TOOLS_ADDRESS_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__)
#define OPENLOCK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OPENLOCK_ADDRESS_SANITIZER 1
#endif
#endif

#endif
