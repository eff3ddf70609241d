/*
 * The controller's side of the updater's contract: running a check, starting an install,
 * and confirming a start. For C, Objective-C and, through module.modulemap, Swift.
 *
 * It links nothing but the system's C library. It prints nothing, starts no thread and
 * touches no signal handler. Every failure comes back as a value: a system error number
 * (errno's meaning, 0 for none), never a text to branch on.
 */
#ifndef VORLE_CONTROLLER_H
#define VORLE_CONTROLLER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Enough for any line the updater prints; a longer one is cut to fit the caller's buffer. */
#define VORLE_LINE_MAX 1024

/* A check fetches a manifest and a payload, each within 60 seconds, and verifies what it
 * got; this limit leaves room for both. */
#define VORLE_CHECK_LIMIT_MS 150000u

typedef enum vorle_check_outcome {
  /* A release is staged: it can be installed (vorle_start_install). */
  VORLE_CHECK_READY = 0,
  /* Nothing newer that the updater trusts. */
  VORLE_CHECK_NONE = 1,
  /* The updater refused or failed; its one line is in the caller's buffer, for people
   * to read. It may be reworded in any release: never branch on it. */
  VORLE_CHECK_FAILED = 2,
  /* The time limit passed: the updater was killed and reaped. Nothing is lost; the next
   * check carries on from what the updater kept. */
  VORLE_CHECK_TIMED_OUT = 3,
  /* The updater could not be run or heard: `error` holds the system's error number. */
  VORLE_CHECK_NOT_RUN = 4
} vorle_check_outcome;

typedef struct vorle_check_result {
  vorle_check_outcome outcome;
  int error; /* the system's error number for VORLE_CHECK_NOT_RUN, else 0 */
} vorle_check_result;

/*
 * Runs `VorleUpdater check <origin> <channel>` and waits for its answer, at most `limit_ms`
 * milliseconds (on a monotonic clock). Blocks: call it off the main thread.
 *
 * `bundle` is the app's bundle folder, or NULL for the bundle of the calling executable
 * (the updater sits beside it, at Contents/MacOS/VorleUpdater). `channel` is "stable" or
 * "dev". The updater's failure line (without its line feed) goes to `line`, which holds
 * `line_size` bytes and always ends with a NUL when `line_size` is not 0; it is empty for
 * every outcome but VORLE_CHECK_FAILED, and may be empty then (an updater ended by a
 * signal says nothing).
 */
vorle_check_result vorle_check(const char *bundle, const char *origin, const char *channel,
                               uint32_t limit_ms, char *line, size_t line_size);

/*
 * Starts `VorleUpdater install <this process's id>` in a session of its own, with
 * /dev/null on descriptors 0 to 2 and no other descriptor, and returns at once; the
 * caller then quits, and the updater swaps the release in once it has gone. `bundle` as
 * for vorle_check. Gives 0, or the system's error number when the updater could not be
 * started; `pid`, when not NULL, receives the updater's process id.
 *
 * The updater stays this process's child. After a normal quit the system reaps it; a
 * caller that keeps running (the updater then ends after a minute with nothing installed)
 * reaps it with waitpid(pid, &status, WNOHANG) or leaves a zombie until it quits.
 */
int vorle_start_install(const char *bundle, pid_t *pid);

/*
 * Confirms that this build started: writes `epoch` (the app's VorleBuildEpoch) in decimal
 * into the start marker of the user's update folder, whole and flushed to the drive, so
 * that neither a kill nor a power cut leaves it torn. No link on the way is followed and
 * nothing missing is created. Call it once the app has started, from any thread.
 *
 * Gives 0 when the marker is written, and also when there is no update folder (no install
 * awaits a confirmation); otherwise the system's error number (ELOOP or ENOTDIR for a link
 * on the way).
 */
int vorle_confirm_start(uint64_t epoch);

#ifdef __cplusplus
}
#endif

#endif
