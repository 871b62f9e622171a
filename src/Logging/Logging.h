// The logging subsystem: text logs with their queues and line formats, the
// page-load log and the chat log.
#pragma once

#include "Logging/ChatLog.h"
#include "Logging/LineFormats.h"
#include "Logging/LogChannels.h"
#include "Logging/PageLoadLog.h"
#include "Logging/TextLogWriters.h"
#include "Util/Mask.h"
