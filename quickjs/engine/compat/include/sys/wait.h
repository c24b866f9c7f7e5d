/* WASI has no child processes: waitpid fails with ECHILD. */
#ifndef QJS_COMPAT_SYS_WAIT_H
#define QJS_COMPAT_SYS_WAIT_H

#include <sys/types.h>

#define WNOHANG 1

#define WEXITSTATUS(s) (((s) & 0xff00) >> 8)
#define WTERMSIG(s) ((s) & 0x7f)
#define WIFEXITED(s) (!WTERMSIG(s))
#define WIFSIGNALED(s) (((s) & 0xffff) - 1U < 0xffu)

pid_t waitpid(pid_t pid, int *status, int options);

#endif
