// Internal to the platform library: hands a formatted message to the installed log sink.
#ifndef TARNIX_SRC_PLATFORM_LOG_SINK_H_
#define TARNIX_SRC_PLATFORM_LOG_SINK_H_

#include "tarnix/platform.h"

namespace tarnix_platform {

// Calls the installed sink (or the default one) once with `record`. Safe from any thread,
// during static initialisation and destruction included.
void DeliverLogRecord(const TRCLogRecord& record);

}  // namespace tarnix_platform

#endif  // TARNIX_SRC_PLATFORM_LOG_SINK_H_
