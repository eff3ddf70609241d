/* What differs between the systems the library runs on, behind verbs of its own. The
 * names carry a prefix, since the library links into apps that have their own. */
#ifndef VORLE_CONTROLLER_SYSTEM_H
#define VORLE_CONTROLLER_SYSTEM_H

#include <spawn.h>
#include <stddef.h>

#define VORLEC_HIDDEN __attribute__((visibility("hidden")))

/* The calling executable's path, links resolved, into `path`; 0 or an error number. */
VORLEC_HIDDEN int vorlec_executable_path(char *path, size_t size);

/* Flushes what was written through `fd` to the drive itself, past its cache where the
 * system can; 0 or an error number. */
VORLEC_HIDDEN int vorlec_full_flush(int fd);

/* A pipe whose ends are closed on exec; 0 or an error number. */
VORLEC_HIDDEN int vorlec_pipe(int fds[2]);

/* Makes a child keep the descriptors that `actions` set up on 0 to 2 and no other,
 * whatever the app holds open without close-on-exec. Called after those actions; adds to
 * `actions` or to the spawn `flags`. 0 or an error number. */
VORLEC_HIDDEN int vorlec_keep_only_standard_streams(posix_spawn_file_actions_t *actions,
                                                    short *flags);

#endif
