/*
 * Defines the sentinel that PATH lookup failures wrap, so callers can match it.
 */
#include "internal/base/proc.h"

namespace tq {

const Error ErrExecNotFound = Error::Sentinel("executable file not found in $PATH");

}  // namespace tq
