// Locks that take a cancellation context and hand back a Release: Mutex (first in, first out),
// RWMutex (writer-preferring), PrioMutex (by priority), and plain-lock adapters of the first two.
#pragma once

#include "util/csync/mutex.h"
#include "util/csync/prio_mutex.h"
#include "util/csync/release.h"
#include "util/csync/rwmutex.h"
