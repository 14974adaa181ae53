// The module's log wiring, included once by each source unit that logs. Everything here is
// file-local to the including unit: its own module log object (module 10015), the accessor
// that returns it, the unit's s_get_log_base (set to that accessor at load), and the
// warning helper. Every message calls s_get_log_base() anew.
#ifndef TARNIX_SRC_PLATFORM_MODULE_LOG_H_
#define TARNIX_SRC_PLATFORM_MODULE_LOG_H_

#include <cstdarg>

#include "tarnix/platform.h"

namespace {

constexpr int32_t kModuleNumber = 10015;

TRCLogBase s_module_log_base(kModuleNumber);

TRCLogBase* GetModuleLogBase() { return &s_module_log_base; }

// Starts as the platform's initial channel and is pointed at this unit's own channel at load.
TRCLogBase* (*s_get_log_base)() = GetInitLogBase;

struct ModuleLogInit {
  ModuleLogInit() { s_get_log_base = GetModuleLogBase; }
};
ModuleLogInit s_module_log_init;

// Logs a warning with printf-style arguments on the module's channel.
[[maybe_unused]] __attribute__((format(printf, 2, 3))) void warning(const char* origin,
                                                                    const char* format, ...) {
  va_list args;
  va_start(args, format);
  s_get_log_base()->log_warning_va(origin, format, args);
  va_end(args);
}

}  // namespace

#endif  // TARNIX_SRC_PLATFORM_MODULE_LOG_H_
