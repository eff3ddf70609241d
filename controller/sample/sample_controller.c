/* A controller's update steps, written as an app's developer writes them on the library:
 *   vorle-sample-controller check <origin> <channel> [<bundle>]
 *       checks and prints the answer, "ready" or "none"; a failure's line on stderr, status 1
 *   vorle-sample-controller update <origin> <channel> [<bundle>]
 *       checks, and on "ready" starts the install and quits at once, as an app quits once
 *       it has started the install; prints the updater's process id
 * Without a bundle it does what an app does: it finds the updater beside its own
 * executable, as when it is placed at Contents/MacOS/Vorle. */
#include <stdio.h>
#include <string.h>

#include "vorle_controller.h"

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5 || (strcmp(argv[1], "check") != 0 && strcmp(argv[1], "update") != 0)) {
    fprintf(stderr, "usage: vorle-sample-controller check|update <origin> <channel> [<bundle>]\n");
    return 2;
  }
  const char *bundle = argc == 5 ? argv[4] : NULL;
  char line[VORLE_LINE_MAX];
  vorle_check_result checked = vorle_check(bundle, argv[2], argv[3], VORLE_CHECK_LIMIT_MS, line, sizeof line);
  switch (checked.outcome) {
    case VORLE_CHECK_READY:
      printf("ready\n");
      break;
    case VORLE_CHECK_NONE:
      printf("none\n");
      return 0;
    case VORLE_CHECK_FAILED:
      /* For people only: shown as it is, never compared. */
      fprintf(stderr, "%s\n", line);
      return 1;
    case VORLE_CHECK_TIMED_OUT:
      fprintf(stderr, "the check took too long; the updater was stopped\n");
      return 1;
    case VORLE_CHECK_NOT_RUN:
      fprintf(stderr, "the updater could not be run: %s\n", strerror(checked.error));
      return 1;
  }
  if (strcmp(argv[1], "check") == 0) return 0;

  pid_t updater;
  int started = vorle_start_install(bundle, &updater);
  if (started != 0) {
    fprintf(stderr, "the install could not be started: %s\n", strerror(started));
    return 1;
  }
  printf("installing: the updater runs as pid %ld; quitting\n", (long)updater);
  return 0;
}
