// The datetime module's C interface for every unit of the module. The
// interface's header gives each unit that includes it a pointer of its own,
// which only an import in that unit sets: a unit that used a macro of the
// interface before its own import read a null pointer. The module takes the
// interface once, when it starts (the datetime binding's constructor), and
// every unit that includes this header reads that one pointer.
#pragma once

#include <Python.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace ax {

// The interface the module took when it started; nullptr before that.
PyDateTime_CAPI* DateTimeInterface() noexcept;

}  // namespace ax

// The macros of <datetime.h> read the process's interface, not the unit's
// own (unset) pointer.
#define PyDateTimeAPI (::ax::DateTimeInterface())
