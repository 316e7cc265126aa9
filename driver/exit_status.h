// The exit statuses of quorvane, in one place.
#pragma once

namespace quorvane {

// The list was sorted or was in order already, a check or report found
// nothing, or the usage text, help or version was shown.
inline constexpr int exit_success = 0;
// The job could not be done; the list was left as it was.
inline constexpr int exit_failure = 1;
// Another run was sorting a list in the same directory, or the list changed
// while it was being sorted; the list was left as it was. Run again later.
inline constexpr int exit_try_again = 2;
// The list was sorted, but something needs a look: standard output could
// not be written, the directory could not be flushed to disk, what another
// program wrote to the replaced list could not all be carried over, or a
// stale temporary copy that holds what the list does not was kept aside.
inline constexpr int exit_sorted_with_errors = 3;
// Nothing was written, and the check or a report found something: -c found
// that a run would change the list, --missing an entry whose file is not
// there, --orphans a file that no entry names.
inline constexpr int exit_check_found = 4;

}  // namespace quorvane
