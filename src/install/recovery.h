#pragma once

// What the next run does with an install that an earlier run began and did not see
// through (it was killed between recording its exchange and making the install final).
// The record is only a claim: every decision is made by the folders themselves, and every
// bundle that goes back into the app's place passes place_bundle's checks.

#include <optional>

#include "base/result.h"
#include "install/processes.h"
#include "install/timing.h"

namespace vorle {

struct InstallLayout;

// Finishes or clears an interrupted install, before anything else touches the update
// folder. Nothing to do without a record. When the earlier app is in place, the exchange
// never happened or was taken back: a release still waiting untouched at the candidate's
// path is staged again, a release that was taken back goes. When the release is in place,
// it is kept if the start marker holds its epoch; it is taken back if the earlier app
// still waits at the candidate's path as recorded and passes its check, after a start
// watch while the release runs; otherwise the release stays. A record that fits none of
// this is removed; no record is ever left to stall a later run. The app is started when
// `start` says how (an install starts it itself) and it does not run. Fails, keeping the
// record, only when the machine failed: the record or a folder could not be read, the
// code-signing tool would not run, or the exchange back failed.
Result<void> finish_interrupted_install(const InstallLayout& layout,
                                        std::optional<OpenerOutput> start,
                                        const InstallTimings& timings = {});

}  // namespace vorle
