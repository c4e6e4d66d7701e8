/* All platform services in one include. */
#ifndef KVT_PLATFORM_SERVICES_H
#define KVT_PLATFORM_SERVICES_H

#include "platform/diagnostics.h"
#include "platform/format.h"
#include "platform/identity.h"
#include "platform/language.h"
#include "platform/memory.h"
#include "platform/messages.h"
#include "platform/strtable.h"

#endif
