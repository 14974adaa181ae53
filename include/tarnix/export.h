/// @file
/// Symbol visibility for tarnix. Both libraries (the pool and the platform layer) build with
/// -fvisibility=hidden; only declarations marked with these macros are part of the binary
/// interface. On ELF the same attribute serves the library and its consumers.
#ifndef TARNIX_EXPORT_H_
#define TARNIX_EXPORT_H_

/// Marks a class or function of the pool library (libtarnix) as part of its binary interface.
#define TARNIX_EXPORT __attribute__((visibility("default")))
/// Marks a class or function of the platform library (libtarnix-platform) as part of its
/// binary interface.
#define TARNIX_PLATFORM_EXPORT __attribute__((visibility("default")))

/// On an inline member of the pool library's binary interface that was once out of line:
/// inside the library it is emitted (and, with TARNIX_EXPORT, exported) all the same, for
/// hosts built against an earlier header; a host inlines it and emits nothing for it.
#ifdef TARNIX_BUILDING_LIBRARY
#define TARNIX_ALSO_OUT_OF_LINE __attribute__((used))
#else
#define TARNIX_ALSO_OUT_OF_LINE
#endif

#endif  // TARNIX_EXPORT_H_
