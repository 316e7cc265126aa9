// Windows: a refused write fails with an error; there is no signal to ignore.
#include "platform/platform.h"

namespace quorvane {

void report_refused_writes_as_errors() {}

}  // namespace quorvane
