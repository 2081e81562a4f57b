#pragma once
// The kernel services: handles and waits, events, mutexes, critical sections,
// threads with message queues, multimedia timers, modules.

#include "platform/kernel/handles.h"
#include "platform/kernel/messages.h"
#include "platform/kernel/module.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"
#include "platform/kernel/timers.h"
