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

#endif  // TARNIX_EXPORT_H_
